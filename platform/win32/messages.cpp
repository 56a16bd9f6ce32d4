// Message queues, sending and posting, the message loop and window timers.
// A thread waits for input through the dispatcher, with a timeout up to its
// next timer, so the loop runs in the machine's time.

#include "platform/win32/win32_calls.h"
#include "platform/win32/window_manager.h"

#include <algorithm>
#include <limits>

#include "platform/sim/dispatcher.h"

namespace sim::ui {
LRESULT DialogDeliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The window's kind is read under the desktop lock, which is released before the procedure runs so
// the procedure can call back into the desktop. An unknown window gives 0.
LRESULT Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowKind kind;
  {
    auto& d = DesktopOf();
    std::lock_guard<std::mutex> guard(d.lock);
    Window* w = d.Find(window);
    if (w == nullptr) return 0;
    kind = w->kind;
  }
  if (kind == WindowKind::Dialog) return DialogDeliver(window, message, wParam, lParam);
  return ControlProc(window, kind, message, wParam, lParam);
}
}  // namespace sim::ui

using sim::ui::DesktopOf;
using sim::ui::Queue;
using sim::ui::Timer;
using sim::ui::Window;
using sim::win32::Fail;

namespace {

// Marks that the thread has no timer, which turns into a wait without a timeout.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// The next message for the calling thread: posted input first, then a quit
// request, then a due timer. With `wait`, blocks until there is one.
bool NextMessage(LPMSG msg, bool remove, bool wait) {
  auto& d = DesktopOf();
  PKTHREAD self = sim::ui::CurrentUiThread();
  for (;;) {
    uint64_t next = kNever;
    Queue* queue = nullptr;
    {
      std::lock_guard<std::mutex> guard(d.lock);
      queue = &d.QueueOf(self);
      uint64_t now = d.machine.Now();
      // Messages are stamped with the machine's time in milliseconds.
      auto stamp = static_cast<DWORD>(now / sim::kMillisecond);
      if (!queue->posted.empty()) {
        *msg = queue->posted.front();
        // A peek without removal leaves the message in place for the next call.
        if (remove) queue->posted.pop_front();
        return true;
      }
      if (queue->quit) {
        *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0, stamp, {0, 0}};
        // The quit request stays pending until a removing call takes it, so peeking at WM_QUIT
        // does not consume it.
        if (remove) queue->quit = false;
        return true;
      }
      Timer* due = nullptr;
      // Only this thread's timers count. `due` picks the earliest overdue timer, and `next` the
      // earliest due time of any timer, which bounds the wait below.
      for (Timer& t : d.timers) {
        if (t.thread != self) continue;
        if (t.due <= now && (due == nullptr || t.due < due->due)) due = &t;
        next = std::min(next, t.due);
      }
      if (due != nullptr) {
        *msg = MSG{due->window, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), stamp, {0, 0}};
        if (remove) {
          // The next tick is counted from now, not from the missed time. With a 100 ms period due
          // at 1000 ms and handled at 1350 ms, the next one is due at 1450 ms, so a late loop gets
          // one WM_TIMER instead of several.
          due->due = now + due->period;
          queue->busy = true;  // handling it may change what a test reads
          d.UpdateIdle();
        }
        return true;
      }
      if (!wait) return false;
      // The queue is marked idle only here, just before the thread blocks.
      queue->busy = false;
      d.UpdateIdle();
      // The wait is relative: now at 1000 and next at 1250 gives 250.
      next = next == kNever ? kNever : next - now;
    }
    LARGE_INTEGER timeout;
    // A negative value asks the dispatcher for a relative timeout.
    timeout.QuadPart = -static_cast<LONGLONG>(next);
    PVOID objects[] = {&queue->wake};
    // However the wait ends, the loop checks everything again. PostMessageW, PostQuitMessage and
    // SetTimer set this event.
    d.machine.dispatcher().Wait(sim::CurrentThreadForWait(), 1, objects, WaitAny,
                                next == kNever ? nullptr : &timeout);
  }
}

}  // namespace

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // The message is delivered at once on the calling thread and does not pass through any queue.
  if (!IsWindow(hWnd)) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
  return sim::ui::Deliver(hWnd, Msg, wParam, lParam);
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  // A null window posts a thread message to the caller's own queue and wakes that queue.
  if (hWnd == nullptr) {
    Queue& queue = d.QueueOf(sim::ui::CurrentUiThread());
    queue.posted.push_back(MSG{nullptr, Msg, wParam, lParam, 0, {0, 0}});
    KeSetEvent(&queue.wake, 0, FALSE);
    return TRUE;
  }
  Window* w = d.Find(hWnd);
  if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  // The message goes to the queue of the thread that owns the window.
  d.Post(*w, Msg, wParam, lParam);
  return TRUE;
}

VOID PostQuitMessage(int nExitCode) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  Queue& queue = d.QueueOf(sim::ui::CurrentUiThread());
  queue.quit = true;
  queue.quitCode = nExitCode;
  KeSetEvent(&queue.wake, 0, FALSE);
}

// Filters are not modelled: every message of the thread qualifies.
BOOL GetMessageW(LPMSG lpMsg, HWND, UINT, UINT) {
  if (lpMsg == nullptr) return Fail(ERROR_INVALID_PARAMETER), -1;
  NextMessage(lpMsg, true, true);
  // WM_QUIT is removed like any other message, and it makes GetMessageW return FALSE, which ends
  // the usual loop.
  return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG lpMsg, HWND, UINT, UINT, UINT wRemoveMsg) {
  if (lpMsg == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // Only the PM_REMOVE bit of wRemoveMsg is read.
  return NextMessage(lpMsg, (wRemoveMsg & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

// Keys are delivered as WM_KEYDOWN only; no WM_CHAR is made.
BOOL TranslateMessage(const MSG* lpMsg) { return FALSE; }

LRESULT DispatchMessageW(const MSG* lpMsg) {
  if (lpMsg == nullptr) return 0;
  // A timer set with a callback runs the callback with the message's time instead of reaching the
  // window.
  if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
    reinterpret_cast<TIMERPROC>(lpMsg->lParam)(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, lpMsg->time);
    return 0;
  }
  // Thread messages have no window, so dispatching one does nothing and returns 0.
  return lpMsg->hwnd == nullptr ? 0 : sim::ui::Deliver(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// The default procedure ignores every message and answers 0.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) { return 0; }

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  // A timer belongs to the thread that owns its window, or to the caller when there is no window.
  PKTHREAD thread = sim::ui::CurrentUiThread();
  if (hWnd != nullptr) {
    Window* w = d.Find(hWnd);
    if (w == nullptr) return Fail(ERROR_INVALID_WINDOW_HANDLE), 0;
    thread = w->thread;
  }
  // uElapse is clamped to the USER_TIMER range, so a 0 ms request runs at the minimum.
  uElapse = std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  // Window timers are identified by window and id. Windowless timers are also identified by
  // thread, so two threads can use the same id.
  auto same = [&](const Timer& t) {
    return t.window == hWnd && t.id == nIDEvent && (hWnd != nullptr || t.thread == thread);
  };
  auto existing = std::find_if(d.timers.begin(), d.timers.end(), same);
  if (existing == d.timers.end()) {
    // A new windowless timer always gets a fresh id from the counter, whatever nIDEvent was.
    // Passing that id again later resets the same timer.
    if (hWnd == nullptr) nIDEvent = ++d.nextTimerId;
    d.timers.push_back(Timer{hWnd, nIDEvent, nullptr, 0, 0, thread});
    existing = d.timers.end() - 1;
  }
  existing->proc = lpTimerFunc;
  existing->period = uint64_t{uElapse} * sim::kMillisecond;
  // Setting an existing timer again restarts its period from now.
  existing->due = d.machine.Now() + existing->period;
  KeSetEvent(&d.QueueOf(thread).wake, 0, FALSE);  // the thread's wait ends sooner now
  // A window timer with id 0 reports 1, since a return of 0 would mean failure.
  return hWnd != nullptr && nIDEvent == 0 ? 1 : nIDEvent;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  auto& d = DesktopOf();
  std::lock_guard<std::mutex> guard(d.lock);
  PKTHREAD self = sim::ui::CurrentUiThread();
  // A windowless timer can only be found, and killed, from the thread that owns it.
  auto it = std::find_if(d.timers.begin(), d.timers.end(), [&](const Timer& t) {
    return t.window == hWnd && t.id == uIDEvent && (hWnd != nullptr || t.thread == self);
  });
  if (it == d.timers.end()) return Fail(ERROR_INVALID_PARAMETER);
  d.timers.erase(it);
  return TRUE;
}
