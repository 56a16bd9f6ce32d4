// Programs started by the machine's loader: WinExec finds an installed
// image by name, runs it in a process of its own, and the process's handles
// and windows go when its entry returns. Each copy of a dialog-kit program
// has its own application object.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/sim/dialog_program.h"
#include "platform/sim/programs.h"
#include "tests/platform/ui/ui_fixture.h"

namespace {

// Each test gets a fresh machine and desktop from UiTest, plus that machine's program registry.
class ProgramsTest : public UiTest {
 protected:
  // This binds to the base fixture's machine, which is built before any member of this class.
  sim::Programs& programs = sim::Programs::Of(machine);
};

TEST_F(ProgramsTest, WinExecRunsTheProgramInAProcessOfItsOwn) {
  // The program's entry fills this in, and the test reads it only after WaitForExit has returned.
  struct Seen {
    std::u16string commandLine;
    DWORD processId = 0;
    bool ownModule = false;
  } seen;
  programs.Install({u"Tool.exe", {}, [&](HINSTANCE instance, const std::u16string& commandLine) {
                      seen.commandLine = commandLine;
                      seen.processId = GetCurrentProcessId();
                      // This holds true inside the started process only if the loader hands the
                      // program its own module as its instance.
                      seen.ownModule = GetModuleHandleW(nullptr) == instance;
                      // Left open: process exit closes it.
                      CreateMutexW(nullptr, TRUE, u"org.example.Tool.exe");
                      // This value comes back from WaitForExit as the process's exit code.
                      return 7;
                    }});

  // As with Win32 WinExec, results 0 to 31 are errors and anything larger means the program
  // started.
  EXPECT_GT(WinExec("tool DrvConfig 0", SW_SHOW), 31u);
  // Each successful start is recorded along with the new process's id.
  std::vector<sim::ProgramStart> starts = programs.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(programs.WaitForExit(starts[0].processId), 7u);
  // The program receives the whole command line, including the word that named it.
  EXPECT_EQ(seen.commandLine, u"tool DrvConfig 0");
  EXPECT_EQ(seen.processId, starts[0].processId);
  EXPECT_NE(seen.processId, GetCurrentProcessId());
  EXPECT_TRUE(seen.ownModule);
  EXPECT_FALSE(programs.IsRunning(starts[0].processId));
  EXPECT_EQ(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"org.example.Tool.exe"), nullptr) << "closed with its process";
}

TEST_F(ProgramsTest, TheFirstWordNamesTheProgram) {
  // This is incremented inside the started processes and read by the test afterwards, hence
  // atomic.
  std::atomic<int> runs{0};
  // The comma expression counts the run and then returns exit code 0.
  programs.Install({u"Movapanl.exe", {}, [&](HINSTANCE, const std::u16string&) { return ++runs, 0; }});
  struct Case {
    const char* commandLine;
    UINT result;  // above 31: started
  } cases[] = {
      {"Movapanl.exe DrvConfig 0", 33},
      {"MOVAPANL", 33},  // names match without case; .exe is implied
      {"\"C:\\Program Files\\Tarvik\\Movapanl.exe\" DrvConfig 0", 33},
      {"Movbrdg3.exe Movapanl.exe DrvConfig 0", ERROR_FILE_NOT_FOUND},  // not installed here
      {"   ", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    UINT result = WinExec(c.commandLine, SW_SHOW);
    // Any success value is folded to 33, so the table does not depend on the exact value returned.
    // Three cases start Movapanl. Movbrdg3.exe is the first word of its case and is not installed,
    // so that case fails even though Movapanl.exe follows it.
    EXPECT_EQ(result > 31 ? 33 : result, c.result) << c.commandLine;
  }
  // Starts with id 0 are skipped. Waiting on the rest makes sure every run has counted before the
  // check.
  for (const sim::ProgramStart& start : programs.starts())
    if (start.processId != 0) programs.WaitForExit(start.processId);
  // Three runs, one for each of the three cases expected to start.
  EXPECT_EQ(runs.load(), 3);
}

// Shows the test dialog until a test closes it; the exit code tells whether
// AfxGetApp gave this process's own application object.
class App : public CWinApp {
 public:
  BOOL InitInstance() override {
    // Registers the trackbar class within this program's process, which the dialog's level slider
    // needs.
    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
    TestDialog dialog;
    dialog.DoModal();
    // This is checked after the dialog closes, inside the process that owns this App.
    ownApp = AfxGetApp() == this && AfxGetInstanceHandle() == GetModuleHandleW(nullptr);
    // Returning FALSE skips the message loop, so the exit code comes from ExitInstance.
    return FALSE;
  }
  int ExitInstance() override { return ownApp ? 1 : 2; }
  bool ownApp = false;
};

TEST_F(ProgramsTest, EachCopyOfADialogProgramHasItsOwnApplication) {
  sim::ui::ParseResult script = sim::ui::LoadResourceScript(TEST_RC);
  programs.Install(sim::DialogKitProgram<App>(u"Test.exe", script.script));
  ASSERT_GT(WinExec("Test.exe", SW_SHOW), 31u);
  ASSERT_GT(WinExec("Test.exe", SW_SHOW), 31u);
  // Both copies run at once, so the test waits, up to one simulated second, until both dialogs
  // exist.
  ASSERT_TRUE(machine.RunUntil([&] { return desktop.TopLevelWindows().size() == 2; }, sim::kSecond));
  ASSERT_TRUE(desktop.Settle());
  std::vector<HWND> dialogs = desktop.TopLevelWindows();
  EXPECT_NE(desktop.State(dialogs[0])->processId, desktop.State(dialogs[1])->processId);

  // Enter presses each dialog's default button and ends its modal loop.
  for (HWND dialog : dialogs) desktop.PressKey(dialog, VK_RETURN);
  // Exit code 1 from each copy means each one found its own App through AfxGetApp.
  for (const sim::ProgramStart& start : programs.starts()) EXPECT_EQ(programs.WaitForExit(start.processId), 1u);
  EXPECT_EQ(AfxGetApp(), nullptr) << "the test's own process has none";
}

TEST_F(ProgramsTest, WindowsLeftAtExitAreDestroyed) {
  programs.Install({u"Leaky.exe", {}, [&](HINSTANCE instance, const std::u16string&) {
                      INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_BAR_CLASSES};
                      InitCommonControlsEx(&icc);
                      // The dialog is created from the fixture's module and never destroyed. Exit
                      // code 0 shows it was created, and 1 shows creation failed.
                      return CreateDialogParamW(module, MAKEINTRESOURCEW(IDD_TEST), nullptr, nullptr, 0) ? 0 : 1;
                    }});
  ASSERT_GT(WinExec("Leaky.exe", SW_SHOW), 31u);
  EXPECT_EQ(programs.WaitForExit(programs.starts().back().processId), 0u);
  // Only the process exit can have removed the dialog, since the program left it open.
  EXPECT_TRUE(desktop.TopLevelWindows().empty());
}

TEST_F(ProgramsTest, ShutdownAsksProgramsStillRunningToQuit) {
  programs.Install({u"Loop.exe", {}, [](HINSTANCE, const std::u16string&) {
                      MSG msg;
                      while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
                      // After WM_QUIT, wParam holds the quit code.
                      return static_cast<int>(msg.wParam);
                    }});
  ASSERT_GT(WinExec("Loop.exe", SW_SHOW), 31u);
  DWORD id = programs.starts().back().processId;
  // With a timeout, WaitForExit gives an empty result while the program is still looping.
  EXPECT_FALSE(programs.WaitForExit(id, sim::kSecond).has_value());
  EXPECT_TRUE(programs.IsRunning(id));
  // The loop ends only on WM_QUIT, so the program no longer running afterwards shows that Shutdown
  // asked it to quit.
  programs.Shutdown();
  EXPECT_FALSE(programs.IsRunning(id));
}

}  // namespace
