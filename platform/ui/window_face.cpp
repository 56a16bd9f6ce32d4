// The desktop's X face with FLTK: one FLTK window per visible dialog, kept
// in step with the desktop's revision; drawing reads copies of the
// controls' state, input goes back through the desktop's input calls.
// Everything FLTK runs on the face's own thread.

#include "platform/sim/window_face.h"

#include <commctrl.h>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_ask.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace sim::ui {
namespace {

constexpr int kFontSize = 11;  // MS Shell Dlg 8 on a 96 dpi screen
// RGB triples for Colour, Fill and Frame; text of a disabled control is drawn in kGreyText instead
// of kText.
constexpr uint8_t kFace[3] = {225, 225, 225};
constexpr uint8_t kWhite[3] = {255, 255, 255};
constexpr uint8_t kText[3] = {0, 0, 0};
constexpr uint8_t kGreyText[3] = {160, 160, 160};
constexpr uint8_t kAccent[3] = {0, 120, 215};
constexpr uint8_t kGroupLine[3] = {200, 200, 200};

void Colour(const uint8_t c[3]) { fl_color(c[0], c[1], c[2]); }

void Fill(const uint8_t c[3], int x, int y, int w, int h) {
  Colour(c);
  fl_rectf(x, y, w, h);
}

void Frame(const uint8_t c[3], int x, int y, int w, int h) {
  Colour(c);
  fl_rect(x, y, w, h);
}

// Window texts mark a mnemonic with '&'; "&&" is an ampersand.
std::string Label(const std::u16string& text) {
  std::u16string shown;
  for (size_t i = 0; i < text.size(); ++i) {
    // An '&' with a character after it is dropped and that character kept, so "&Save" shows "Save"
    // and "A&&B" shows "A&B"; a trailing '&' is kept as it is.
    if (text[i] == u'&' && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return Utf8(shown);
}

// Every piece of control text goes through here, so the enabled state, the font and the mnemonic
// stripping are applied in one place.
void Text(const WindowState& s, const std::u16string& text, int x, int y, int w, int h, Fl_Align align) {
  Colour(s.enabled ? kText : kGreyText);
  fl_font(FL_HELVETICA, kFontSize);
  fl_draw(Label(text).c_str(), x, y, w, h, align, nullptr, 0);
}

void DrawButton(const WindowState& s, int x, int y, int w, int h) {
  DWORD type = s.style & BS_TYPEMASK;
  if (type == BS_GROUPBOX) {
    // The frame starts half a font height lower so the caption sits across its top line; the
    // caption's background fill, 4 pixels wider than the text, hides the line behind it.
    Frame(kGroupLine, x, y + kFontSize / 2, w, h - kFontSize / 2);
    fl_font(FL_HELVETICA, kFontSize);
    int width = static_cast<int>(fl_width(Label(s.text).c_str())) + 4;
    Fill(FaceColours::kBackground, x + 6, y, width, kFontSize + 1);
    Text(s, s.text, x + 8, y, width, kFontSize + 1, FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    return;
  }
  if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE) {
    // The 13-pixel box is centred vertically: for h = 20 it starts 3 pixels below y. Only
    // BST_CHECKED draws the tick, so an indeterminate check draws an empty box.
    int top = y + (h - 13) / 2;
    Fill(kWhite, x, top, 13, 13);
    Frame(FaceColours::kOutline, x, top, 13, 13);
    if (s.check == BST_CHECKED) {
      Colour(s.enabled ? kText : kGreyText);
      fl_line(x + 3, top + 6, x + 5, top + 9, x + 10, top + 3);
    }
    Text(s, s.text, x + 17, y, w - 17, h, FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
    return;
  }
  // Any other button type is drawn as a push button; BS_DEFPUSHBUTTON adds an inner accent frame.
  Fill(kFace, x, y, w, h);
  Frame(FaceColours::kOutline, x, y, w, h);
  if (type == BS_DEFPUSHBUTTON) Frame(kAccent, x + 1, y + 1, w - 2, h - 2);
  Text(s, s.text, x, y, w, h, FL_ALIGN_CENTER | FL_ALIGN_INSIDE);
}

void DrawTrackbar(const WindowState& s, int x, int y, int w, int h) {
  int middle = y + h / 2;
  Fill(kWhite, x + 8, middle - 2, w - 16, 4);
  Frame(FaceColours::kOutline, x + 8, middle - 2, w - 16, 4);
  Colour(kText);
  // The range ends are added to the custom tics so both ends always get a mark; any tic outside
  // the range is skipped.
  std::vector<int> ticks = s.tics;
  ticks.push_back(s.rangeMin);
  ticks.push_back(s.rangeMax);
  if ((s.style & TBS_NOTICKS) == 0)
    for (int t : ticks) {
      if (t < s.rangeMin || t > s.rangeMax) continue;
      int tx = x + TrackbarTickX(w, s.rangeMin, s.rangeMax, t);
      fl_line(tx, y + h - 5, tx, y + h - 2);
      if (s.style & TBS_BOTH) fl_line(tx, y + 1, tx, y + 4);
    }
  // The thumb is 11 pixels wide and centred on the position's x, from thumb - 5 to thumb + 5, with
  // 5 pixels kept clear above and below.
  int thumb = x + TrackbarTickX(w, s.rangeMin, s.rangeMax, s.pos);
  Fill(s.enabled ? kAccent : kGreyText, thumb - 5, y + 5, 11, h - 10);
}

void DrawCombo(const WindowState& s, int x, int y, int w, int h) {
  Fill(s.enabled ? kWhite : kFace, x, y, w, h);
  Frame(FaceColours::kOutline, x, y, w, h);
  // A selection of -1 or past the end of the items shows empty text.
  std::u16string shown = s.curSel >= 0 && s.curSel < static_cast<int>(s.items.size()) ? s.items[s.curSel] : u"";
  Text(s, shown, x + 3, y, w - 20, h, FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  Colour(s.enabled ? kText : kGreyText);
  fl_polygon(x + w - 13, y + h / 2 - 2, x + w - 5, y + h / 2 - 2, x + w - 9, y + h / 2 + 2);
  if (!s.dropped) return;
  // The open list runs from the field's bottom edge down to droppedRect.bottom, in 16-pixel rows.
  int top = y + h, bottom = s.droppedRect.bottom;
  Fill(kWhite, x, top, w, bottom - top);
  Frame(FaceColours::kOutline, x, top, w, bottom - top);
  // Only rows that fit completely are drawn: with top 100 and bottom 150, rows start at 100, 116
  // and 132, and a fourth would end at 164, so it is left out.
  for (size_t i = 0; i < s.items.size() && top + 16 * static_cast<int>(i + 1) <= bottom; ++i) {
    int row = top + 16 * static_cast<int>(i);
    if (static_cast<int>(i) == s.curSel) Fill(kAccent, x + 1, row, w - 2, 16);
    Colour(static_cast<int>(i) == s.curSel ? kWhite : kText);
    fl_font(FL_HELVETICA, kFontSize);
    fl_draw(Label(s.items[i]).c_str(), x + 3, row, w - 6, 16, FL_ALIGN_LEFT | FL_ALIGN_INSIDE, nullptr, 0);
  }
}

// Draws a dialog's client area with its origin at (0, 0) of the current
// drawable.
void DrawDialog(Desktop& desktop, HWND dialog, int width, int height) {
  Fill(FaceColours::kBackground, 0, 0, width, height);
  // Open combo boxes are copied and drawn after the loop, so no sibling drawn later can paint over
  // their list.
  std::vector<WindowState> dropped;
  for (HWND child : desktop.Children(dialog)) {
    std::optional<WindowState> s = desktop.State(child);
    // A child whose state can't be read is skipped, as is a hidden one.
    if (!s || !s->visible) continue;
    int x = s->rect.left, y = s->rect.top, w = s->rect.right - s->rect.left, h = s->rect.bottom - s->rect.top;
    switch (s->kind) {
      case WindowKind::Static: {
        DWORD align = s->style & SS_TYPEMASK;
        // Only SS_CENTER and SS_RIGHT change the alignment; every other static type is drawn
        // left-aligned, top-aligned and wrapped.
        Fl_Align where = align == SS_CENTER ? FL_ALIGN_CENTER : align == SS_RIGHT ? FL_ALIGN_RIGHT : FL_ALIGN_LEFT;
        Text(*s, s->text, x, y, w, h, where | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
        break;
      }
      case WindowKind::Button: DrawButton(*s, x, y, w, h); break;
      case WindowKind::Trackbar: DrawTrackbar(*s, x, y, w, h); break;
      case WindowKind::ComboBox:
        if (s->dropped) dropped.push_back(*s);
        else DrawCombo(*s, x, y, w, h);
        break;
      // A nested dialog draws nothing of its own here.
      case WindowKind::Dialog: break;
    }
  }
  for (const WindowState& s : dropped)  // lists lie above their siblings
    DrawCombo(s, s.rect.left, s.rect.top, s.rect.right - s.rect.left, s.rect.bottom - s.rect.top);
}

// Returns 0 for any key without a mapping, and handle() then leaves the event unclaimed so FLTK
// can deal with it.
UINT VirtualKey(int key) {
  switch (key) {
    case FL_Enter:
    case FL_KP_Enter: return VK_RETURN;
    case FL_Escape: return VK_ESCAPE;
    case FL_Tab: return VK_TAB;
    case ' ': return VK_SPACE;
    case FL_Left: return VK_LEFT;
    case FL_Right: return VK_RIGHT;
    case FL_Up: return VK_UP;
    case FL_Down: return VK_DOWN;
    case FL_Home: return VK_HOME;
    case FL_End: return VK_END;
    case FL_Page_Up: return VK_PRIOR;
    case FL_Page_Down: return VK_NEXT;
    default: return 0;
  }
}

class DialogWindow : public Fl_Window {
 public:
  DialogWindow(Desktop& desktop, HWND dialog, int w, int h)
      : Fl_Window(w, h), desktop_(desktop), dialog_(dialog) {
    // The FLTK window isn't hidden here. It goes away only when Sync no longer finds the dialog
    // visible.
    callback([](Fl_Widget* self, void*) {
      auto* window = static_cast<DialogWindow*>(self);
      window->desktop_.Close(window->dialog_);  // the program decides
    });
  }
  void draw() override { DrawDialog(desktop_, dialog_, w(), h()); }
  int handle(int event) override {
    switch (event) {
      case FL_PUSH:
        // Event coordinates are relative to the window, which is the dialog's client area, the
        // same origin DrawDialog uses.
        desktop_.ClickAt(dialog_, POINT{Fl::event_x(), Fl::event_y()});
        return 1;
      case FL_KEYBOARD:
        if (UINT vk = VirtualKey(Fl::event_key())) {
          desktop_.PressKey(dialog_, vk);
          return 1;
        }
        return 0;
      case FL_MOUSEWHEEL:
        // FLTK reports wheel-down as a positive dy, and the desktop expects the opposite sign: one
        // notch down sends -WHEEL_DELTA.
        desktop_.Wheel(dialog_, -Fl::event_dy() * WHEEL_DELTA);
        return 1;
      // Returning 1 for the focus events makes FLTK give this window the keyboard, which
      // FL_KEYBOARD needs.
      case FL_FOCUS:
      case FL_UNFOCUS:
        return 1;
    }
    return Fl_Window::handle(event);
  }

 private:
  Desktop& desktop_;
  HWND dialog_;
};

}  // namespace

// Holds the state shared between callers' threads and the face thread. requests and shown are only
// touched under lock, while windows and revision belong to the face thread.
struct WindowFace::Impl {
  explicit Impl(Desktop& d) : desktop(d) {}

  Desktop& desktop;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::mutex lock;  // guards requests and shown
  std::deque<std::function<void()>> requests;
  std::map<HWND, bool> shown;
  std::map<HWND, std::unique_ptr<DialogWindow>> windows;  // face thread only
  // Starts at all ones, so the first Sync sees a different revision and builds the windows.
  uint64_t revision = ~uint64_t{0};

  // Runs `work` on the face's thread and waits for it.
  template <typename Result>
  Result OnFaceThread(std::function<Result()> work, Result ifStopped) {
    // The packaged_task can't be copied, and std::function needs a copyable callable, so the queue
    // holds a lambda that shares ownership of the task.
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    std::future<Result> done = task->get_future();
    {
      std::lock_guard<std::mutex> guard(lock);
      // The destructor sets stop under the same lock. A request is therefore either queued before
      // stop, and run by Main's final RunRequests, or it is refused here with ifStopped.
      if (stop) return ifStopped;
      requests.push_back([task] { (*task)(); });
    }
    Fl::awake();
    return done.get();
  }

  // Each pass runs queued requests before syncing, so a request sees the windows as the previous
  // pass left them. Fl::awake from another thread cuts the 20 ms wait short.
  void Main() {
    fl_open_display();
    while (!stop) {
      RunRequests();
      Sync();
      Fl::wait(0.02);
    }
    // Windows are destroyed before the last requests run, so a Screenshot queued before the stop
    // finds no window and returns false.
    windows.clear();
    RunRequests();  // nothing waits forever for a face that stopped
  }

  void RunRequests() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (requests.empty()) return;
        next = std::move(requests.front());
        requests.pop_front();
      }
      next();
    }
  }

  // Does nothing unless the desktop's revision has moved. It then reconciles windows with the
  // visible top-level dialogs and publishes their handles in shown for WaitShown.
  void Sync() {
    uint64_t now = desktop.revision();
    if (now == revision) return;
    revision = now;
    std::map<HWND, bool> visible;
    for (HWND top : desktop.TopLevelWindows()) {
      std::optional<WindowState> s = desktop.State(top);
      if (!s || s->kind != WindowKind::Dialog || !s->visible) continue;
      visible[top] = true;
      // The FLTK window is sized to the dialog's client rectangle, so DrawDialog's origin is the
      // client's top-left.
      int w = s->client.right - s->client.left, h = s->client.bottom - s->client.top;
      auto& window = windows[top];
      // The position is set only when the window is created; after that, only the title, size,
      // visibility and contents follow the desktop.
      if (!window) {
        window = std::make_unique<DialogWindow>(desktop, top, w, h);
        window->position(s->client.left, s->client.top);
      }
      window->copy_label(Label(s->text).c_str());
      if (window->w() != w || window->h() != h) window->size(w, h);
      if (!window->shown()) window->show();
      window->redraw();
    }
    // Erasing the unique_ptr destroys the FLTK window of any dialog that is no longer a visible
    // dialog.
    for (auto it = windows.begin(); it != windows.end();) {
      if (visible.count(it->first)) ++it;
      else it = windows.erase(it);
    }
    // shown is replaced as a whole, so WaitShown sees either the old set or the new one, never a
    // half-built set.
    std::lock_guard<std::mutex> guard(lock);
    shown = visible;
  }

  // Shows a message box with FLTK's fl_choice on the face thread and maps the chosen button
  // through the row picked by the MB type. For example, MB_YESNOCANCEL with the second button
  // chosen gives IDNO.
  int Ask(const MessageBoxRecord& record) {
    static const char* const kLabels[][3] = {
        {"OK", nullptr, nullptr},         {"OK", "Cancel", nullptr},     {"Abort", "Retry", "Ignore"},
        {"Yes", "No", "Cancel"},          {"Yes", "No", nullptr},        {"Retry", "Cancel", nullptr},
        {"Cancel", "Try Again", "Continue"}};
    static const int kAnswers[][3] = {{IDOK}, {IDOK, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
                                      {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO}, {IDRETRY, IDCANCEL},
                                      {IDCANCEL, IDTRYAGAIN, IDCONTINUE}};
    UINT kind = record.type & MB_TYPEMASK;
    // A type beyond the seven rows returns 0 without showing anything.
    if (kind >= std::size(kLabels)) return 0;
    return OnFaceThread<int>(
        [&] {
          fl_message_title(Label(record.caption).c_str());
          int index = fl_choice("%s", kLabels[kind][0], kLabels[kind][1], kLabels[kind][2], Label(record.text).c_str());
          // Any index outside 0..2 falls back to the first button's answer.
          return kAnswers[kind][index < 0 || index > 2 ? 0 : index];
        },
        0);
  }
};

// The thread is started before the message box handler is installed, so Ask always has a face
// thread to queue work on.
WindowFace::WindowFace(Desktop& desktop) : impl_(std::make_unique<Impl>(desktop)) {
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl] { impl->Main(); });
  desktop.SetMessageBoxHandler([impl](const MessageBoxRecord& record) { return impl->Ask(record); });
}

// Removes the handler first so no new Ask starts. It then sets stop under the lock and wakes
// Fl::wait, so Main leaves its loop and runs any waiting requests before the join.
WindowFace::~WindowFace() {
  impl_->desktop.SetMessageBoxHandler(nullptr);
  {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->stop = true;
  }
  Fl::awake();
  impl_->thread.join();
}

// Checks both that DISPLAY is set and non-empty and that an X connection can actually be opened,
// then closes the probe at once.
bool WindowFace::DisplayAvailable() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == 0) return false;
  Display* probe = XOpenDisplay(display);
  if (probe == nullptr) return false;
  XCloseDisplay(probe);
  return true;
}

// Polls the published shown set every 10 ms until the dialog appears or the limit passes. The set
// changes only when the face thread runs Sync.
bool WindowFace::WaitShown(HWND topLevel, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> guard(impl_->lock);
      if (impl_->shown.count(topLevel)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Syncs first on the face thread so the window matches the desktop's latest state, then renders
// the dialog off screen and writes the pixels as a PNG from the calling thread.
bool WindowFace::Screenshot(HWND topLevel, const std::string& path) {
  RgbImage image;
  bool drawn = impl_->OnFaceThread<bool>(
      [&] {
        impl_->Sync();
        auto it = impl_->windows.find(topLevel);
        if (it == impl_->windows.end()) return false;
        DialogWindow& window = *it->second;
        image.width = window.w();
        image.height = window.h();
        // Drawn off screen by the window's own code, so nothing covering
        // the window on the display can spoil the picture.
        window.make_current();
        // The offscreen is created while the window is current, and fl_read_image reads from it
        // while it is the current drawable.
        Fl_Offscreen offscreen = fl_create_offscreen(image.width, image.height);
        fl_begin_offscreen(offscreen);
        DrawDialog(impl_->desktop, topLevel, image.width, image.height);
        // Three bytes per pixel: a 200 × 100 dialog gives 60000 bytes, the layout WritePng
        // expects.
        image.pixels.resize(static_cast<size_t>(image.width) * image.height * 3);
        fl_read_image(image.pixels.data(), 0, 0, image.width, image.height);
        fl_end_offscreen();
        fl_delete_offscreen(offscreen);
        return true;
      },
      false);
  // Returns false if the dialog has no window on the face, if the face has stopped, or if the PNG
  // can't be written.
  return drawn && WritePng(path, image);
}

}  // namespace sim::ui
