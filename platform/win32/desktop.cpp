// The desktop's model-side face: module loading, state copies for tests
// and the window face, input as a person gives it, and settling.

#include "platform/win32/window_manager.h"

#include <algorithm>

#include "platform/kernel/utf_text.h"
#include "platform/sim/dispatcher.h"

namespace sim::ui {

// Keeps a reference to the machine, so the machine must outlive the desktop. The state the methods
// below read and change lives in the Impl and is guarded by its lock.
Desktop::Desktop(Machine& machine) : machine_(machine), impl_(std::make_unique<Impl>(machine)) {}

Desktop::~Desktop() = default;

HINSTANCE Desktop::LoadModule(ResourceScript script, Process* process) {
  // The Module is owned by the modules vector through a unique_ptr, so its address stays valid for
  // the desktop's life. That address is handed out as the HINSTANCE.
  std::lock_guard<std::mutex> guard(impl_->lock);
  auto module = std::make_unique<Module>();
  module->script = std::move(script);
  // A null process means the machine's user process.
  module->process = process ? process : &machine_.objects().userProcess();
  // Each load replaces the process's main module, so the most recent load for a process is the one
  // a null HINSTANCE resolves to.
  impl_->mainModules[module->process] = module.get();
  impl_->modules.push_back(std::move(module));
  return reinterpret_cast<HINSTANCE>(impl_->modules.back().get());
}

void Desktop::SetUserLanguage(LANGID language) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->userLanguage = language;
}

void Desktop::MapDrive(char letter, const std::string& hostFolder) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  // The letter is upper-cased through unsigned char, which keeps std::toupper defined for negative
  // chars. 'c' and 'C' therefore share one entry, and a later mapping replaces an earlier one.
  impl_->drives[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = hostFolder;
}

void Desktop::QueueMessageBoxAnswer(int answer) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  // Answers are appended in the order given.
  impl_->answers.push_back(answer);
}

void Desktop::SetMessageBoxHandler(std::function<int(const MessageBoxRecord&)> handler) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->messageBoxHandler = std::move(handler);
}

std::vector<MessageBoxRecord> Desktop::messageBoxes() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  // Returns a copy, so the caller can read it after the lock is released.
  return impl_->messageBoxes;
}

void Desktop::SetShellExecuteHandler(std::function<INT_PTR(const ShellExecuteRecord&)> handler) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  impl_->shellExecuteHandler = std::move(handler);
}

std::vector<ShellExecuteRecord> Desktop::shellExecutes() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->shellExecutes;
}

std::vector<HWND> Desktop::TopLevelWindows() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->zOrder;
}

std::vector<HWND> Desktop::Children(HWND parent) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  std::vector<HWND> children;
  // Only WS_CHILD windows with this exact parent are listed. Grandchildren are not.
  for (auto& [handle, w] : impl_->windows)
    if ((w->style & WS_CHILD) && w->parent == parent) children.push_back(handle);
  return children;
}

std::optional<WindowState> Desktop::State(HWND window) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  Window* w = impl_->Find(window);
  if (w == nullptr) return std::nullopt;
  WindowState s;
  s.handle = w->handle;
  s.parent = w->parent;
  s.kind = w->kind;
  s.id = w->id;
  s.text = w->text;
  s.style = w->style;
  s.exStyle = w->exStyle;
  s.rect = w->rect;
  // For a top-level window, inset is the distance from its left edge to its client area. It is
  // taken to be the same on the right and bottom. Example: rect {100,100,300,250} with origin
  // {104,126} gives inset 4 and client {104,126,296,246}.
  POINT origin = impl_->ClientOrigin(*w);
  LONG inset = origin.x - w->rect.left;
  // A child's client rectangle is its whole rectangle.
  s.client = (w->style & WS_CHILD) ? w->rect : RECT{origin.x, origin.y, w->rect.right - inset, w->rect.bottom - inset};
  s.enabled = (w->style & WS_DISABLED) == 0;
  s.visible = (w->style & WS_VISIBLE) != 0;
  s.processId = w->process->id;
  s.check = w->check;
  s.rangeMin = w->rangeMin;
  s.rangeMax = w->rangeMax;
  s.pos = w->pos;
  s.tics = w->tics;
  for (const auto& item : w->items) s.items.push_back(item.text);
  s.curSel = w->curSel;
  s.dropped = w->dropped;
  // The dropped list is at least tall enough for the closed field plus one row per item. With
  // three items, its bottom is top plus the larger of droppedHeight and kComboClosedHeight + 3 *
  // kComboItemHeight.
  s.droppedRect = {w->rect.left, w->rect.top, w->rect.right, w->rect.top + std::max(w->droppedHeight, kComboClosedHeight + kComboItemHeight * static_cast<int>(w->items.size()))};
  return s;
}

HWND Desktop::FindTopLevel(const std::u16string& title) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  // Walks the z-order front to back and relies on every entry in it being a live window.
  for (HWND handle : impl_->zOrder) {
    Window* w = impl_->Find(handle);
    // Matches by prefix. The caption only has to start with title, so an empty title matches the
    // first visible window.
    if (w->text.compare(0, title.size(), title) == 0 && (w->style & WS_VISIBLE)) return handle;
  }
  return nullptr;
}

HWND Desktop::Control(HWND dialog, int id) const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  for (auto& [handle, w] : impl_->windows)
    if ((w->style & WS_CHILD) && w->parent == dialog && w->id == id) return handle;
  return nullptr;
}

HWND Desktop::Foreground() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->foreground;
}

bool Desktop::Click(HWND control) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  Window* w = impl_->Find(control);
  if (w == nullptr || !impl_->TakesInput(*w)) return false;
  // The press lands at the control's centre, in coordinates relative to the control.
  LPARAM at = MAKELPARAM((w->rect.right - w->rect.left) / 2, (w->rect.bottom - w->rect.top) / 2);
  // A trackbar is pressed at the x of its current position, so the click does not move the thumb.
  if (w->kind == WindowKind::Trackbar) at = MAKELPARAM(TrackbarTickX(*w, w->pos), 0);
  impl_->Post(*w, WM_LBUTTONDOWN, 0, at);
  // Both messages are only posted. A true result means they were queued, not that they were
  // handled.
  impl_->Post(*w, WM_LBUTTONUP, 0, at);
  return true;
}

bool Desktop::ClickAt(HWND topLevel, POINT point) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  Window* top = impl_->Find(topLevel);
  if (top == nullptr || !impl_->TakesInput(*top)) return false;
  // A dropped list lies above its siblings; then the other controls.
  Window* hit = nullptr;
  for (auto& [handle, w] : impl_->windows) {
    // Only visible children of this top-level are hit-tested. The point is in the same coordinates
    // as their rectangles.
    if (!(w->style & WS_CHILD) || w->parent != topLevel || !(w->style & WS_VISIBLE)) continue;
    RECT r = w->rect;
    // An open combo box's hit area extends down over its dropped list.
    if (w->dropped) r.bottom = r.top + std::max(w->droppedHeight, kComboClosedHeight);
    bool inside = point.x >= r.left && point.x < r.right && point.y >= r.top && point.y < r.bottom;
    if (!inside) continue;
    if (w->dropped) {
      hit = w.get();
      break;
    }
    // A group box never replaces an earlier hit, but any later control replaces it. A press inside
    // a group box therefore reaches the control within it.
    if (hit == nullptr || (w->style & BS_TYPEMASK) != BS_GROUPBOX || w->kind != WindowKind::Button) hit = w.get();
  }
  // A press outside a dropped list closes it.
  for (auto& [handle, w] : impl_->windows)
    if (w->dropped && w.get() != hit && w->parent == topLevel)
      impl_->Post(*w, WM_KEYDOWN, VK_ESCAPE, 0);
  // A press on empty space counts as done and returns true. A hit control that does not take input
  // returns false.
  if (hit == nullptr || !impl_->TakesInput(*hit)) return hit == nullptr;
  LPARAM at = MAKELPARAM(point.x - hit->rect.left, point.y - hit->rect.top);
  impl_->Post(*hit, WM_LBUTTONDOWN, 0, at);
  impl_->Post(*hit, WM_LBUTTONUP, 0, at);
  return true;
}

bool Desktop::DragSlider(HWND trackbar, int position) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  Window* w = impl_->Find(trackbar);
  if (w == nullptr || w->kind != WindowKind::Trackbar || !impl_->TakesInput(*w)) return false;
  // The press is at the x of the wanted position, halfway down the trackbar.
  LPARAM at = MAKELPARAM(TrackbarTickX(*w, position), (w->rect.bottom - w->rect.top) / 2);
  impl_->Post(*w, WM_LBUTTONDOWN, 0, at);
  impl_->Post(*w, WM_LBUTTONUP, 0, at);
  return true;
}

bool Desktop::PickComboItem(HWND combo, int index) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  Window* w = impl_->Find(combo);
  if (w == nullptr || w->kind != WindowKind::ComboBox || !impl_->TakesInput(*w)) return false;
  // A closed combo box is first opened by a press at its corner.
  if (!w->dropped) impl_->Post(*w, WM_LBUTTONDOWN, 0, 0);
  // The press lands one pixel inside row index of the dropped list. For index 2 that is y =
  // kComboClosedHeight + 2 * kComboItemHeight + 1. The index is not checked against the item
  // count.
  impl_->Post(*w, WM_LBUTTONDOWN, 0, MAKELPARAM(1, kComboClosedHeight + index * kComboItemHeight + 1));
  return true;
}

namespace {

// The window keyboard and wheel input of a top-level window goes to.
Window* FocusOf(Desktop::Impl& d, HWND topLevel) {
  Window* top = d.Find(topLevel);
  if (top == nullptr || !d.TakesInput(*top)) return nullptr;
  Window* focus = d.Find(top->focus);
  // Falls back to the top-level window when its focus window is gone or does not take input.
  return focus != nullptr && d.TakesInput(*focus) ? focus : top;
}

}  // namespace

bool Desktop::Close(HWND topLevel) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  Window* top = impl_->Find(topLevel);
  // Only a top-level window with a system menu can be closed this way.
  if (top == nullptr || (top->style & WS_CHILD) || (top->style & WS_SYSMENU) == 0) return false;
  impl_->Post(*top, WM_CLOSE, 0, 0);
  return true;
}

bool Desktop::PressKey(HWND topLevel, UINT virtualKey) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  Window* target = FocusOf(*impl_, topLevel);
  if (target == nullptr) return false;
  // Only WM_KEYDOWN is posted. No key-up or character message follows.
  impl_->Post(*target, WM_KEYDOWN, virtualKey, 0);
  return true;
}

bool Desktop::Wheel(HWND topLevel, int delta) {
  std::lock_guard<std::mutex> guard(impl_->lock);
  Window* target = FocusOf(*impl_, topLevel);
  if (target == nullptr) return false;
  // The delta travels in the high word of wParam, cut to 16 bits through short. For example, -120
  // becomes 0xFF88.
  impl_->Post(*target, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(static_cast<short>(delta))), 0);
  return true;
}

bool Desktop::Settle(uint64_t limit) {
  LARGE_INTEGER timeout;
  // A negative time asks the dispatcher for a relative timeout of limit.
  timeout.QuadPart = -static_cast<LONGLONG>(limit);
  PVOID objects[] = {&impl_->idle};
  // True only when the idle object is signalled before the timeout. This method does not take the
  // desktop lock.
  return machine_.dispatcher().Wait(CurrentThreadForWait(), 1, objects, WaitAny, &timeout) == STATUS_WAIT_0;
}

HWND Desktop::WaitForWindow(const std::u16string& title, uint64_t limit) {
  HWND found = nullptr;
  // The predicate stores each lookup in found, so the handle is available once RunUntil stops.
  machine_.RunUntil([&] { return (found = FindTopLevel(title)) != nullptr; }, limit, kMillisecond);
  // Settling gets a fresh limit, so the whole call can take about twice limit. The result of
  // settling is not reported.
  if (found != nullptr) Settle(limit);
  return found;
}

uint64_t Desktop::revision() const {
  std::lock_guard<std::mutex> guard(impl_->lock);
  return impl_->revision;
}

std::u16string Utf16(const std::string& utf8) {
  std::u16string out;
  size_t bad = 0;
  // The count of bad sequences is discarded.
  DecodeUtf8Strict(utf8, &out, &bad);
  return out;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate that has a following unit is combined with it. Example: D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the last branch writes as four bytes. A high
    // surrogate at the end of the text is written as three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace sim::ui
