// Windows on the desktop: their table, texts, styles, visibility, geometry,
// the z-order and enumeration.

#include "platform/win32/win32_calls.h"
#include "platform/win32/window_manager.h"

#include <algorithm>

#include "platform/sim/dispatcher.h"

namespace sim::ui {

// The idle event is a notification event created signalled: no queue exists yet, so none is busy.
// It stays signalled for every waiter until UpdateIdle resets it.
Desktop::Impl::Impl(Machine& m) : machine(m) { KeInitializeEvent(&idle, NotificationEvent, TRUE); }

Desktop::Impl::~Impl() = default;

// Returns null for an unknown or destroyed handle. The pointer is only good while the lock is
// held, since DestroyTree erases the map entry that owns it.
Window* Desktop::Impl::Find(HWND handle) {
  auto it = windows.find(handle);
  return it == windows.end() ? nullptr : it->second.get();
}

// Creates a thread's queue on first use, whatever the key. Its wake event is a synchronization
// event, so each set releases one waiter and then resets itself.
Queue& Desktop::Impl::QueueOf(PKTHREAD thread) {
  auto& slot = queues[thread];
  if (!slot) {
    slot = std::make_unique<Queue>();
    KeInitializeEvent(&slot->wake, SynchronizationEvent, FALSE);
  }
  return *slot;
}

// The message is stamped with the machine clock in milliseconds. The queue is marked busy and idle
// reset before the wake event is set, so a thread woken by either event never sees the desktop
// idle while this message is pending.
void Desktop::Impl::Post(Window& target, UINT message, WPARAM wParam, LPARAM lParam) {
  Queue& queue = QueueOf(target.thread);
  MSG msg{target.handle, message, wParam, lParam, static_cast<DWORD>(machine.Now() / kMillisecond), {0, 0}};
  queue.posted.push_back(msg);
  queue.busy = true;
  UpdateIdle();
  KeSetEvent(&queue.wake, 0, FALSE);
}

// Scans every queue each time: idle is reset while any queue is busy and set once none is.
void Desktop::Impl::UpdateIdle() {
  bool anyBusy = std::any_of(queues.begin(), queues.end(), [](const auto& q) { return q.second->busy; });
  if (anyBusy) KeResetEvent(&idle);
  else KeSetEvent(&idle, 0, FALSE);
}

// A thread with no language of its own gets the user language.
LANGID Desktop::Impl::LanguageOf(PKTHREAD thread) const {
  auto it = threadLanguages.find(thread);
  return it == threadLanguages.end() ? userLanguage : it->second;
}

// An instance handle is a Module's address. A handle that matches no loaded module gives null
// rather than a pointer that was never checked.
Module* Desktop::Impl::ModuleOf(HINSTANCE instance) {
  for (auto& module : modules)
    if (reinterpret_cast<HINSTANCE>(module.get()) == instance) return module.get();
  return nullptr;
}

// Client origins are worked out recursively through WS_CHILD parents. Only top-level dialogs get
// an inset, and the caption counts only when both WS_CAPTION bits are set. For example, a
// captioned modal-frame dialog at (100, 50) has its client area at (103, 73). A child whose parent
// is gone keeps its own rect as the origin.
POINT Desktop::Impl::ClientOrigin(const Window& window) {
  POINT origin{window.rect.left, window.rect.top};
  if (window.kind == WindowKind::Dialog && (window.style & WS_CHILD) == 0) {
    bool framed = (window.style & (WS_BORDER | WS_DLGFRAME | DS_MODALFRAME)) != 0;
    origin.x += framed ? kFrameWidth : 0;
    origin.y += (framed ? kFrameWidth : 0) + ((window.style & WS_CAPTION) == WS_CAPTION ? kCaptionHeight : 0);
  }
  if (window.style & WS_CHILD) {
    if (Window* parent = Find(window.parent)) {
      POINT base = ClientOrigin(*parent);
      origin.x += base.x;
      origin.y += base.y;
    }
  }
  return origin;
}

// Every window from this one up through its WS_CHILD parents must be visible and enabled. The walk
// stops at the first top-level window or at a parent that no longer exists.
bool Desktop::Impl::TakesInput(const Window& window) {
  for (const Window* w = &window; w != nullptr; w = (w->style & WS_CHILD) ? Find(w->parent) : nullptr)
    if ((w->style & (WS_VISIBLE | WS_DISABLED)) != WS_VISIBLE) return false;
  return true;
}

Desktop::Impl& DesktopOf() { return Desktop::Of(Machine::CurrentChecked()).impl(); }

PKTHREAD CurrentUiThread() { return CurrentThreadForWait(); }

// Handles step by 4 from 0x10000, so the first is 0x10004, and none is reused. The creating
// thread's queue counts as busy, which holds idle off until that thread waits for input. The
// handle is read before the window is moved into the map.
HWND CreateWindowModel(Desktop::Impl& d, std::unique_ptr<Window> window) {
  std::lock_guard<std::mutex> guard(d.lock);
  d.nextHandle += 4;
  window->handle = reinterpret_cast<HWND>(d.nextHandle);
  window->thread = CurrentUiThread();
  window->process = PsGetCurrentProcess();
  HWND handle = window->handle;
  if ((window->style & WS_CHILD) == 0) d.zOrder.insert(d.zOrder.begin(), handle);
  Queue& queue = d.QueueOf(window->thread);
  queue.busy = true;  // until its thread waits for input
  d.UpdateIdle();
  d.windows[handle] = std::move(window);
  d.Changed();
  return handle;
}

}  // namespace sim::ui

using sim::ui::DesktopOf;
using sim::ui::Window;
using sim::ui::WindowKind;
using sim::win32::Fail;

namespace {

// Runs `body` on a window under the desktop lock; fails with
// ERROR_INVALID_WINDOW_HANDLE when there is none.
template <typename Body>
auto WithWindow(HWND handle, decltype(std::declval<Body>()(std::declval<Window&>())) failed, Body body) {
  // The lock is held while the body runs, so a body may call Impl members such as Changed but
  // nothing that takes the lock again.
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* window = d.Find(handle);
  if (window == nullptr) {
    Fail(ERROR_INVALID_WINDOW_HANDLE);
    return failed;
  }
  return body(*window);
}

// Children are collected before recursing because each recursive call erases entries from the map
// being walked. The removal is depth-first, and it also drops the window's timers, its z-order
// entry and the foreground handle.
void DestroyTree(sim::ui::Desktop::Impl& d, HWND handle) {
  std::vector<HWND> children;
  for (auto& [h, w] : d.windows)
    if ((w->style & WS_CHILD) && w->parent == handle) children.push_back(h);
  for (HWND child : children) DestroyTree(d, child);
  d.timers.erase(std::remove_if(d.timers.begin(), d.timers.end(),
                                [handle](const sim::ui::Timer& t) { return t.window == handle; }),
                 d.timers.end());
  d.zOrder.erase(std::remove(d.zOrder.begin(), d.zOrder.end(), handle), d.zOrder.end());
  if (d.foreground == handle) d.foreground = nullptr;
  d.windows.erase(handle);
}

}  // namespace

BOOL IsWindow(HWND hWnd) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.Find(hWnd) != nullptr;
}

// WM_DESTROY is delivered before the lock is taken, because procedures run unlocked and may call
// back in. The window is then looked up again, since the procedure may already have destroyed it.
// Once its thread owns no windows, that thread's queue stops holding idle off.
BOOL DestroyWindow(HWND hWnd) {
  auto& d = DesktopOf();
  if (!IsWindow(hWnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  sim::ui::Deliver(hWnd, WM_DESTROY, 0, 0);
  std::lock_guard<std::mutex> guard(d.lock);
  Window* window = d.Find(hWnd);
  if (window == nullptr) return TRUE;
  PKTHREAD thread = window->thread;
  DestroyTree(d, hWnd);
  bool threadHasWindows = std::any_of(d.windows.begin(), d.windows.end(),
                                      [thread](const auto& w) { return w.second->thread == thread; });
  if (!threadHasWindows) {
    d.QueueOf(thread).busy = false;
    d.UpdateIdle();
  }
  d.Changed();
  return TRUE;
}

HWND GetParent(HWND hWnd) {
  return WithWindow(hWnd, static_cast<HWND>(nullptr), [](Window& w) { return w.parent; });
}

int GetDlgCtrlID(HWND hWnd) {
  return WithWindow(hWnd, 0, [](Window& w) { return (w.style & WS_CHILD) ? w.id : 0; });
}

// Only direct children are searched, in ascending handle order, so the earliest created wins when
// IDs repeat. A missing item fails with the same error as a bad dialog handle.
HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  if (d.Find(hDlg) == nullptr) {
    Fail(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  for (auto& [handle, w] : d.windows)
    if ((w->style & WS_CHILD) && w->parent == hDlg && w->id == nIDDlgItem) return handle;
  Fail(ERROR_INVALID_WINDOW_HANDLE);
  return nullptr;
}

// The text is stored by the receiving procedure's WM_SETTEXT handling. Any non-zero result counts
// as success.
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  if (!IsWindow(hWnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  return sim::ui::Deliver(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

// The buffer is emptied first, so a bad handle leaves an empty string. The count is whatever the
// WM_GETTEXT handler returns.
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  if (lpString == nullptr || nMaxCount <= 0) return 0;
  lpString[0] = 0;
  if (!IsWindow(hWnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  return static_cast<int>(
      sim::ui::Deliver(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

int GetWindowTextLengthW(HWND hWnd) {
  if (!IsWindow(hWnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  return static_cast<int>(sim::ui::Deliver(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
  HWND item = GetDlgItem(hDlg, nIDDlgItem);
  return item == nullptr ? FALSE : SetWindowTextW(item, lpString);
}

// Disabling a combo box also closes its dropped list.
BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
  // Returns whether the window was disabled before.
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(hWnd);
  if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  BOOL wasDisabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
  if (bEnable) w->style &= ~static_cast<DWORD>(WS_DISABLED);
  else w->style |= WS_DISABLED;
  if (!bEnable && w->kind == WindowKind::ComboBox) w->dropped = false;
  d.Changed();
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND hWnd) {
  return WithWindow(hWnd, FALSE, [](Window& w) { return (w.style & WS_DISABLED) ? FALSE : TRUE; });
}

// Every command other than SW_HIDE shows the window. Hiding any window clears its dropped flag.
BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  // Returns whether the window was visible before.
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(hWnd);
  if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  BOOL wasVisible = (w->style & WS_VISIBLE) ? TRUE : FALSE;
  if (nCmdShow == SW_HIDE) {
    w->style &= ~static_cast<DWORD>(WS_VISIBLE);
    w->dropped = false;
  } else {
    w->style |= WS_VISIBLE;
  }
  d.Changed();
  return wasVisible;
}

// The window and each of its WS_CHILD ancestors must carry WS_VISIBLE. The last lookup tells a
// missing handle, for which the loop never ran, apart from a visible one.
BOOL IsWindowVisible(HWND hWnd) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  for (Window* w = d.Find(hWnd); w != nullptr; w = (w->style & WS_CHILD) ? d.Find(w->parent) : nullptr)
    if ((w->style & WS_VISIBLE) == 0) return FALSE;
  return d.Find(hWnd) != nullptr;
}

// The repaint flag is ignored. Coordinates are stored as given: for example, (10, 20) with size
// 100 by 30 becomes {10, 20, 110, 50}, relative to the parent's client area for a child and to the
// screen otherwise.
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
  return WithWindow(hWnd, FALSE, [&](Window& w) {
    w.rect = {X, Y, X + nWidth, Y + nHeight};
    DesktopOf().Changed();
    return TRUE;
  });
}

// A child's stored rect is relative to its parent, so it is moved to screen coordinates and keeps
// its size.
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  if (lpRect == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(hWnd);
  if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  *lpRect = w->rect;
  if (w->style & WS_CHILD) {
    POINT origin = d.ClientOrigin(*w);
    *lpRect = {origin.x, origin.y, origin.x + (w->rect.right - w->rect.left),
               origin.y + (w->rect.bottom - w->rect.top)};
  }
  return TRUE;
}

// The inset is the frame width. For example, a captioned framed dialog at {100, 50, 400, 250} has
// its origin at (103, 73), so its client rect is 300 - 6 = 294 wide and 200 - 23 - 3 = 174 high.
// Children have no inset and report their full size.
BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
  if (lpRect == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(hWnd);
  if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  POINT origin = d.ClientOrigin(*w);
  POINT screen = (w->style & WS_CHILD) ? origin : POINT{w->rect.left, w->rect.top};
  LONG inset = origin.x - screen.x;
  *lpRect = {0, 0, w->rect.right - w->rect.left - 2 * inset,
             w->rect.bottom - w->rect.top - (origin.y - screen.y) - inset};
  return TRUE;
}

// A null point is reported as a bad window handle as well.
BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(hWnd);
  if (w == nullptr || lpPoint == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  POINT origin = d.ClientOrigin(*w);
  lpPoint->x -= origin.x;
  lpPoint->y -= origin.y;
  return TRUE;
}

BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(hWnd);
  if (w == nullptr || lpPoint == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  POINT origin = d.ClientOrigin(*w);
  lpPoint->x += origin.x;
  lpPoint->y += origin.y;
  return TRUE;
}

// Styles pass through LONG, so a style with its high bit set comes back negative. Dialog indices
// are checked after the switch so that only dialogs honour them; any other window fails with
// ERROR_INVALID_INDEX.
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  return WithWindow(hWnd, LONG_PTR{0}, [nIndex](Window& w) -> LONG_PTR {
    bool dialog = w.kind == WindowKind::Dialog;
    switch (nIndex) {
      case GWL_STYLE: return static_cast<LONG>(w.style);
      case GWL_EXSTYLE: return static_cast<LONG>(w.exStyle);
      case GWL_ID: return w.id;
      case GWLP_USERDATA: return w.userData;
    }
    if (dialog && nIndex == static_cast<int>(DWLP_MSGRESULT)) return w.msgResult;
    if (dialog && nIndex == static_cast<int>(DWLP_USER)) return w.dialogUser;
    Fail(ERROR_INVALID_INDEX);
    return 0;
  });
}

// Style, extended style and ID are copied into LONG_PTR locals so that one pointer serves every
// index. All three are written back afterwards; the ones left untouched round-trip unchanged.
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  return WithWindow(hWnd, LONG_PTR{0}, [nIndex, dwNewLong](Window& w) -> LONG_PTR {
    LONG_PTR* field = nullptr;
    LONG_PTR style = static_cast<LONG>(w.style), exStyle = static_cast<LONG>(w.exStyle), id = w.id;
    bool dialog = w.kind == WindowKind::Dialog;
    switch (nIndex) {
      case GWL_STYLE: field = &style; break;
      case GWL_EXSTYLE: field = &exStyle; break;
      case GWL_ID: field = &id; break;
      case GWLP_USERDATA: field = &w.userData; break;
      default:
        if (dialog && nIndex == static_cast<int>(DWLP_MSGRESULT)) field = &w.msgResult;
        else if (dialog && nIndex == static_cast<int>(DWLP_USER)) field = &w.dialogUser;
    }
    if (field == nullptr) {
      Fail(ERROR_INVALID_INDEX);
      return 0;
    }
    LONG_PTR previous = *field;
    *field = dwNewLong;
    w.style = static_cast<DWORD>(style);
    w.exStyle = static_cast<DWORD>(exStyle);
    w.id = static_cast<int>(id);
    DesktopOf().Changed();
    SetLastError(ERROR_SUCCESS);  // a previous value of 0 is not a failure
    return previous;
  });
}

LONG GetWindowLongW(HWND hWnd, int nIndex) { return static_cast<LONG>(GetWindowLongPtrW(hWnd, nIndex)); }

LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
  return static_cast<LONG>(SetWindowLongPtrW(hWnd, nIndex, dwNewLong));
}

// Focus is recorded on the top ancestor reached through WS_CHILD links. Neither the thread nor
// visibility is checked.
HWND SetFocus(HWND hWnd) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(hWnd);
  if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE), nullptr;
  Window* top = w;
  while ((top->style & WS_CHILD) && d.Find(top->parent)) top = d.Find(top->parent);
  HWND previous = top->focus;
  top->focus = hWnd;
  d.Changed();
  return previous;
}

// Reports the recorded focus of the first visible top-level window in z-order owned by the calling
// thread. Every z-order entry is in the window table, since DestroyTree removes both together.
HWND GetFocus() {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  PKTHREAD self = sim::ui::CurrentUiThread();
  for (HWND top : d.zOrder) {
    Window* w = d.Find(top);
    if (w->thread == self && (w->style & WS_VISIBLE)) return w->focus;
  }
  return nullptr;
}

// Nothing is painted. A null handle is accepted.
BOOL InvalidateRect(HWND hWnd, const RECT*, BOOL) { return IsWindow(hWnd) || hWnd == nullptr; }

BOOL UpdateWindow(HWND hWnd) { return IsWindow(hWnd); }

// The z-order is copied under the lock and the lock released before the callbacks run, so a
// callback may create or destroy windows. Destroyed windows are skipped and new ones are not
// visited; a callback returning FALSE stops the walk, yet the result is still TRUE.
BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
  if (lpEnumFunc == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<HWND> snapshot;
  {
    auto& d = DesktopOf();
    std::lock_guard<std::mutex> guard(d.lock);
    snapshot = d.zOrder;
  }
  for (HWND window : snapshot)
    if (IsWindow(window) && !lpEnumFunc(window, lParam)) break;
  return TRUE;
}

// A child raises its top-level ancestor to the front of the z-order.
BOOL BringWindowToTop(HWND hWnd) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Window* w = d.Find(hWnd);
  if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  while ((w->style & WS_CHILD) && d.Find(w->parent)) w = d.Find(w->parent);
  d.zOrder.erase(std::remove(d.zOrder.begin(), d.zOrder.end(), w->handle), d.zOrder.end());
  d.zOrder.insert(d.zOrder.begin(), w->handle);
  d.Changed();
  return TRUE;
}

// Foreground records the handle exactly as passed, which may be a child rather than the ancestor
// that was raised.
BOOL SetForegroundWindow(HWND hWnd) {
  if (!BringWindowToTop(hWnd)) return FALSE;
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  d.foreground = hWnd;
  return TRUE;
}

HWND GetForegroundWindow() {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.foreground;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  return WithWindow(hWnd, DWORD{0}, [lpdwProcessId](Window& w) {
    if (lpdwProcessId) *lpdwProcessId = w.process->id;
    return static_cast<DWORD>(w.thread->id);
  });
}
