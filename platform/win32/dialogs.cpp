// Dialogs: building one from its template in the module's resources, the
// dialog manager's default handling and keyboard interface, modal loops and
// dialog units.

#include "platform/win32/win32_calls.h"
#include "platform/win32/window_manager.h"

#include <commctrl.h>

#include <algorithm>

namespace sim::ui {
namespace {

// The screen size that DS_CENTER centres a dialog on.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 1024;

bool SameClass(const std::u16string& a, const char16_t* b) {
  std::u16string lower;
  // Lower-cases ASCII letters only. b must already be lower case.
  for (char16_t c : a) lower.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
  return lower == b;
}

// Returns false for an unknown class name and leaves *kind untouched.
bool ClassOf(const std::u16string& className, WindowKind* kind) {
  if (SameClass(className, u"button")) *kind = WindowKind::Button;
  else if (SameClass(className, u"static")) *kind = WindowKind::Static;
  else if (SameClass(className, u"combobox")) *kind = WindowKind::ComboBox;
  else if (SameClass(className, u"msctls_trackbar32")) *kind = WindowKind::Trackbar;
  else return false;
  return true;
}

// Rounds to the nearest integer instead of truncating. Example: Scale(10, 6, 4) = (60 + 2) / 4 =
// 15.
int Scale(int units, int base, int divisor) { return (units * base + divisor / 2) / divisor; }

}  // namespace

LRESULT DefaultDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

LRESULT DialogDeliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  DLGPROC proc = nullptr;
  {
    auto& d = DesktopOf();
    // The dialog procedure is read under the lock, and the lock is released before the procedure
    // is called. std::mutex is not recursive, so this lets the procedure call functions that take
    // the lock again.
    std::lock_guard<std::mutex> guard(d.lock);
    Window* w = d.Find(window);
    if (w == nullptr) return 0;
    proc = w->dialogProc;
  }
  INT_PTR handled = proc ? proc(window, message, wParam, lParam) : FALSE;
  // A procedure that returns FALSE leaves the message to the default handling.
  if (!handled) return DefaultDialogProc(window, message, wParam, lParam);
  switch (message) {
    case WM_INITDIALOG:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      // For WM_INITDIALOG and the colour messages, the procedure's return value is the result
      // itself.
      return handled;
    default:
      // For any other message, the result is what the procedure stored in DWLP_MSGRESULT.
      return GetWindowLongPtrW(window, DWLP_MSGRESULT);
  }
}

}  // namespace sim::ui

using sim::ui::DesktopOf;
using sim::ui::Window;
using sim::ui::WindowKind;
using sim::win32::Fail;

LRESULT sim::ui::DefaultDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& d = DesktopOf();
  switch (message) {
    case WM_CLOSE: {
      // As Cancel, unless a Cancel button is there and disabled.
      HWND cancel = GetDlgItem(window, IDCANCEL);
      if (cancel == nullptr || IsWindowEnabled(cancel))
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    case WM_SETICON:
    case WM_GETICON: {
      std::lock_guard<std::mutex> guard(d.lock);
      Window* w = d.Find(window);
      // Only ICON_SMALL and ICON_BIG are kept. Any other wParam returns 0 and changes nothing.
      if (w == nullptr || wParam > ICON_BIG) return 0;
      HICON previous = w->icons[wParam];
      if (message == WM_SETICON) {
        w->icons[wParam] = reinterpret_cast<HICON>(lParam);
        d.Changed();
      }
      // Both messages return the icon held before the call.
      return reinterpret_cast<LRESULT>(previous);
    }
    case DM_GETDEFID: {
      std::lock_guard<std::mutex> guard(d.lock);
      Window* w = d.Find(window);
      // DC_HASDEFID is always reported, even when no default id was ever set.
      return w == nullptr ? 0 : MAKELONG(w->defaultId, DC_HASDEFID);
    }
    case DM_SETDEFID: {
      std::lock_guard<std::mutex> guard(d.lock);
      // The id is stored without checking that such a control exists.
      if (Window* w = d.Find(window)) w->defaultId = static_cast<int>(wParam);
      return TRUE;
    }
    default:
      // Every other message gets the dialog kind's control handling.
      return ControlProc(window, WindowKind::Dialog, message, wParam, lParam);
  }
}

HWND CreateDialogParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam) {
  auto& d = DesktopOf();
  HWND dialog = nullptr;
  HWND firstTabStop = nullptr;
  bool visibleTemplate = false;
  {
    std::unique_lock<std::mutex> guard(d.lock);
    sim::ui::Module* module = hInstance ? d.ModuleOf(hInstance) : nullptr;
    if (module == nullptr) {
      auto main = d.mainModules.find(PsGetCurrentProcess());
      // Only a null hInstance falls back to the current process's main module. An unknown non-null
      // instance fails.
      if (hInstance == nullptr && main != d.mainModules.end()) module = main->second;
    }
    if (module == nullptr) return Fail(ERROR_MOD_NOT_FOUND), nullptr;
    // Only integer template ids are supported.
    if (!IS_INTRESOURCE(lpTemplateName)) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND), nullptr;
    const sim::ui::DialogTemplate* t =
        module->script.FindDialog(LOWORD(lpTemplateName), d.LanguageOf(sim::ui::CurrentUiThread()));
    if (t == nullptr) return Fail(ERROR_RESOURCE_NAME_NOT_FOUND), nullptr;
    // operator[] yields 0 for a process that registered no common control classes.
    DWORD classes = d.commonControls[PsGetCurrentProcess()];
    std::vector<WindowKind> kinds;
    // Every item class is checked before any window is created, so a failure here leaves no window
    // behind.
    for (const sim::ui::DialogItem& item : t->items) {
      WindowKind kind;
      bool known = sim::ui::ClassOf(item.className, &kind);
      // A trackbar also needs ICC_BAR_CLASSES registered for the current process.
      if (!known || (kind == WindowKind::Trackbar && (classes & ICC_BAR_CLASSES) == 0))
        return Fail(ERROR_CANNOT_FIND_WND_CLASS), nullptr;
      kinds.push_back(kind);
    }

    visibleTemplate = (t->style & WS_VISIBLE) != 0;
    auto w = std::make_unique<Window>();
    w->kind = WindowKind::Dialog;
    w->parent = hWndParent;
    w->text = t->caption;
    // WS_VISIBLE is stripped so the dialog stays hidden until WM_INITDIALOG has run.
    // visibleTemplate restores it afterwards.
    w->style = t->style & ~static_cast<DWORD>(WS_VISIBLE);
    w->exStyle = t->exStyle;
    // Base units come from the font size. For size 8, baseX = (24 + 2) / 4 = 6 and baseY = (104 +
    // 4) / 8 = 13, so a width of 200 units becomes 300 pixels.
    w->baseX = std::max(1, sim::ui::Scale(t->fontSize, 3, 4));
    w->baseY = std::max(1, sim::ui::Scale(t->fontSize, 13, 8));
    w->dialogProc = lpDialogFunc;
    int width = sim::ui::Scale(t->cx, w->baseX, 4), height = sim::ui::Scale(t->cy, w->baseY, 8);
    bool framed = (w->style & (WS_BORDER | WS_DLGFRAME | DS_MODALFRAME)) != 0;
    width += framed ? 2 * sim::ui::kFrameWidth : 0;
    // The caption height is added only when both bits of WS_CAPTION are set.
    height += (framed ? 2 * sim::ui::kFrameWidth : 0) + ((w->style & WS_CAPTION) == WS_CAPTION ? sim::ui::kCaptionHeight : 0);
    POINT at{sim::ui::Scale(t->x, w->baseX, 4), sim::ui::Scale(t->y, w->baseY, 8)};
    // The template position is relative to the owner's client origin when there is an owner.
    if (Window* owner = d.Find(hWndParent)) {
      POINT base = d.ClientOrigin(*owner);
      at.x += base.x;
      at.y += base.y;
    }
    // DS_CENTER overrides the template position with the screen centre.
    if (t->style & DS_CENTER) at = {(sim::ui::kScreenWidth - width) / 2, (sim::ui::kScreenHeight - height) / 2};
    w->rect = {at.x, at.y, at.x + width, at.y + height};
    // The base units are copied because w is moved away below.
    int baseX = w->baseX, baseY = w->baseY;
    // Windows are created with the lock released.
    guard.unlock();
    dialog = sim::ui::CreateWindowModel(d, std::move(w));

    for (size_t i = 0; i < t->items.size(); ++i) {
      const sim::ui::DialogItem& item = t->items[i];
      auto c = std::make_unique<Window>();
      c->kind = kinds[i];
      c->parent = dialog;
      c->id = item.id;
      c->text = item.text;
      c->style = item.style | WS_CHILD;
      c->exStyle = item.exStyle;
      // Child rectangles are in dialog units relative to the dialog.
      int x = sim::ui::Scale(item.x, baseX, 4), y = sim::ui::Scale(item.y, baseY, 8);
      int cx = sim::ui::Scale(item.cx, baseX, 4), cy = sim::ui::Scale(item.cy, baseY, 8);
      if (c->kind == WindowKind::ComboBox) {
        // For a combo box, the template height becomes the height of its dropped list, and the
        // closed field gets a fixed height.
        c->droppedHeight = cy;
        c->text.clear();
        cy = sim::ui::kComboClosedHeight;
      }
      if (c->kind == WindowKind::Trackbar && (c->style & TBS_AUTOTICKS))
        for (int p = c->rangeMin + 1; p < c->rangeMax; ++p) c->tics.push_back(p);
      c->rect = {x, y, x + cx, y + cy};
      // A tab stop must have WS_TABSTOP and WS_VISIBLE set and WS_DISABLED clear. The first such
      // control in template order becomes the focus candidate.
      bool tabStop = (c->style & (WS_TABSTOP | WS_VISIBLE | WS_DISABLED)) == (WS_TABSTOP | WS_VISIBLE);
      HWND child = sim::ui::CreateWindowModel(d, std::move(c));
      if (firstTabStop == nullptr && tabStop) firstTabStop = child;
      // When several buttons are BS_DEFPUSHBUTTON, the last one in the template becomes the
      // default.
      if ((item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && kinds[i] == WindowKind::Button) {
        std::lock_guard<std::mutex> relock(d.lock);
        d.Find(dialog)->defaultId = item.id;
      }
    }
  }
  // WM_INITDIALOG receives the first tab stop. A nonzero answer moves the focus to it.
  if (sim::ui::Deliver(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), dwInitParam) &&
      firstTabStop != nullptr)
    SetFocus(firstTabStop);
  // A template that asks for WS_VISIBLE shows once initialised.
  if (visibleTemplate && IsWindow(dialog)) ShowWindow(dialog, SW_SHOW);
  return IsWindow(dialog) ? dialog : nullptr;  // gone when destroyed during WM_INITDIALOG
}

namespace {

// A destroyed dialog counts as ended, so a modal loop around it stops.
bool Ended(HWND dialog) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(dialog);
  return w == nullptr || w->ended;
}

// The next control of the dialog that takes the focus with Tab.
HWND NextTabStop(HWND dialog, HWND from) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  std::vector<HWND> stops;
  for (auto& [handle, w] : d.windows)
    if ((w->style & WS_CHILD) && w->parent == dialog &&
        (w->style & (WS_TABSTOP | WS_VISIBLE | WS_DISABLED)) == (WS_TABSTOP | WS_VISIBLE))
      stops.push_back(handle);  // handles grow in creation order, which is the template's
  if (stops.empty()) return nullptr;
  auto at = std::find(stops.begin(), stops.end(), from);
  // Wraps to the first stop when from is the last stop or is not a stop at all, including a null
  // focus. With stops A, B, C: from B gives C, and from C gives A.
  return at == stops.end() || at + 1 == stops.end() ? stops.front() : *(at + 1);
}

bool IsButton(HWND window) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(window);
  return w != nullptr && w->kind == WindowKind::Button;
}

// Sends the click of a button the keyboard chose, unless it is disabled.
void PressButton(HWND dialog, int id) {
  HWND button = GetDlgItem(dialog, id);
  // A missing button still produces the command, with a null control handle.
  if (button != nullptr && !IsWindowEnabled(button)) return;
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

}  // namespace

INT_PTR DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                        LPARAM dwInitParam) {
  HWND dialog = CreateDialogParamW(hInstance, lpTemplateName, hWndParent, lpDialogFunc, dwInitParam);
  // -1 reports that the dialog could not be created.
  if (dialog == nullptr) return -1;
  // The owner is disabled for the loop only if it was enabled, and only then re-enabled
  // afterwards.
  bool ownerEnabled = hWndParent != nullptr && IsWindowEnabled(hWndParent);
  if (ownerEnabled) EnableWindow(hWndParent, FALSE);
  // A dialog ended during WM_INITDIALOG is never shown.
  if (!Ended(dialog)) ShowWindow(dialog, SW_SHOW);
  MSG msg;
  while (!Ended(dialog)) {
    if (!GetMessageW(&msg, nullptr, 0, 0)) {
      // WM_QUIT is posted again with its exit code so the enclosing message loop also stops.
      PostQuitMessage(static_cast<int>(msg.wParam));  // for the loop outside
      break;
    }
    // IsDialogMessageW dispatches the messages it claims itself. Only messages it refuses are
    // translated and dispatched here.
    if (!IsDialogMessageW(dialog, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  INT_PTR result = 0;
  {
    auto& d = DesktopOf();
    std::lock_guard<std::mutex> guard(d.lock);
    // The result is read before the dialog is destroyed. A dialog that is already gone yields 0.
    if (Window* w = d.Find(dialog)) result = w->result;
  }
  if (ownerEnabled) EnableWindow(hWndParent, TRUE);
  DestroyWindow(dialog);
  return result;
}

BOOL EndDialog(HWND hDlg, INT_PTR nResult) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(hDlg);
  // Only dialogs can be ended.
  if (w == nullptr || w->kind != WindowKind::Dialog) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // The dialog is only marked and hidden here. The modal loop destroys it.
  w->ended = true;
  w->result = nResult;
  w->style &= ~static_cast<DWORD>(WS_VISIBLE);
  d.Changed();
  d.Post(*w, WM_NULL, 0, 0);  // wakes a loop waiting for input
  return TRUE;
}

BOOL MapDialogRect(HWND hDlg, LPRECT lpRect) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(hDlg);
  // A null rectangle is also reported as an invalid window handle.
  if (w == nullptr || w->kind != WindowKind::Dialog || lpRect == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // Uses the same scaling as the dialog's template.
  lpRect->left = sim::ui::Scale(lpRect->left, w->baseX, 4);
  lpRect->right = sim::ui::Scale(lpRect->right, w->baseX, 4);
  lpRect->top = sim::ui::Scale(lpRect->top, w->baseY, 8);
  lpRect->bottom = sim::ui::Scale(lpRect->bottom, w->baseY, 8);
  return TRUE;
}

// Fixed at 8 by 16, with x in the low word, whatever font the dialogs use.
LONG GetDialogBaseUnits() { return MAKELONG(8, 16); }

BOOL IsDialogMessageW(HWND hDlg, LPMSG lpMsg) {
  if (lpMsg == nullptr || lpMsg->hwnd == nullptr) return FALSE;
  // Only messages for the dialog or its direct children are claimed. Grandchildren's messages are
  // not.
  if (lpMsg->hwnd != hDlg && GetParent(lpMsg->hwnd) != hDlg) return FALSE;
  if (lpMsg->message == WM_KEYDOWN) {
    switch (lpMsg->wParam) {
      case VK_RETURN: {
        // A focused push button, else the default button.
        HWND focus = GetFocus();
        LONG style = focus && GetParent(focus) == hDlg ? GetWindowLongW(focus, GWL_STYLE) : 0;
        // Style bits mean a push button only on a button: a trackbar's
        // TBS_AUTOTICKS has BS_DEFPUSHBUTTON's value.
        bool pushButton = focus && GetParent(focus) == hDlg && (style & WS_CHILD) && IsButton(focus) &&
                          ((style & BS_TYPEMASK) == BS_PUSHBUTTON || (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
        int id = pushButton ? GetDlgCtrlID(focus) : LOWORD(SendMessageW(hDlg, DM_GETDEFID, 0, 0));
        // Enter on a disabled focused push button is swallowed.
        if (pushButton && !IsWindowEnabled(focus)) return TRUE;
        PressButton(hDlg, id);
        return TRUE;
      }
      case VK_ESCAPE:
        PressButton(hDlg, IDCANCEL);
        return TRUE;
      case VK_TAB:
        // Tab moves forward only. Shift is not examined.
        if (HWND next = NextTabStop(hDlg, GetFocus())) SetFocus(next);
        return TRUE;
    }
  }
  // Every other claimed message is dispatched here, so the caller must not dispatch it again.
  DispatchMessageW(lpMsg);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND hDlg, int nIDButton) {
  HWND button = GetDlgItem(hDlg, nIDButton);
  // A missing button reads as unchecked.
  return button == nullptr ? 0 : static_cast<UINT>(SendMessageW(button, BM_GETCHECK, 0, 0));
}

BOOL CheckDlgButton(HWND hDlg, int nIDButton, UINT uCheck) {
  HWND button = GetDlgItem(hDlg, nIDButton);
  // Fails when the dialog has no control with this id.
  if (button == nullptr) return FALSE;
  SendMessageW(button, BM_SETCHECK, uCheck, 0);
  return TRUE;
}
