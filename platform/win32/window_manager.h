// The desktop's state behind the window, dialog, message and resource
// calls: windows and their controls' state, per-thread message queues and
// timers, modules and their resources, message box answers.
//
// Lock: Impl::lock guards everything here. It is never held while a dialog
// procedure, a control's procedure or a timer procedure runs, nor while a
// thread waits; it is taken before the dispatcher lock (KeSetEvent under it
// is fine).
#pragma once

#include <windows.h>
#include <wdm.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/desktop.h"
#include "platform/sim/objects.h"

namespace sim::ui {

struct Module {
  ResourceScript script;
  Process* process = nullptr;
  std::vector<std::unique_ptr<int>> icons;  // one handle per icon resource loaded
};

struct Window {
  HWND handle = nullptr;
  WindowKind kind = WindowKind::Static;
  HWND parent = nullptr;  // owner for top-level windows
  int id = 0;
  std::u16string text;
  DWORD style = 0;
  DWORD exStyle = 0;
  RECT rect{};  // parent's client area; screen for top-level windows
  PKTHREAD thread = nullptr;
  Process* process = nullptr;
  LONG_PTR userData = 0;

  // Dialogs.
  DLGPROC dialogProc = nullptr;
  LONG_PTR msgResult = 0;
  LONG_PTR dialogUser = 0;
  int baseX = 6, baseY = 13;  // dialog base units of the template's font
  bool ended = false;
  INT_PTR result = 0;
  HWND focus = nullptr;
  HICON icons[2] = {nullptr, nullptr};
  int defaultId = IDOK;

  // Buttons.
  int check = BST_UNCHECKED;
  bool pressed = false;
  // Trackbars.
  int rangeMin = 0, rangeMax = 100, pos = 0;
  int lineSize = 1, pageSize = 20;
  int ticFrequency = 1;  // of automatic ticks (TBS_AUTOTICKS)
  std::vector<int> tics;
  // Combo boxes.
  struct Item {
    std::u16string text;
    LPARAM data = 0;
  };
  std::vector<Item> items;
  int curSel = -1;
  bool dropped = false;
  int droppedHeight = 0;  // pixels of the whole control with its list
};

struct Timer {
  HWND window = nullptr;
  UINT_PTR id = 0;
  TIMERPROC proc = nullptr;
  uint64_t period = 0;
  uint64_t due = 0;
  PKTHREAD thread = nullptr;
};

struct Queue {
  std::deque<MSG> posted;
  KEVENT wake;  // synchronization: a message was posted
  bool quit = false;
  int quitCode = 0;
  bool busy = false;  // has input it has not handled yet
};

// Geometry every face shares.
constexpr int kTrackbarMargin = 8;      // channel ends, from the control's sides
constexpr int kTrackbarThumbWidth = 11;
constexpr int kComboClosedHeight = 21;
constexpr int kComboItemHeight = 16;
constexpr int kCaptionHeight = 20;
constexpr int kFrameWidth = 3;

struct Desktop::Impl {
  explicit Impl(Machine& machine);
  ~Impl();

  Machine& machine;
  mutable std::mutex lock;
  std::map<HWND, std::unique_ptr<Window>> windows;
  std::vector<HWND> zOrder;  // top-level windows, top first
  HWND foreground = nullptr;
  uintptr_t nextHandle = 0x10000;
  uint64_t revision = 0;
  std::map<PKTHREAD, std::unique_ptr<Queue>> queues;
  std::vector<Timer> timers;
  UINT_PTR nextTimerId = 0x7000;
  KEVENT idle;  // notification: no queue is busy
  std::vector<std::unique_ptr<Module>> modules;
  std::map<Process*, Module*> mainModules;
  std::map<Process*, DWORD> commonControls;  // ICC_* classes registered
  LANGID userLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  std::map<PKTHREAD, LANGID> threadLanguages;
  std::map<char, std::string> drives;
  std::deque<int> answers;
  std::function<int(const MessageBoxRecord&)> messageBoxHandler;
  std::vector<MessageBoxRecord> messageBoxes;
  std::vector<ShellExecuteRecord> shellExecutes;
  std::function<INT_PTR(const ShellExecuteRecord&)> shellExecuteHandler;

  // All with `lock` held.
  Window* Find(HWND handle);
  Queue& QueueOf(PKTHREAD thread);
  void Post(Window& target, UINT message, WPARAM wParam, LPARAM lParam);
  void UpdateIdle();
  void Changed() { ++revision; }
  LANGID LanguageOf(PKTHREAD thread) const;
  Module* ModuleOf(HINSTANCE instance);
  POINT ClientOrigin(const Window& window);  // screen position of its client area
  bool TakesInput(const Window& window);
};

Desktop::Impl& DesktopOf();
PKTHREAD CurrentUiThread();

// Sends a message to a window's procedure: a dialog's through the dialog
// manager, a control's through its class.
LRESULT Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ControlProc(HWND window, WindowKind kind, UINT message, WPARAM wParam, LPARAM lParam);
// Trackbar geometry, in the control's client area.
int TrackbarTickX(const Window& trackbar, int position);
int TrackbarPositionAt(const Window& trackbar, int x);
// Makes a window; the handle or null.
HWND CreateWindowModel(Desktop::Impl& d, std::unique_ptr<Window> window);

}  // namespace sim::ui
