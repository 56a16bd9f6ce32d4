// The control classes: static text, buttons (push, check box, group box),
// trackbars and combo boxes. Each keeps its state in the window; the
// notifications go to the parent after the desktop lock is dropped.

#include "platform/win32/win32_calls.h"
#include "platform/win32/window_manager.h"

#include <commctrl.h>

#include <algorithm>

namespace sim::ui {

// Spreads the range over the pixels from kTrackbarMargin to width - kTrackbarMargin - 1,
// truncating. With a margin of 10 and width 100, first is 10 and last is 89. Then range 0..10 at
// position 5 gives 10 + 5*79/10 = 49. An empty or inverted range returns the left end.
int TrackbarTickX(int width, int rangeMin, int rangeMax, int position) {
  int first = kTrackbarMargin, last = width - kTrackbarMargin - 1;
  int span = rangeMax - rangeMin;
  if (span <= 0) return first;
  return first + (position - rangeMin) * (last - first) / span;
}

int TrackbarTickX(const Window& trackbar, int position) {
  return TrackbarTickX(trackbar.rect.right - trackbar.rect.left, trackbar.rangeMin, trackbar.rangeMax, position);
}

// The inverse of TrackbarTickX, rounded to the nearest position by adding half the pixel span
// before dividing. With the same numbers, x 49 gives (39*10 + 39)/79 = 5. Clicks beyond either end
// clamp to the range.
int TrackbarPositionAt(const Window& trackbar, int x) {
  int width = trackbar.rect.right - trackbar.rect.left;
  int first = kTrackbarMargin, last = width - kTrackbarMargin - 1;
  int span = trackbar.rangeMax - trackbar.rangeMin;
  if (span <= 0 || last <= first) return trackbar.rangeMin;
  int position = trackbar.rangeMin + ((x - first) * span + (last - first) / 2) / (last - first);
  return std::clamp(position, trackbar.rangeMin, trackbar.rangeMax);
}

namespace {

struct Notification {
  HWND parent = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// Notifications collected under the lock and sent after it, in order.
class Outbox {
 public:
  // wParam packs the control id and the notification code, and lParam carries the control's
  // handle.
  void Command(const Window& w, WORD code) {
    items_.push_back({w.parent, WM_COMMAND, MAKEWPARAM(w.id, code), reinterpret_cast<LPARAM>(w.handle)});
  }
  void Scroll(const Window& w, WORD code, int position) {
    // Only the thumb codes carry the position in the high word. Every other code sends 0 there.
    bool thumb = code == TB_THUMBTRACK || code == TB_THUMBPOSITION;
    UINT message = (w.style & TBS_VERT) ? WM_VSCROLL : WM_HSCROLL;
    items_.push_back({w.parent, message, MAKEWPARAM(code, thumb ? position : 0), reinterpret_cast<LPARAM>(w.handle)});
  }
  // Runs after ControlProc releases the desktop lock, in the order the notifications were queued.
  void Send() {
    for (const Notification& n : items_) Deliver(n.parent, n.message, n.wParam, n.lParam);
  }

 private:
  std::vector<Notification> items_;
};

// Copies at most capacity - 1 characters and always terminates the result. Returns the count
// copied, or 0 for a null buffer or zero capacity. For example, "Hello" with capacity 4 yields
// "Hel" and returns 3.
LRESULT CopyText(const std::u16string& text, WPARAM capacity, LPARAM buffer) {
  auto* out = reinterpret_cast<LPWSTR>(buffer);
  if (out == nullptr || capacity == 0) return 0;
  size_t count = std::min<size_t>(text.size(), capacity - 1);
  std::copy_n(text.begin(), count, out);
  out[count] = 0;
  return static_cast<LRESULT>(count);
}

// A null pointer reads as empty text.
std::u16string TextOf(LPARAM text) {
  auto* in = reinterpret_cast<LPCWSTR>(text);
  return in == nullptr ? std::u16string() : std::u16string(in);
}

LRESULT ButtonMessage(Desktop::Impl& d, Window& w, UINT message, WPARAM wParam, Outbox& out) {
  DWORD type = w.style & BS_TYPEMASK;
  bool checkable = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE ||
                   type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
  // Group boxes ignore clicks and send no notification. An auto check box toggles, an auto 3-state
  // button cycles 0→1→2→0, and an auto radio button sets only its own check. Plain check boxes and
  // radio buttons keep their state and just notify.
  auto click = [&] {
    if (type == BS_GROUPBOX) return;
    if (type == BS_AUTOCHECKBOX) w.check = w.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
    if (type == BS_AUTO3STATE) w.check = (w.check + 1) % 3;
    if (type == BS_AUTORADIOBUTTON) w.check = BST_CHECKED;
    d.Changed();
    out.Command(w, BN_CLICKED);
  };
  switch (message) {
    case WM_LBUTTONDOWN:
      w.pressed = true;
      return 0;
    case WM_LBUTTONUP:
      // A release clicks only if the press started on this button.
      if (w.pressed) click();
      w.pressed = false;
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_SPACE) click();
      return 0;
    case BM_CLICK:
      click();
      return 0;
    case BM_GETCHECK:
      return checkable ? w.check : BST_UNCHECKED;
    case BM_SETCHECK:
      // The check value is stored exactly as given, and only for checkable types.
      if (checkable) w.check = static_cast<int>(wParam);
      d.Changed();
      return 0;
    case BM_SETSTYLE:
      // Replaces the low 16 bits of the style and keeps the upper bits.
      w.style = (w.style & ~0xFFFFu) | LOWORD(wParam);
      d.Changed();
      return 0;
  }
  return 0;
}

LRESULT TrackbarMessage(Desktop::Impl& d, Window& w, UINT message, WPARAM wParam, LPARAM lParam, Outbox& out) {
  auto moveTo = [&](int position, WORD code) {
    // The parent is notified with the clamped position.
    w.pos = std::clamp(position, w.rangeMin, w.rangeMax);
    d.Changed();
    out.Scroll(w, code, w.pos);
  };
  // Automatic ticks follow the range at their frequency.
  auto autoTicks = [&] {
    if ((w.style & TBS_AUTOTICKS) == 0) return;
    w.tics.clear();
    // Fills the ticks between the ends, both ends excluded. For example, range 0..10 with
    // frequency 3 gives 3, 6 and 9.
    for (int p = w.rangeMin + w.ticFrequency; p < w.rangeMax; p += w.ticFrequency) w.tics.push_back(p);
  };
  auto clampPos = [&] {
    w.pos = std::clamp(w.pos, w.rangeMin, w.rangeMax);
    autoTicks();
  };
  switch (message) {
    case TBM_GETPOS: return w.pos;
    case TBM_GETRANGEMIN: return w.rangeMin;
    case TBM_GETRANGEMAX: return w.rangeMax;
    case TBM_SETPOS:
      // Setting the position programmatically sends no notification.
      w.pos = std::clamp(static_cast<int>(lParam), w.rangeMin, w.rangeMax);
      d.Changed();
      return 0;
    case TBM_SETRANGE:
      // Each half of lParam is read as a signed 16-bit value. For example, 0x0064FFF6 gives min
      // -10 and max 100.
      w.rangeMin = static_cast<short>(LOWORD(lParam));
      w.rangeMax = static_cast<short>(HIWORD(lParam));
      clampPos();
      d.Changed();
      return 0;
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
      (message == TBM_SETRANGEMIN ? w.rangeMin : w.rangeMax) = static_cast<int>(lParam);
      clampPos();
      d.Changed();
      return 0;
    case TBM_CLEARTICS:
      w.tics.clear();
      d.Changed();
      return 0;
    case TBM_SETTIC: {
      int position = static_cast<int>(lParam);
      // Out-of-range positions return FALSE. A duplicate returns TRUE with no change. The sorted
      // insert keeps tics ascending.
      if (position < w.rangeMin || position > w.rangeMax) return FALSE;
      if (std::find(w.tics.begin(), w.tics.end(), position) == w.tics.end()) {
        w.tics.insert(std::upper_bound(w.tics.begin(), w.tics.end(), position), position);
        d.Changed();
      }
      return TRUE;
    }
    case TBM_SETTICFREQ:
      if (static_cast<int>(wParam) > 0) w.ticFrequency = static_cast<int>(wParam);
      autoTicks();
      d.Changed();
      return 0;
    case TBM_GETNUMTICS:
      // The count adds the two end ticks to the stored ones.
      return (w.style & TBS_NOTICKS) ? 0 : static_cast<LRESULT>(w.tics.size() + 2);
    case TBM_GETTIC:
    case TBM_GETTICPOS: {
      // Only the ticks between the two ends the trackbar draws itself.
      std::vector<int> inner;
      for (int t : w.tics)
        if (t > w.rangeMin && t < w.rangeMax) inner.push_back(t);
      // The index counts only inner ticks. Any index past them returns -1.
      if (wParam >= inner.size()) return -1;
      return message == TBM_GETTIC ? inner[wParam] : TrackbarTickX(w, inner[wParam]);
    }
    case TBM_SETLINESIZE:
    case TBM_SETPAGESIZE: {
      int& size = message == TBM_SETLINESIZE ? w.lineSize : w.pageSize;
      int previous = size;
      size = static_cast<int>(lParam);
      // Returns the size that was replaced.
      return previous;
    }
    case TBM_GETLINESIZE: return w.lineSize;
    case TBM_GETPAGESIZE: return w.pageSize;
    case TBM_GETCHANNELRECT:
    case TBM_GETTHUMBRECT: {
      auto* rect = reinterpret_cast<LPRECT>(lParam);
      if (rect == nullptr) return 0;
      int height = w.rect.bottom - w.rect.top;
      int x = TrackbarTickX(w, w.pos);
      // The channel is a 4-pixel band centred vertically. The thumb is centred on the current
      // position's x and spans kTrackbarThumbWidth + 1 pixels.
      if (message == TBM_GETCHANNELRECT)
        *rect = {kTrackbarMargin, height / 2 - 2, w.rect.right - w.rect.left - kTrackbarMargin, height / 2 + 2};
      else
        *rect = {x - kTrackbarThumbWidth / 2, 2, x + kTrackbarThumbWidth / 2 + 1, height - 2};
      return 0;
    }
    case WM_LBUTTONDOWN:
      // A press anywhere on the channel takes the thumb there, as a drag would.
      w.pressed = true;
      // The low word of lParam is read as a signed x, so presses left of the window clamp to
      // rangeMin.
      moveTo(TrackbarPositionAt(w, static_cast<short>(LOWORD(lParam))), TB_THUMBTRACK);
      return 0;
    case WM_LBUTTONUP:
      if (!w.pressed) return 0;
      w.pressed = false;
      // On release the final position goes first, then TB_ENDTRACK.
      out.Scroll(w, TB_THUMBPOSITION, w.pos);
      out.Scroll(w, TB_ENDTRACK, w.pos);
      return 0;
    case WM_MOUSEWHEEL: {
      // Deltas smaller than one WHEEL_DELTA truncate to 0 and are ignored. Forward notches move
      // toward rangeMin. For example, a delta of 240 at position 50 with line size 1 gives 48 and
      // TB_LINEUP.
      int notches = GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA;
      if (notches == 0) return 0;
      moveTo(w.pos - notches * w.lineSize, notches > 0 ? TB_LINEUP : TB_LINEDOWN);
      out.Scroll(w, TB_ENDTRACK, w.pos);
      return 0;
    }
    case WM_KEYDOWN: {
      struct Key {
        UINT vk;
        WORD code;
      };
      static const Key kKeys[] = {{VK_LEFT, TB_LINEUP},  {VK_UP, TB_LINEUP},     {VK_RIGHT, TB_LINEDOWN},
                                  {VK_DOWN, TB_LINEDOWN}, {VK_PRIOR, TB_PAGEUP}, {VK_NEXT, TB_PAGEDOWN},
                                  {VK_HOME, TB_TOP},     {VK_END, TB_BOTTOM}};
      for (const Key& key : kKeys) {
        if (key.vk != wParam) continue;
        // Left and Up subtract the line size, Right and Down add it, Page Up and Page Down use the
        // page size, and Home and End go to the ends. Each key is followed by TB_ENDTRACK.
        int target = key.code == TB_LINEUP     ? w.pos - w.lineSize
                     : key.code == TB_LINEDOWN ? w.pos + w.lineSize
                     : key.code == TB_PAGEUP   ? w.pos - w.pageSize
                     : key.code == TB_PAGEDOWN ? w.pos + w.pageSize
                     : key.code == TB_TOP      ? w.rangeMin
                                               : w.rangeMax;
        moveTo(target, key.code);
        out.Scroll(w, TB_ENDTRACK, w.pos);
      }
      return 0;
    }
  }
  return 0;
}

LRESULT ComboMessage(Desktop::Impl& d, Window& w, UINT message, WPARAM wParam, LPARAM lParam, Outbox& out) {
  auto valid = [&](WPARAM index) { return index < w.items.size(); };
  auto drop = [&](bool down) {
    if (w.dropped == down) return;
    w.dropped = down;
    d.Changed();
    out.Command(w, down ? CBN_DROPDOWN : CBN_CLOSEUP);
  };
  // The desktop is marked changed for every message, reads included.
  d.Changed();
  switch (message) {
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      Window::Item item{TextOf(lParam), 0};
      size_t at = w.items.size();
      // A negative index appends. An index equal to the count also appends. An index above the
      // count returns CB_ERR.
      if (message == CB_INSERTSTRING && static_cast<int>(wParam) >= 0) {
        if (wParam > w.items.size()) return CB_ERR;
        at = wParam;
      } else if (message == CB_ADDSTRING && (w.style & CBS_SORT)) {
        // A sorted add goes after any equal texts and compares UTF-16 code units.
        at = static_cast<size_t>(std::upper_bound(w.items.begin(), w.items.end(), item,
                                                  [](const auto& a, const auto& b) { return a.text < b.text; }) -
                                 w.items.begin());
      }
      w.items.insert(w.items.begin() + static_cast<std::ptrdiff_t>(at), item);
      // Shifts the selection so it stays on the same item.
      if (w.curSel >= static_cast<int>(at)) ++w.curSel;
      return static_cast<LRESULT>(at);
    }
    case CB_DELETESTRING:
      if (!valid(wParam)) return CB_ERR;
      w.items.erase(w.items.begin() + static_cast<std::ptrdiff_t>(wParam));
      // Deleting the selected item clears the selection. The return value is the count of items
      // left.
      if (w.curSel == static_cast<int>(wParam)) w.curSel = -1;
      else if (w.curSel > static_cast<int>(wParam)) --w.curSel;
      return static_cast<LRESULT>(w.items.size());
    case CB_RESETCONTENT:
      w.items.clear();
      w.curSel = -1;
      return CB_OKAY;
    case CB_GETCOUNT: return static_cast<LRESULT>(w.items.size());
    case CB_GETCURSEL: return w.curSel;
    case CB_SETCURSEL:
      // An index out of range clears the selection and reports CB_ERR.
      if (!valid(wParam)) {
        w.curSel = -1;
        return CB_ERR;
      }
      w.curSel = static_cast<int>(wParam);
      return w.curSel;
    case CB_GETLBTEXT:
      if (!valid(wParam)) return CB_ERR;
      // The capacity passed is the text's length plus one, so the caller's buffer must hold the
      // whole text and its terminator.
      return CopyText(w.items[wParam].text, w.items[wParam].text.size() + 1, lParam);
    case CB_GETLBTEXTLEN:
      return valid(wParam) ? static_cast<LRESULT>(w.items[wParam].text.size()) : CB_ERR;
    case CB_GETITEMDATA:
      return valid(wParam) ? w.items[wParam].data : CB_ERR;
    case CB_SETITEMDATA:
      if (!valid(wParam)) return CB_ERR;
      w.items[wParam].data = lParam;
      return CB_OKAY;
    case CB_FINDSTRINGEXACT: {
      std::u16string wanted = TextOf(lParam);
      // The search starts after wParam and wraps around. A negative wParam starts at item 0. With
      // 3 items and wParam 1 it checks 2, 0, 1. An empty list skips the loop and returns CB_ERR.
      size_t start = static_cast<int>(wParam) < 0 ? 0 : wParam + 1;
      for (size_t n = 0; n < w.items.size(); ++n) {
        size_t i = (start + n) % w.items.size();
        if (w.items[i].text == wanted) return static_cast<LRESULT>(i);
      }
      return CB_ERR;
    }
    case CB_SHOWDROPDOWN:
      drop(wParam != 0);
      return TRUE;
    case CB_GETDROPPEDSTATE: return w.dropped ? TRUE : FALSE;
    case WM_LBUTTONDOWN: {
      // Closed: drops the list. Dropped: a press on an item picks it, any
      // other press closes the list unchanged.
      if (!w.dropped) {
        drop(true);
        return 0;
      }
      // Item rows of kComboItemHeight start below the closed box, so presses inside the box itself
      // give a negative y.
      int y = static_cast<short>(HIWORD(lParam)) - kComboClosedHeight;
      int index = y >= 0 ? y / kComboItemHeight : -1;
      if (index >= 0 && valid(static_cast<WPARAM>(index))) {
        w.curSel = index;
        // CBN_SELCHANGE is sent even when the item picked is already selected.
        out.Command(w, CBN_SELCHANGE);
        out.Command(w, CBN_SELENDOK);
      } else {
        out.Command(w, CBN_SELENDCANCEL);
      }
      drop(false);
      return 0;
    }
    case WM_KEYDOWN:
      // Escape does anything only while the list is dropped.
      if (wParam == VK_ESCAPE && w.dropped) {
        out.Command(w, CBN_SELENDCANCEL);
        drop(false);
      }
      return 0;
  }
  return 0;
}

}  // namespace

// Looks up the window under the desktop lock; an unknown handle returns 0. The text messages are
// handled here for every kind. A combo box shows its selected item's text and keeps it on
// WM_SETTEXT. Everything queued in out is sent after the lock is released.
LRESULT ControlProc(HWND window, WindowKind kind, UINT message, WPARAM wParam, LPARAM lParam) {
  auto& d = DesktopOf();
  Outbox out;
  LRESULT result = 0;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    Window* w = d.Find(window);
    if (w == nullptr) return 0;
    std::u16string shown = w->text;
    // Indexing relies on curSel being -1 or a valid item index, which every combo message that
    // changes items or the selection maintains.
    if (kind == WindowKind::ComboBox) shown = w->curSel >= 0 ? w->items[w->curSel].text : std::u16string();
    switch (message) {
      case WM_SETTEXT:
        if (kind != WindowKind::ComboBox) w->text = TextOf(lParam);
        d.Changed();
        return TRUE;
      case WM_GETTEXT:
        return CopyText(shown, wParam, lParam);
      case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(shown.size());
    }
    switch (kind) {
      case WindowKind::Button: result = ButtonMessage(d, *w, message, wParam, out); break;
      case WindowKind::Trackbar: result = TrackbarMessage(d, *w, message, wParam, lParam, out); break;
      case WindowKind::ComboBox: result = ComboMessage(d, *w, message, wParam, lParam, out); break;
      default: break;
    }
  }
  out.Send();
  return result;
}

}  // namespace sim::ui
