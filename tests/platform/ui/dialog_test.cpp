// Dialogs run by the dialog kit on the headless desktop: layout from the
// template, input and the notifications it makes, timers in machine time,
// the modal loop's end, and dialog data exchange.

#include <commctrl.h>
#include <gtest/gtest.h>

#include "tests/platform/ui/ui_fixture.h"

namespace {

using Events = std::vector<std::string>;

// Start runs DoModal on a SimulatedThread and waits for the dialog's window. Finish joins that
// thread, so each test ends the dialog, usually with Enter, before calling it. Item and Read need
// Start to have set the window.
class DialogTest : public UiTest {
 protected:
  // Runs the dialog modally on a thread of its own, as the program does.
  void Start() {
    app_ = std::make_unique<sim::SimulatedThread>(machine, [this] { result = dialog.DoModal(); });
    window = desktop.WaitForWindow(u"Test Settings");
    ASSERT_NE(window, nullptr);
  }
  INT_PTR Finish() {
    app_->Join();
    return result;
  }
  HWND Item(int id) { return desktop.Control(window, id); }
  // State is dereferenced, so the id must name an existing control.
  sim::ui::WindowState Read(int id) { return *desktop.State(Item(id)); }

  TestDialog dialog;
  HWND window = nullptr;
  INT_PTR result = 0;

 private:
  std::unique_ptr<sim::SimulatedThread> app_;
};

TEST_F(DialogTest, ControlsStandWhereTheTemplatePutsThem) {
  Start();
  // MS Shell Dlg 8: a dialog unit is 6/4 pixel across and 13/8 down.
  auto px = [](int units, int base, int divisor) { return (units * base + divisor / 2) / divisor; };
  struct Case {
    int id;
    int x, y, cx, cy;  // dialog units from the script
  } const cases[] = {{IDC_GROUP, 7, 7, 186, 50}, {IDC_LEVEL, 14, 18, 172, 20}, {IDOK, 7, 99, 50, 14},
                     {IDC_APPLY, 143, 99, 50, 14}};
  for (const Case& c : cases) {
    RECT r = Read(c.id).rect;
    EXPECT_EQ(r.left, px(c.x, 6, 4)) << c.id;
    EXPECT_EQ(r.top, px(c.y, 13, 8)) << c.id;
    EXPECT_EQ(r.right - r.left, px(c.cx, 6, 4)) << c.id;
    EXPECT_EQ(r.bottom - r.top, px(c.cy, 13, 8)) << c.id;
  }
  // A closed combo box is one line high whatever height the template gives its list.
  EXPECT_EQ(Read(IDC_RATES).rect.bottom - Read(IDC_RATES).rect.top, 21);

  // The client area is the template's size; the frame and caption lie outside it.
  RECT client, frame;
  GetClientRect(window, &client);
  GetWindowRect(window, &frame);
  // The template's 200 by 120 units come to 1202 / 4 = 300 and 1564 / 8 = 195 pixels.
  EXPECT_EQ(client.right, px(200, 6, 4));
  EXPECT_EQ(client.bottom, px(120, 13, 8));
  // MapDialogRect converts OK's template rectangle. Matching it against OK's screen corner mapped
  // into the client shows that controls are placed by the same conversion. The client area lies
  // inside the frame.
  RECT units{7, 99, 57, 113};
  MapDialogRect(window, &units);
  RECT screen;
  GetWindowRect(Item(IDOK), &screen);
  POINT corner{screen.left, screen.top};
  ScreenToClient(window, &corner);
  EXPECT_EQ(corner.x, units.left);
  EXPECT_EQ(corner.y, units.top);
  EXPECT_GT(screen.left, frame.left);

  desktop.PressKey(window, VK_RETURN);
  EXPECT_EQ(Finish(), IDOK);
}

TEST_F(DialogTest, InputMakesTheNotificationsOfEachControl) {
  Start();
  // Click returns false on a disabled control and does nothing.
  EXPECT_FALSE(desktop.Click(Item(IDC_APPLY))) << "disabled in the template";

  // The drag sends WM_HSCROLL with TB_THUMBTRACK (5), TB_THUMBPOSITION (4) and then TB_ENDTRACK
  // (8), the last with a position field of 0. Settle lets the posted messages run before the
  // events are read.
  ASSERT_TRUE(desktop.DragSlider(Item(IDC_LEVEL), 8));
  desktop.Settle();
  EXPECT_EQ(dialog.events, (Events{"hscroll 5 8 level", "hscroll 4 8 level", "hscroll 8 0 level"}));
  EXPECT_EQ(Read(IDC_LEVEL).pos, 8);
  // The test expects Apply to be enabled once the level has changed.
  EXPECT_TRUE(Read(IDC_APPLY).enabled);

  dialog.events.clear();
  ASSERT_TRUE(desktop.Click(Item(IDC_APPLY)));
  ASSERT_TRUE(desktop.Click(Item(IDC_MATCH)));
  ASSERT_TRUE(desktop.PickComboItem(Item(IDC_RATES), 1));
  desktop.Settle();
  // Picking a combo item produces dropdown, selchange and closeup, in that order.
  EXPECT_EQ(dialog.events, (Events{"apply", "match", "dropdown", "selchange 1", "closeup"}));
  EXPECT_EQ(Read(IDC_MATCH).check, BST_UNCHECKED);
  EXPECT_EQ(Read(IDC_RATES).curSel, 1);
  WCHAR text[32];
  // A combo box's window text is the selected item's text, here 8 units long.
  EXPECT_EQ(GetWindowTextW(Item(IDC_RATES), text, 32), 8);
  EXPECT_EQ(std::u16string(text), u"48000 Hz");

  // Enter presses the default button; Esc is Cancel, which this dialog keeps open.
  dialog.events.clear();
  desktop.PressKey(window, VK_ESCAPE);
  desktop.Settle();
  EXPECT_EQ(dialog.events, (Events{"cancel"}));
  desktop.PressKey(window, VK_RETURN);
  EXPECT_EQ(Finish(), IDOK);
}

TEST_F(DialogTest, ControlMessagesBehaveAsDocumented) {
  Start();
  CSliderCtrl& level = dialog.level;
  // The range 0..9 gets one automatic tick per value, ends included. ClearTics keeps only the two
  // ends, and a tick outside the range is refused.
  EXPECT_EQ(level.GetNumTics(), 10u) << "automatic ticks follow the range 0..9, ends included";
  level.ClearTics();
  EXPECT_EQ(level.GetNumTics(), 2u) << "the ends stay";
  EXPECT_TRUE(level.SetTic(3));
  EXPECT_FALSE(level.SetTic(12)) << "outside the range";
  EXPECT_EQ(level.GetTic(0), 3);
  int width = Read(IDC_LEVEL).rect.right - Read(IDC_LEVEL).rect.left;
  EXPECT_EQ(level.GetTicPos(0), sim::ui::TrackbarTickX(width, 0, 9, 3));
  // Only one added tick exists, so index 1 has no position and gives -1.
  EXPECT_EQ(level.GetTicPos(1), -1);
  level.SetPos(20);
  EXPECT_EQ(level.GetPos(), 9) << "clamped to the range";
  // Shrinking the range to 0..4 pulls the position of 9 down to 4.
  level.SetRange(0, 4);
  EXPECT_EQ(level.GetPos(), 4) << "a smaller range moves the thumb in";

  CComboBox& rates = dialog.rates;
  EXPECT_EQ(rates.SetCurSel(7), CB_ERR);
  EXPECT_EQ(rates.GetCurSel(), -1) << "an index out of range clears the selection";
  rates.SetCurSel(1);
  // Inserting at 0 shifts every later item, so the selection moves from 1 to 2.
  EXPECT_EQ(rates.InsertString(0, u"22050 Hz"), 0);
  EXPECT_EQ(rates.GetCurSel(), 2) << "the selection moves with its item";
  rates.SetItemData(0, 22050);
  EXPECT_EQ(rates.GetItemData(0), 22050u);
  EXPECT_EQ(rates.FindStringExact(-1, u"96000 Hz"), 3);
  // Deleting the selected item returns the remaining count of 3 and clears the selection; 96000 Hz
  // then sits at index 2.
  EXPECT_EQ(rates.DeleteString(2), 3);
  EXPECT_EQ(rates.GetCurSel(), -1);
  CString text;
  rates.GetLBText(2, text);
  EXPECT_TRUE(text == u"96000 Hz");
  EXPECT_EQ(rates.GetItemData(9), static_cast<DWORD_PTR>(CB_ERR));

  EXPECT_EQ(SendMessageW(Item(IDOK), BM_GETCHECK, 0, 0), BST_UNCHECKED) << "push buttons have no check";
  CheckDlgButton(window, IDC_MATCH, BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(window, IDC_MATCH), static_cast<UINT>(BST_UNCHECKED));
  WCHAR shortBuffer[4];
  // A 4-unit buffer holds 3 characters plus the terminator.
  EXPECT_EQ(GetWindowTextW(Item(IDC_LEVEL_TEXT), shortBuffer, 4), 3);
  EXPECT_EQ(std::u16string(shortBuffer), u"lev");
  EXPECT_EQ(GetDlgItem(window, 4711), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

  // Colours: the handler's brush for its control, the dialog manager's otherwise.
  auto colour = [&](int id) {
    // WM_CTLCOLORSTATIC is sent straight to the dialog, as a static control would send it.
    return reinterpret_cast<HBRUSH>(SendMessageW(window, WM_CTLCOLORSTATIC, 0, reinterpret_cast<LPARAM>(Item(id))));
  };
  EXPECT_EQ(colour(IDC_LEVEL_TEXT), dialog.levelTextBrush);
  EXPECT_EQ(colour(IDC_GROUP), GetSysColorBrush(COLOR_BTNFACE));

  // Icons of the window, and a close box that goes with WS_SYSMENU.
  HICON icon = LoadIconW(module, MAKEINTRESOURCEW(IDI_TEST));
  // The return value is the previous big icon, and there was none. Setting the big icon leaves the
  // small one null.
  EXPECT_EQ(dialog.SetIcon(icon, TRUE), nullptr);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_BIG, 0)), icon);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0)), nullptr);
  // Without WS_SYSMENU there is no close box, so desktop.Close fails.
  dialog.ModifyStyle(WS_SYSMENU, 0);
  EXPECT_FALSE(desktop.Close(window));

  desktop.PressKey(window, VK_RETURN);
  Finish();
}

TEST_F(DialogTest, TheWheelMovesTheSliderUnlessPreTranslateMessageTakesIt) {
  Start();
  SetFocus(Item(IDC_LEVEL));
  // One notch down on the focused slider sends a line step, TB_LINEDOWN (1), then TB_ENDTRACK.
  desktop.Wheel(window, -WHEEL_DELTA);
  desktop.Settle();
  EXPECT_EQ(Read(IDC_LEVEL).pos, 6);
  EXPECT_EQ(dialog.events, (Events{"hscroll 1 0 level", "hscroll 8 0 level"}));

  // With swallowWheel set, the dialog's PreTranslateMessage takes the wheel message and the slider
  // stays at 6.
  dialog.swallowWheel = true;
  desktop.Wheel(window, -WHEEL_DELTA);
  desktop.Settle();
  EXPECT_EQ(Read(IDC_LEVEL).pos, 6);
  desktop.PressKey(window, VK_RETURN);
  Finish();
}

TEST_F(DialogTest, TimersTickInMachineTime) {
  Start();
  // RunFor advances machine time, not wall time. Settle then lets the queued WM_TIMER messages
  // reach the dialog.
  machine.RunFor(1000 * sim::kMillisecond);
  desktop.Settle();
  EXPECT_EQ(dialog.ticks, 3);  // at 330, 660 and 990 ms

  dialog.KillTimer(1);
  machine.RunFor(1000 * sim::kMillisecond);
  EXPECT_EQ(dialog.ticks, 3);
  // The timer is already gone, so KillTimer through the plain API fails.
  EXPECT_FALSE(KillTimer(window, 1)) << "no such timer any more";
  desktop.PressKey(window, VK_RETURN);
  Finish();
}

TEST_F(DialogTest, ModalLoopsEndWithEndDialog) {
  // With cancelCloses set, Cancel ends the dialog. The close box sends Cancel, so DoModal returns
  // IDCANCEL.
  dialog.cancelCloses = true;
  Start();
  EXPECT_TRUE(desktop.Close(window)) << "the close box is Cancel";
  EXPECT_EQ(Finish(), IDCANCEL);
  EXPECT_TRUE(desktop.TopLevelWindows().empty()) << "the dialog is destroyed";

  // Ended while it initialises, the dialog never waits for input.
  TestDialog early;
  // This DoModal runs on the test thread itself. It returns because EndDialog was called during
  // initialisation, before any input was needed.
  early.endAtInit = true;
  EXPECT_EQ(early.DoModal(), IDCANCEL);

  // The dialog manager's own loop, with a dialog procedure of the plain API.
  struct Plain {
    // The procedure's return value is that of EndDialog, and DialogBoxParamW hands back the 42
    // that was passed to EndDialog.
    static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM) {
      if (message == WM_INITDIALOG) return TRUE;
      if (message == WM_COMMAND && LOWORD(wParam) == IDOK) return EndDialog(window, 42);
      return FALSE;
    }
  };
  INT_PTR plain = 0;
  sim::SimulatedThread app(machine, [&] { plain = DialogBoxParamW(module, MAKEINTRESOURCEW(IDD_TEST), nullptr, Plain::Proc, 0); });
  HWND box = desktop.WaitForWindow(u"Test Settings");
  desktop.Click(desktop.Control(box, IDOK));
  app.Join();
  EXPECT_EQ(plain, 42);
}

TEST_F(DialogTest, DataExchangeRunsBothWays) {
  // match is set before Start, so the initial data exchange copies it into the check box.
  dialog.match = BST_CHECKED;
  Start();
  EXPECT_EQ(Read(IDC_MATCH).check, BST_CHECKED) << "UpdateData(FALSE) at start";
  EXPECT_EQ(dialog.level.m_hWnd, Item(IDC_LEVEL)) << "DDX_Control attached it";

  // The click changes only the control. The member follows once OnOK runs its data exchange.
  desktop.Click(Item(IDC_MATCH));
  desktop.Settle();
  EXPECT_EQ(dialog.match, BST_CHECKED) << "members change only with UpdateData(TRUE)";
  desktop.PressKey(window, VK_RETURN);  // OnOK runs UpdateData(TRUE)
  EXPECT_EQ(Finish(), IDOK);
  EXPECT_EQ(dialog.match, BST_UNCHECKED);
}

}  // namespace
