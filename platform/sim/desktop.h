// The simulated machine's desktop as tests and the window face see it: the
// resources a program's module carries, the windows and their controls'
// state, input as a person gives it (clicks, keys, the wheel), the answers
// message boxes get, and the records of ShellExecuteW. Programs reach none
// of this; they see the desktop through <windows.h> only.
//
// Input is posted to the window's thread like real input, so the program
// handles it in its own message loop; Settle waits until it has.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/objects.h"
#include "platform/sim/resource_script.h"

namespace sim::ui {

enum class WindowKind { Dialog, Button, Static, ComboBox, Trackbar };

// A copy of one window's state.
struct WindowState {
  HWND handle = nullptr;
  HWND parent = nullptr;
  WindowKind kind = WindowKind::Static;
  int id = 0;
  std::u16string text;
  DWORD style = 0;
  DWORD exStyle = 0;
  RECT rect{};  // in the parent's client area; screen for top-level windows
  RECT client{};  // a top-level window's client area on the screen
  bool enabled = true;
  bool visible = false;
  DWORD processId = 0;
  int check = BST_UNCHECKED;                 // buttons
  int rangeMin = 0, rangeMax = 100, pos = 0;  // trackbars
  std::vector<int> tics;                      // trackbar ticks between the ends, in order
  std::vector<std::u16string> items;          // combo boxes
  int curSel = -1;
  bool dropped = false;
  RECT droppedRect{};  // the list of a dropped combo box, in its parent's client area
};

struct MessageBoxRecord {
  std::u16string text;
  std::u16string caption;
  UINT type = 0;
  int answer = 0;
  bool scripted = false;  // answered from the script (or the window face), not by default
};

struct ShellExecuteRecord {
  std::u16string operation, file, parameters, directory;
  int show = 0;
};

class Desktop : public Service {
 public:
  explicit Desktop(Machine& machine);
  ~Desktop() override;
  static Desktop& Of(Machine& machine) { return machine.service<Desktop>(); }

  // A program's module: its resources, and the module GetModuleHandleW(NULL)
  // returns in `process` (the user process when null).
  HINSTANCE LoadModule(ResourceScript script, Process* process = nullptr);
  void SetUserLanguage(LANGID language);
  // Folders of the host standing for a drive of the machine ("C").
  void MapDrive(char letter, const std::string& hostFolder);

  // Message boxes take the queued answers in order; one with no answer left
  // goes to the handler when set (the window face), else gets its default
  // button and is recorded as unscripted.
  void QueueMessageBoxAnswer(int answer);
  void SetMessageBoxHandler(std::function<int(const MessageBoxRecord&)> handler);
  std::vector<MessageBoxRecord> messageBoxes() const;
  // ShellExecuteW launches nothing: it records the request and returns what
  // the handler says (by default 42, a success; 32 or less is an error).
  void SetShellExecuteHandler(std::function<INT_PTR(const ShellExecuteRecord&)> handler);
  std::vector<ShellExecuteRecord> shellExecutes() const;

  // Windows, top of the z-order first.
  std::vector<HWND> TopLevelWindows() const;
  std::vector<HWND> Children(HWND parent) const;
  std::optional<WindowState> State(HWND window) const;
  // The first top-level window whose text begins with `title`.
  HWND FindTopLevel(const std::u16string& title) const;
  HWND Control(HWND dialog, int id) const;
  HWND Foreground() const;

  // Input. Each returns false when the target cannot take it: gone, hidden
  // or disabled (itself or its dialog).
  bool Click(HWND control);
  // A press and release at a point of a top-level window's client area.
  bool ClickAt(HWND topLevel, POINT point);
  // Drags a trackbar's thumb to a position.
  bool DragSlider(HWND trackbar, int position);
  // Drops a combo box's list and picks an item.
  bool PickComboItem(HWND combo, int index);
  // The close box of a top-level window (WM_CLOSE).
  bool Close(HWND topLevel);
  // A key press for the focus window of a top-level window.
  bool PressKey(HWND topLevel, UINT virtualKey);
  // Wheel notches (WHEEL_DELTA each) over the focus window.
  bool Wheel(HWND topLevel, int delta);

  // Waits until every thread with windows has handled its input and waits
  // in its message loop (timers pending are fine), or until `limit` of
  // machine time passed; reports which.
  bool Settle(uint64_t limit = 10 * kSecond);
  // Waits until a top-level window whose text begins with `title` shows.
  HWND WaitForWindow(const std::u16string& title, uint64_t limit = 10 * kSecond);
  // Counts every change to a window, for redrawing.
  uint64_t revision() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  Machine& machine_;
  std::unique_ptr<Impl> impl_;
};

// Where a trackbar of `width` pixels draws the tick of `position`, from its
// left side: the channel runs between margins that leave room for the thumb.
int TrackbarTickX(int width, int rangeMin, int rangeMax, int position);

// Strings of the tests' and tools' own, for comparing window texts.
std::u16string Utf16(const std::string& utf8);
std::string Utf8(const std::u16string& text);

}  // namespace sim::ui
