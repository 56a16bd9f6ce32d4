// Dialog kit: the MFC-style application and dialog classes a dialog-based
// program is written with (CWinApp, CDialog with dialog data exchange and
// message maps, CButton, CSliderCtrl, CComboBox, CString). Written over the
// Win32 calls only, so the same classes build against real Windows.
//
// Each window object is used on the thread that runs its dialog.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <map>
#include <memory>
#include <string>

// ---------------------------------------------------------------------------
// Strings

class CString {
 public:
  CString() = default;
  CString(LPCWSTR text) : text_(text ? text : TEXT("")) {}  // NOLINT: converts like its namesake
  CString(const CString&) = default;
  CString& operator=(const CString&) = default;
  CString& operator=(LPCWSTR text) {
    text_ = text ? text : TEXT("");
    return *this;
  }

  operator LPCWSTR() const { return text_.c_str(); }  // NOLINT
  int GetLength() const { return static_cast<int>(text_.size()); }
  bool IsEmpty() const { return text_.empty(); }
  void Empty() { text_.clear(); }
  WCHAR GetAt(int index) const { return text_[static_cast<size_t>(index)]; }
  CString Left(int count) const;
  CString Mid(int first, int count = -1) const;
  int Find(LPCWSTR sub, int start = 0) const;
  int Compare(LPCWSTR other) const;
  // Replaces every occurrence; returns how many.
  int Replace(LPCWSTR oldText, LPCWSTR newText);
  // printf-style: %d %i %u %x %X %c %s (a wide string) %%, with flags '-'
  // and '0', a width and the l/h size letters.
  void Format(LPCWSTR format, ...);
  // From the program's string table; FALSE (and empty) when missing.
  BOOL LoadString(UINT id);
  LPWSTR GetBuffer(int minLength);
  void ReleaseBuffer(int newLength = -1);

  CString& operator+=(LPCWSTR text) {
    text_ += text ? text : TEXT("");
    return *this;
  }
  CString& operator+=(WCHAR c) {
    text_ += c;
    return *this;
  }
  friend CString operator+(const CString& a, LPCWSTR b) { return CString(a) += b; }
  friend bool operator==(const CString& a, LPCWSTR b) { return a.Compare(b) == 0; }
  friend bool operator!=(const CString& a, LPCWSTR b) { return a.Compare(b) != 0; }

 private:
  std::basic_string<WCHAR> text_;
};

// ---------------------------------------------------------------------------
// Message maps

class CCmdTarget;
class CWnd;
class CDC;
class CScrollBar;

enum DlgKitSignature {
  DlgKitSigEnd,
  DlgKitSigVoid,      // void ()
  DlgKitSigScroll,    // void (UINT code, UINT pos, CScrollBar*)
  DlgKitSigTimer,     // void (UINT_PTR id)
  DlgKitSigCtlColor,  // HBRUSH (CDC*, CWnd*, UINT ctlType)
};

struct DlgKitMapEntry {
  UINT message;
  UINT code;  // WM_COMMAND: the notification code
  UINT id;    // WM_COMMAND: the control id
  DlgKitSignature signature;
  // The handler, in the member its signature names.
  void (CCmdTarget::*onVoid)();
  void (CCmdTarget::*onScroll)(UINT, UINT, CScrollBar*);
  void (CCmdTarget::*onTimer)(UINT_PTR);
  HBRUSH (CCmdTarget::*onCtlColor)(CDC*, CWnd*, UINT);
};

struct DlgKitMessageMap {
  const DlgKitMessageMap* (*base)();
  const DlgKitMapEntry* entries;
};

#define DECLARE_MESSAGE_MAP()                          \
 protected:                                            \
  static const DlgKitMessageMap* GetThisMessageMap();  \
  const DlgKitMessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                      \
  const DlgKitMessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); }          \
  const DlgKitMessageMap* theClass::GetThisMessageMap() {                                           \
    typedef theClass ThisClass [[maybe_unused]];                                                    \
    typedef baseClass TheBaseClass;                                                                 \
    static const DlgKitMapEntry entries[] = {
#define END_MESSAGE_MAP()                                               \
  {0, 0, 0, DlgKitSigEnd}};                                    \
  static const DlgKitMessageMap map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                          \
  }

#define ON_COMMAND(id, fn) ON_CONTROL(0, id, fn)
#define ON_CONTROL(code, id, fn) \
  {WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(id), DlgKitSigVoid, static_cast<void (CCmdTarget::*)()>(fn)},
#define ON_BN_CLICKED(id, fn) ON_CONTROL(BN_CLICKED, id, fn)
#define ON_CBN_SELCHANGE(id, fn) ON_CONTROL(CBN_SELCHANGE, id, fn)
#define ON_CBN_DROPDOWN(id, fn) ON_CONTROL(CBN_DROPDOWN, id, fn)
#define ON_CBN_CLOSEUP(id, fn) ON_CONTROL(CBN_CLOSEUP, id, fn)
#define ON_WM_HSCROLL()                                       \
  {WM_HSCROLL, 0, 0, DlgKitSigScroll, nullptr,                \
   static_cast<void (CCmdTarget::*)(UINT, UINT, CScrollBar*)>(&ThisClass::OnHScroll)},
#define ON_WM_TIMER() \
  {WM_TIMER, 0, 0, DlgKitSigTimer, nullptr, nullptr, static_cast<void (CCmdTarget::*)(UINT_PTR)>(&ThisClass::OnTimer)},
#define DLGKIT_CTLCOLOR(message)                                      \
  {message, 0, 0, DlgKitSigCtlColor, nullptr, nullptr, nullptr,       \
   static_cast<HBRUSH (CCmdTarget::*)(CDC*, CWnd*, UINT)>(&ThisClass::OnCtlColor)},
#define ON_WM_CTLCOLOR() DLGKIT_CTLCOLOR(WM_CTLCOLORSTATIC) DLGKIT_CTLCOLOR(WM_CTLCOLORBTN) DLGKIT_CTLCOLOR(WM_CTLCOLORDLG)
// The close box; without an entry a dialog treats it as Cancel.
#define ON_WM_CLOSE() \
  {WM_CLOSE, 0, 0, DlgKitSigVoid, static_cast<void (CCmdTarget::*)()>(&ThisClass::OnClose)},

#define CTLCOLOR_MSGBOX 0
#define CTLCOLOR_EDIT 1
#define CTLCOLOR_LISTBOX 2
#define CTLCOLOR_BTN 3
#define CTLCOLOR_DLG 4
#define CTLCOLOR_SCROLLBAR 5
#define CTLCOLOR_STATIC 6

#ifndef ID_HELP
#define ID_HELP 0xE146
#endif

class CCmdTarget {
 public:
  virtual ~CCmdTarget() = default;
  static const DlgKitMessageMap* GetThisMessageMap();
  virtual const DlgKitMessageMap* GetMessageMap() const { return GetThisMessageMap(); }
  // Runs the handler the maps have for a message; false when none has one
  // or the handler asked for the default handling.
  bool DispatchToMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

 protected:
  bool defaultRequested_ = false;
};

// ---------------------------------------------------------------------------
// Windows

class CDC {
 public:
  explicit CDC(HDC dc = nullptr) : m_hDC(dc) {}
  COLORREF SetTextColor(COLORREF color) { return ::SetTextColor(m_hDC, color); }
  int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
  HDC m_hDC;
};

class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND m_hWnd = nullptr;
  HWND GetSafeHwnd() const { return m_hWnd; }
  operator HWND() const { return m_hWnd; }  // NOLINT
  BOOL Attach(HWND window);
  HWND Detach();

  // A window object for a control of this window, kept while this lives.
  CWnd* GetDlgItem(int id);
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
  void SetWindowText(LPCWSTR text) { ::SetWindowTextW(m_hWnd, text); }
  void GetWindowText(CString& text) const;
  int GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
  BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  BOOL ShowWindow(int show) { return ::ShowWindow(m_hWnd, show); }
  BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
  void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE) {
    ::MoveWindow(m_hWnd, x, y, width, height, repaint);
  }
  void MoveWindow(LPCRECT rect, BOOL repaint = TRUE) {
    MoveWindow(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, repaint);
  }
  void GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }
  void GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
  void ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }
  void ScreenToClient(LPRECT rect) const;
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
  }
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
  }
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr) { return ::SetTimer(m_hWnd, id, elapse, proc); }
  BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
  DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_STYLE)); }
  BOOL ModifyStyle(DWORD remove, DWORD add, UINT flags = 0);
  HICON SetIcon(HICON icon, BOOL big) {
    return reinterpret_cast<HICON>(SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
  }
  CWnd* SetFocus();
  int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK) {
    return ::MessageBoxW(m_hWnd, text, caption, type);
  }
  BOOL UpdateData(BOOL saveAndValidate = TRUE);

  virtual BOOL PreTranslateMessage(MSG* msg) { return FALSE; }
  virtual void DoDataExchange(class CDataExchange* dx) {}

  // Default handlers a message map may name; they ask for the default.
  void OnHScroll(UINT code, UINT pos, CScrollBar* scrollBar) { Default(); }
  void OnTimer(UINT_PTR id) { Default(); }
  HBRUSH OnCtlColor(CDC* dc, CWnd* window, UINT ctlType) {
    Default();
    return nullptr;
  }
  LRESULT Default() {
    defaultRequested_ = true;
    return 0;
  }

  static const DlgKitMessageMap* GetThisMessageMap();
  const DlgKitMessageMap* GetMessageMap() const override { return GetThisMessageMap(); }

 private:
  std::map<HWND, std::unique_ptr<CWnd>> items_;
};

class CScrollBar : public CWnd {};

class CButton : public CWnd {
 public:
  int GetCheck() const { return static_cast<int>(::SendMessageW(m_hWnd, BM_GETCHECK, 0, 0)); }
  void SetCheck(int check) { ::SendMessageW(m_hWnd, BM_SETCHECK, static_cast<WPARAM>(check), 0); }
};

class CSliderCtrl : public CWnd {
 public:
  int GetPos() const { return Send(TBM_GETPOS, 0, 0); }
  void SetPos(int pos) { Send(TBM_SETPOS, TRUE, pos); }
  int GetRangeMin() const { return Send(TBM_GETRANGEMIN, 0, 0); }
  int GetRangeMax() const { return Send(TBM_GETRANGEMAX, 0, 0); }
  void GetRange(int& low, int& high) const {
    low = GetRangeMin();
    high = GetRangeMax();
  }
  void SetRange(int low, int high, BOOL redraw = FALSE) {
    Send(TBM_SETRANGEMIN, FALSE, low);
    Send(TBM_SETRANGEMAX, redraw, high);
  }
  void SetRangeMin(int low, BOOL redraw = FALSE) { Send(TBM_SETRANGEMIN, redraw, low); }
  void SetRangeMax(int high, BOOL redraw = FALSE) { Send(TBM_SETRANGEMAX, redraw, high); }
  void ClearTics(BOOL redraw = FALSE) { Send(TBM_CLEARTICS, redraw, 0); }
  BOOL SetTic(int position) { return Send(TBM_SETTIC, 0, position); }
  void SetTicFreq(int frequency) { Send(TBM_SETTICFREQ, static_cast<WPARAM>(frequency), 0); }
  UINT GetNumTics() const { return static_cast<UINT>(Send(TBM_GETNUMTICS, 0, 0)); }
  int GetTic(int index) const { return Send(TBM_GETTIC, static_cast<WPARAM>(index), 0); }
  int GetTicPos(int index) const { return Send(TBM_GETTICPOS, static_cast<WPARAM>(index), 0); }
  int SetLineSize(int size) { return Send(TBM_SETLINESIZE, 0, size); }
  int SetPageSize(int size) { return Send(TBM_SETPAGESIZE, 0, size); }
  void GetChannelRect(LPRECT rect) const { Send(TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(rect)); }
  void GetThumbRect(LPRECT rect) const { Send(TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(rect)); }

 private:
  int Send(UINT message, WPARAM wParam, LPARAM lParam) const {
    return static_cast<int>(::SendMessageW(m_hWnd, message, wParam, lParam));
  }
};

class CComboBox : public CWnd {
 public:
  int AddString(LPCWSTR text) { return Send(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)); }
  int InsertString(int index, LPCWSTR text) {
    return Send(CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text));
  }
  int DeleteString(UINT index) { return Send(CB_DELETESTRING, index, 0); }
  void ResetContent() { Send(CB_RESETCONTENT, 0, 0); }
  int GetCount() const { return Send(CB_GETCOUNT, 0, 0); }
  int GetCurSel() const { return Send(CB_GETCURSEL, 0, 0); }
  int SetCurSel(int index) { return Send(CB_SETCURSEL, static_cast<WPARAM>(index), 0); }
  DWORD_PTR GetItemData(int index) const {
    return static_cast<DWORD_PTR>(::SendMessageW(m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
  }
  int SetItemData(int index, DWORD_PTR data) {
    return Send(CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data));
  }
  void GetLBText(int index, CString& text) const;
  int FindStringExact(int start, LPCWSTR text) const {
    return Send(CB_FINDSTRINGEXACT, static_cast<WPARAM>(start), reinterpret_cast<LPARAM>(text));
  }
  void ShowDropDown(BOOL show = TRUE) { Send(CB_SHOWDROPDOWN, show, 0); }
  BOOL GetDroppedState() const { return Send(CB_GETDROPPEDSTATE, 0, 0); }

 private:
  int Send(UINT message, WPARAM wParam, LPARAM lParam) const {
    return static_cast<int>(::SendMessageW(m_hWnd, message, wParam, lParam));
  }
};

// ---------------------------------------------------------------------------
// Dialogs

class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
};

// Attaches the control object to the dialog's control on first exchange.
void DDX_Control(CDataExchange* dx, int id, CWnd& control);
// A check box's state to and from an int (BST_*).
void DDX_Check(CDataExchange* dx, int id, int& value);

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT templateId, CWnd* parent = nullptr) : m_nIDHelp(templateId), parent_(parent) {}
  // Runs the dialog until EndDialog; its result, or -1 when the dialog
  // could not be made.
  virtual INT_PTR DoModal();
  void EndDialog(int result);

  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();

  UINT m_nIDHelp;

  // The dialog procedure every CDialog runs through.
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  DECLARE_MESSAGE_MAP()

 private:
  CWnd* parent_;
  bool continueModal_ = false;
  int modalResult_ = -1;
};

// ---------------------------------------------------------------------------
// The application

class CWinApp : public CCmdTarget {
 public:
  explicit CWinApp(LPCWSTR appName = nullptr);
  ~CWinApp() override;

  // FALSE ends the program after it.
  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance() { return 0; }
  // The message loop, for an application that keeps running.
  virtual int Run();
  void OnHelp() {}

  CWnd* m_pMainWnd = nullptr;
  HINSTANCE m_hInstance = nullptr;
  LPCWSTR m_pszAppName = nullptr;

  DECLARE_MESSAGE_MAP()
};

CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK);
// The program's entry: the application object's InitInstance, then its
// loop. The Windows entry point calls it; so does the model's launcher.
int DlgKitWinMain(HINSTANCE instance);
