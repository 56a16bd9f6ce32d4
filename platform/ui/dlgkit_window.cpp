// CWnd and the message maps: routing a window's messages to the handlers
// its class and base classes name.

#include "dlgkit.h"

// The root map: its null base ends DispatchToMap's walk.
const DlgKitMessageMap* CCmdTarget::GetThisMessageMap() {
  static const DlgKitMapEntry entries[] = {{0, 0, 0, DlgKitSigEnd}};
  static const DlgKitMessageMap map = {nullptr, entries};
  return &map;
}

bool CCmdTarget::DispatchToMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // Maps are searched from the most derived class to its bases and the first matching entry wins,
  // so a derived class's entry hides a base entry for the same message.
  for (const DlgKitMessageMap* map = GetMessageMap(); map != nullptr; map = map->base ? map->base() : nullptr) {
    for (const DlgKitMapEntry* e = map->entries; e->signature != DlgKitSigEnd; ++e) {
      if (e->message != message) continue;
      // WM_COMMAND entries match only when both the control id and the notification code agree.
      if (message == WM_COMMAND && (e->id != LOWORD(wParam) || e->code != HIWORD(wParam))) continue;
      // Reset before the call so that only a Default() made by this handler counts.
      defaultRequested_ = false;
      *result = 0;
      switch (e->signature) {
        case DlgKitSigVoid:
          (this->*e->onVoid)();
          break;
        case DlgKitSigScroll: {
          CWnd* self = static_cast<CWnd*>(this);
          // The scroll bar is found by its control id through the cached wrappers, so the pointer
          // stays valid until this window is detached.
          auto* bar = reinterpret_cast<CScrollBar*>(self->GetDlgItem(GetDlgCtrlID(reinterpret_cast<HWND>(lParam))));
          (this->*e->onScroll)(LOWORD(wParam), HIWORD(wParam), bar);
          break;
        }
        case DlgKitSigTimer: {
          (this->*e->onTimer)(static_cast<UINT_PTR>(wParam));
          break;
        }
        case DlgKitSigCtlColor: {
          CDC dc(reinterpret_cast<HDC>(wParam));
          CWnd* self = static_cast<CWnd*>(this);
          CWnd* control = self->GetDlgItem(GetDlgCtrlID(reinterpret_cast<HWND>(lParam)));
          // Only the static, button and dialog colour messages get entries from ON_WM_CTLCOLOR, so
          // anything else is reported as static.
          UINT type = message == WM_CTLCOLORBTN ? CTLCOLOR_BTN : message == WM_CTLCOLORDLG ? CTLCOLOR_DLG : CTLCOLOR_STATIC;
          *result = reinterpret_cast<LRESULT>((this->*e->onCtlColor)(&dc, control, type));
          break;
        }
        case DlgKitSigEnd:
          break;
      }
      // False when the handler called Default(), which makes DialogProc return FALSE and leave the
      // message to the dialog manager.
      return !defaultRequested_;
    }
  }
  return false;
}

const DlgKitMessageMap* CWnd::GetThisMessageMap() {
  static const DlgKitMapEntry entries[] = {{0, 0, 0, DlgKitSigEnd}};
  static const DlgKitMessageMap map = {&CCmdTarget::GetThisMessageMap, entries};
  return &map;
}

BOOL CWnd::Attach(HWND window) {
  // Refuses a null handle and an object already attached; Detach first.
  if (window == nullptr || m_hWnd != nullptr) return FALSE;
  m_hWnd = window;
  return TRUE;
}

HWND CWnd::Detach() {
  HWND window = m_hWnd;
  m_hWnd = nullptr;
  // Wrappers handed out by GetDlgItem are destroyed here, so pointers to them must not be kept
  // past Detach.
  items_.clear();
  return window;
}

CWnd* CWnd::GetDlgItem(int id) {
  HWND item = ::GetDlgItem(m_hWnd, id);
  if (item == nullptr) return nullptr;
  // One wrapper per control handle, made on first request and reused afterwards.
  auto& slot = items_[item];
  if (!slot) {
    slot = std::make_unique<CWnd>();
    slot->m_hWnd = item;
  }
  return slot.get();
}

void CWnd::GetWindowText(CString& text) const {
  int length = ::GetWindowTextLengthW(m_hWnd);
  ::GetWindowTextW(m_hWnd, text.GetBuffer(length + 1), length + 1);
  text.ReleaseBuffer();
}

void CWnd::ScreenToClient(LPRECT rect) const {
  POINT corners[2] = {{rect->left, rect->top}, {rect->right, rect->bottom}};
  for (POINT& p : corners) ::ScreenToClient(m_hWnd, &p);
  *rect = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
  DWORD style = GetStyle();
  DWORD changed = (style & ~remove) | add;
  // The flags argument is ignored; FALSE means the style already matched.
  if (changed == style) return FALSE;
  ::SetWindowLongW(m_hWnd, GWL_STYLE, static_cast<LONG>(changed));
  return TRUE;
}

CWnd* CWnd::SetFocus() {
  ::SetFocus(m_hWnd);
  return this;
}

BOOL CWnd::UpdateData(BOOL saveAndValidate) {
  CDataExchange dx(this, saveAndValidate);
  DoDataExchange(&dx);
  // Always TRUE: DoDataExchange has no way to report a failed validation.
  return TRUE;
}

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  // A control object outlives its dialog; a later run attaches it anew.
  if (control.m_hWnd != nullptr && ::IsWindow(control.m_hWnd)) return;
  // Drops a stale handle from an earlier run, since Attach refuses while one is set.
  control.Detach();
  control.Attach(::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id));
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
  // Saving reads the button's BST_* state into value; loading sets the button from value.
  if (dx->m_bSaveAndValidate) value = static_cast<int>(::IsDlgButtonChecked(dx->m_pDlgWnd->m_hWnd, id));
  else ::CheckDlgButton(dx->m_pDlgWnd->m_hWnd, id, static_cast<UINT>(value));
}

void CComboBox::GetLBText(int index, CString& text) const {
  int length = Send(CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
  // An index out of range leaves the text empty.
  if (length == CB_ERR) {
    text.Empty();
    return;
  }
  // The buffer holds length characters plus the terminator, and ReleaseBuffer(length) trims to
  // exactly the item's text.
  Send(CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.GetBuffer(length + 1)));
  text.ReleaseBuffer(length);
}
