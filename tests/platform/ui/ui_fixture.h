// A machine whose desktop carries the test dialog's module, and the test
// dialog written with the dialog kit.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dlgkit.h"
#include "platform/sim/desktop.h"
#include "platform/sim/dispatcher.h"
#include "platform/sim/machine.h"
#include "tests/platform/ui/test_dialog_ids.h"

// Gives each test a machine whose desktop has the test dialog's resources loaded as a module.
class UiTest : public ::testing::Test {
 protected:
  // The script is parsed and loaded anew for each test, so no state carries over between machines.
  UiTest() {
    sim::ui::ParseResult script = sim::ui::LoadResourceScript(TEST_RC);
    EXPECT_TRUE(script.ok) << script.error;
    module = desktop.LoadModule(script.script);
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_BAR_CLASSES};
    // Registers the trackbar class, which the dialog's level slider needs, in the test's own
    // process.
    InitCommonControlsEx(&controls);
  }

  // This is declared before desktop, so it is built first and desktop can bind to it.
  sim::Machine machine;
  sim::ui::Desktop& desktop = sim::ui::Desktop::Of(machine);
  // Set in the constructor from LoadModule, and used wherever a test creates a dialog from the
  // script.
  HINSTANCE module = nullptr;
};

// Records what reaches it, as the settings dialog's handlers would act.
class TestDialog : public CDialog {
 public:
  TestDialog() : CDialog(IDD_TEST) {}

  CSliderCtrl level;
  CButton apply;
  CComboBox rates;
  // DDX_Check exchanges this with the Match checkbox, which starts checked.
  int match = BST_CHECKED;
  // Each handler appends a line here, which tests compare against the order they expect.
  std::vector<std::string> events;
  int ticks = 0;
  bool swallowWheel = false;
  bool cancelCloses = false;
  bool endAtInit = false;

  // DDX_Control binds the member controls to the dialog's children. The base OnInitDialog runs
  // first, so level and rates are bound before use.
  void DoDataExchange(CDataExchange* dx) override {
    CDialog::DoDataExchange(dx);
    DDX_Control(dx, IDC_LEVEL, level);
    DDX_Control(dx, IDC_APPLY, apply);
    DDX_Control(dx, IDC_RATES, rates);
    DDX_Check(dx, IDC_MATCH, match);
  }
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    // Ends the dialog before the controls or the timer are set up.
    if (endAtInit) {
      EndDialog(IDCANCEL);
      return TRUE;
    }
    level.SetRange(0, 9, TRUE);
    level.SetPos(5);
    // Each of the three rates is added with item data 1.
    for (const char16_t* rate : {u"44100 Hz", u"48000 Hz", u"96000 Hz"}) rates.SetItemData(rates.AddString(rate), 1);
    // Timer 1 fires about every 330 ms, and each firing adds one to ticks.
    SetTimer(1, 330);
    return TRUE;
  }
  // By default the dialog stays open after a cancel and only records it. Setting cancelCloses
  // makes a cancel close it.
  void OnCancel() override {
    events.push_back("cancel");
    if (cancelCloses) CDialog::OnCancel();
  }
  // When swallowWheel is set, returning TRUE keeps wheel messages from being dispatched at all.
  BOOL PreTranslateMessage(MSG* msg) override { return swallowWheel && msg->message == WM_MOUSEWHEEL; }

  // Records the scroll code and position, and adds "level" when the slider sent it. Any scroll
  // enables Apply.
  void OnHScroll(UINT code, UINT pos, CScrollBar* bar) {
    events.push_back("hscroll " + std::to_string(code) + " " + std::to_string(pos) +
                     (bar && bar->GetDlgCtrlID() == IDC_LEVEL ? " level" : ""));
    apply.EnableWindow(TRUE);
  }
  void OnTimer(UINT_PTR id) {
    ++ticks;
    CDialog::OnTimer(id);
  }
  void OnApply() { events.push_back("apply"); }
  void OnMatch() { events.push_back("match"); }
  void OnRateChange() { events.push_back("selchange " + std::to_string(rates.GetCurSel())); }
  void OnRateDrop() { events.push_back("dropdown"); }
  void OnRateClose() { events.push_back("closeup"); }
  // Only the level label gets levelTextBrush, and every other control gets the base class's brush.
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type) {
    if (control && control->GetDlgCtrlID() == IDC_LEVEL_TEXT) return levelTextBrush;
    return CDialog::OnCtlColor(dc, control, type);
  }
  HBRUSH levelTextBrush = GetSysColorBrush(COLOR_WINDOW);

  DECLARE_MESSAGE_MAP()
};
