// Starting Movapanl: which dialog comes up for the units that answer, the
// no-device dialog, and one copy at a time across processes.
#include <windows.h>

#include "platform/sim/dialog_program.h"
#include "settings/movapanl_program.h"
#include "settings/single_instance.h"
#include "tests/settings/settings_fixture.h"

namespace settingstest {
namespace {

TEST_F(SettingsProgramTest, AnyCommandLineOpensTheSettingsDialog) {
  // The ASIO driver's control panel passes arguments; they change nothing.
  for (const char16_t* commandLine : {u"Movapanl.exe", u"Movapanl.exe DrvConfig 0", u"movapanl /x --level 9"}) {
    SCOPED_TRACE(sim::ui::Utf8(commandLine));
    const DWORD id = Launch(commandLine);
    HWND dialog = WaitForDialog(kTitle);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(IsSettingsDialog(dialog));
    EXPECT_EQ(Item(dialog, IDC_BUFFER_SLIDER).pos, 5);
    desktop().PressKey(dialog, VK_RETURN);  // Close, nothing changed
    EXPECT_EQ(WaitForExit(id), 0u);
  }
  EXPECT_TRUE(MessageTexts().empty());
}

class TwoUnits : public SettingsProgramTest {
  std::vector<const char*> UnitSetups() const override { return {"hs", "hs"}; }
};

TEST_F(TwoUnits, TheSettingsDialogOpens) {
  HWND dialog = LaunchAndWait();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(IsSettingsDialog(dialog));
}

// Full-speed units have no user-mode name: only the fourth control device
// can be opened.
class OnlyTheFourthUnitAnswers : public SettingsProgramTest {
  std::vector<const char*> UnitSetups() const override { return {"fs", "fs", "fs", "hs"}; }
};

TEST_F(OnlyTheFourthUnitAnswers, ItsSettingsAndDriverRateAreShown) {
  SetDriverRate(96000, 4);
  HWND dialog = LaunchAndWait();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(IsSettingsDialog(dialog));
  EXPECT_EQ(Text(dialog, IDC_ASIO_BUFFER), u"  512 samples ( 96000 Hz)");  // level 5, up to 96 kHz
}

class NoUnitAnswers : public SettingsProgramTest {
  std::vector<const char*> UnitSetups() const override { return {"fs"}; }
};

TEST_F(NoUnitAnswers, TheNoDeviceDialogShowsWithoutACloseBox) {
  const DWORD id = Launch();
  HWND dialog = WaitForDialog(kTitle);
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(IsSettingsDialog(dialog));
  std::optional<sim::ui::WindowState> window = desktop().State(dialog);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->text, kTitle);
  EXPECT_EQ(window->style & WS_SYSMENU, 0u) << "no system menu, so no close box";
  EXPECT_NE(SendMessageW(dialog, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_EQ(Text(dialog, IDC_NODEVICE_TEXT),
            u"The device is not connected.\nPlease connect the device before you execute.");
  EXPECT_EQ(Text(dialog, IDC_README), u"Show \"README\"");
  EXPECT_FALSE(Item(dialog, IDC_README).enabled) << "no installation folder recorded";
  EXPECT_EQ(Text(dialog, IDOK), u"OK");

  desktop().PressKey(dialog, VK_ESCAPE);
  EXPECT_EQ(WaitForExit(id), 0u);
  EXPECT_TRUE(desktop().TopLevelWindows().empty());
}

TEST_F(NoUnitAnswers, OkClosesTheNoDeviceDialog) {
  const DWORD id = Launch();
  HWND dialog = WaitForDialog(kTitle);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(desktop().Click(desktop().Control(dialog, IDOK)));
  EXPECT_EQ(WaitForExit(id), 0u);
}

// ---------------------------------------------------------------------------
// One copy at a time

// A stand-in program with a window of a given title; with "mutex" it holds
// Movapanl's single-instance mutex as a running copy does.
//   Holder.exe mutex|none <title>
INT_PTR CALLBACK HolderProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowTextW(window, reinterpret_cast<LPCWSTR>(lParam));
    SetForegroundWindow(window);  // as a program the user just started
    return TRUE;
  }
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL))
    return EndDialog(window, LOWORD(wParam));
  return FALSE;
}

int HolderEntry(HINSTANCE instance, const std::u16string& commandLine) {
  const size_t first = commandLine.find(u' ');
  const size_t second = commandLine.find(u' ', first + 1);
  const std::u16string what = commandLine.substr(first + 1, second - first - 1);
  const std::u16string title = commandLine.substr(second + 1);
  if (what == u"mutex") CreateMutexW(nullptr, FALSE, movapanl::SingleInstanceName());
  DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_NODEVICE), nullptr, HolderProc,
                  reinterpret_cast<LPARAM>(title.c_str()));
  return 0;
}

class SingleInstance : public SettingsProgramTest {
 protected:
  void SetUp() override {
    SettingsProgramTest::SetUp();
    sim::ProgramImage image;
    std::string error;
    ASSERT_TRUE(movapanl::ProgramImage(&image, &error)) << error;
    image.fileName = u"Holder.exe";
    image.entry = HolderEntry;
    programs().Install(std::move(image));
  }
  // Starts a holder and waits for its window.
  HWND Hold(const std::u16string& what, const std::u16string& title) {
    EXPECT_NE(programs().Start(u"Holder.exe " + what + u" " + title), 0u);
    return WaitForDialog(title);
  }
};

TEST_F(SingleInstance, ASecondCopyBringsTheFirstToTheFrontAndEnds) {
  HWND first = LaunchAndWait();
  ASSERT_NE(first, nullptr);
  HWND other = Hold(u"none", u"Notes");
  ASSERT_EQ(desktop().Foreground(), other);

  const DWORD second = Launch();
  EXPECT_EQ(WaitForExit(second), 0u);
  EXPECT_EQ(desktop().Foreground(), first);
  EXPECT_EQ(desktop().TopLevelWindows().front(), first);
  EXPECT_EQ(desktop().TopLevelWindows().size(), 2u) << "the second copy showed nothing";
}

TEST_F(SingleInstance, TheRunningCopysWindowIsFoundByItsTitlesBeginning) {
  struct Case {
    const char16_t* title;  // of the window of the copy that holds the mutex
    bool broughtToFront;
  } cases[] = {
      {u"Tarvik Driver Settings", true},
      {u"Tarvik Driver Settings - unit 2", true},  // the title continues: still a match
      {u"Tarvik Driver Setting", false},
      {u"tarvik driver settings", false},
      {u"Settings: Tarvik Driver Settings", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::ui::Utf8(c.title));
    HWND holder = Hold(u"mutex", c.title);
    ASSERT_NE(holder, nullptr);
    HWND other = Hold(u"none", u"Notes");
    ASSERT_EQ(desktop().Foreground(), other);

    EXPECT_EQ(WaitForExit(Launch()), 0u);
    EXPECT_EQ(desktop().Foreground(), c.broughtToFront ? holder : other);
    EXPECT_EQ(desktop().TopLevelWindows().size(), 2u) << "Movapanl showed nothing";

    desktop().PressKey(other, VK_ESCAPE);
    desktop().PressKey(holder, VK_ESCAPE);
    ASSERT_TRUE(machine().RunUntil([&] { return desktop().TopLevelWindows().empty(); }, sim::kSecond));
    ASSERT_TRUE(desktop().Settle());
  }
}

TEST_F(SingleInstance, ACopyWhoseWindowIsNotUpYetMakesTheNewOneEndQuietly) {
  // The mutex is held, but no window carries the title.
  HWND holder = Hold(u"mutex", u"Starting");
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(WaitForExit(Launch()), 0u);
  EXPECT_EQ(desktop().TopLevelWindows().size(), 1u);
  EXPECT_EQ(desktop().Foreground(), holder);
}

TEST_F(SingleInstance, TheMutexGoesWithTheCopyThatMadeIt) {
  HWND first = LaunchAndWait();
  ASSERT_NE(first, nullptr);
  desktop().PressKey(first, VK_RETURN);
  ASSERT_TRUE(machine().RunUntil([&] { return desktop().TopLevelWindows().empty(); }, sim::kSecond));
  ASSERT_TRUE(desktop().Settle());
  // A later start runs as the only copy again.
  HWND again = LaunchAndWait();
  EXPECT_NE(again, nullptr);
}

}  // namespace
}  // namespace settingstest
