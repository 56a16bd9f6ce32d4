// CDialog's modal loop and dialog procedure, and the application object.

#include "dlgkit.h"
#include "dlgkit_app_slot.h"

// IDOK and IDCANCEL arrive as WM_COMMAND with notification code 0, the code ON_COMMAND stores, so
// both reach OnOK and OnCancel unless a derived class's map names them first.
BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_COMMAND(IDOK, &CDialog::OnOK)
  ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

INT_PTR CALLBACK CDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  CDialog* dialog = nullptr;
  if (message == WM_INITDIALOG) {
    // lParam is the this pointer DoModal passed to CreateDialogParamW; keeping it in DWLP_USER
    // lets every later message find the object, and messages sent before WM_INITDIALOG fall
    // through the null check below.
    dialog = reinterpret_cast<CDialog*>(lParam);
    dialog->m_hWnd = window;
    ::SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(dialog));
    return dialog->OnInitDialog();
  }
  dialog = reinterpret_cast<CDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
  if (dialog == nullptr) return FALSE;
  LRESULT result = 0;
  if (!dialog->DispatchToMap(message, wParam, lParam, &result)) return FALSE;
  // Colour messages return the brush itself as the procedure's result; every other handled message
  // reports its result through DWLP_MSGRESULT and returns TRUE.
  if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) return result;
  ::SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
  return TRUE;
}

// Built like a modeless dialog and run by a loop of our own, so that
// PreTranslateMessage sees each message before the dialog manager does.
INT_PTR CDialog::DoModal() {
  HWND owner = parent_ ? parent_->m_hWnd : nullptr;
  continueModal_ = true;
  modalResult_ = -1;
  HWND window = ::CreateDialogParamW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_nIDHelp), owner, DialogProc,
                                     reinterpret_cast<LPARAM>(this));
  if (window == nullptr) return -1;
  bool ownerEnabled = owner != nullptr && ::IsWindowEnabled(owner);
  if (ownerEnabled) ::EnableWindow(owner, FALSE);
  // An OnInitDialog that already called EndDialog has cleared continueModal_, so the dialog is
  // never shown and the loop below never runs.
  if (continueModal_) ::ShowWindow(window, SW_SHOW);
  MSG msg;
  while (continueModal_) {
    // WM_QUIT ends this loop; posting it again lets an enclosing loop such as CWinApp::Run see it
    // and end too.
    if (!::GetMessageW(&msg, nullptr, 0, 0)) {
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (!PreTranslateMessage(&msg) && !::IsDialogMessageW(window, &msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  // The owner is re-enabled only when this call disabled it.
  if (ownerEnabled) ::EnableWindow(owner, TRUE);
  ::DestroyWindow(window);
  // Detach forgets the destroyed handle and the cached control wrappers, so the same object can
  // run DoModal again.
  Detach();
  return modalResult_;
}

void CDialog::EndDialog(int result) {
  modalResult_ = result;
  // Clearing the flag ends DoModal's loop once the current message has been handled; modalResult_
  // is what DoModal returns.
  continueModal_ = false;
  if (m_hWnd != nullptr) ::EndDialog(m_hWnd, result);
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  // CWnd::UpdateData always returns TRUE, so this saves the controls' values through
  // DoDataExchange and then closes with IDOK.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCWSTR appName) : m_pszAppName(appName) { DlgKitProcessApp() = this; }

CWinApp::~CWinApp() {
  // Clears the slot only if no later application object has taken it.
  if (DlgKitProcessApp() == this) DlgKitProcessApp() = nullptr;
}

int CWinApp::Run() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0)) {
    if (m_pMainWnd == nullptr || !m_pMainWnd->PreTranslateMessage(&msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  // ExitInstance's value is dropped; the exit code is the one WM_QUIT carried.
  ExitInstance();
  return static_cast<int>(msg.wParam);
}

CWinApp* AfxGetApp() { return DlgKitProcessApp(); }

HINSTANCE AfxGetInstanceHandle() {
  CWinApp* app = AfxGetApp();
  return app && app->m_hInstance ? app->m_hInstance : ::GetModuleHandleW(nullptr);
}

HINSTANCE AfxGetResourceHandle() { return AfxGetInstanceHandle(); }

int AfxMessageBox(LPCWSTR text, UINT type) {
  CWinApp* app = AfxGetApp();
  LPCWSTR caption = app ? app->m_pszAppName : nullptr;
  HWND owner = app && app->m_pMainWnd ? app->m_pMainWnd->m_hWnd : nullptr;
  return ::MessageBoxW(owner, text, caption, type);
}

int DlgKitWinMain(HINSTANCE instance) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return -1;
  app->m_hInstance = instance;
  // When InitInstance fails the loop never runs and ExitInstance's value becomes the exit code.
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}
