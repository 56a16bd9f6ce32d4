// A rig with Movapanl installed, and what a person does with it: start the
// program, look at its dialog's controls, drag, click, answer its message
// boxes; and what the driver holds afterwards, read by a client of its own.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/settings_record.h"
#include "platform/sim/desktop.h"
#include "platform/sim/programs.h"
#include "platform/sim/registry.h"
#include "settings/resource.h"
#include "sim/rig/rig.h"

namespace settingstest {

inline constexpr char16_t kTitle[] = u"Tarvik Driver Settings";
inline constexpr char kCommonKey[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Movakern\\Parameters\\Common";

class SettingsProgramTest : public testing::Test {
 protected:
  // The units to attach; control device n answers for the n-th high-speed
  // unit (full-speed ones have no user-mode name).
  virtual std::vector<const char*> UnitSetups() const { return {"hs"}; }
  virtual std::string ReadmeFolder() const { return {}; }

  void SetUp() override;
  void TearDown() override;

  sim::Machine& machine() { return rig->machine(); }
  sim::ui::Desktop& desktop() { return sim::ui::Desktop::Of(machine()); }
  sim::Programs& programs() { return sim::Programs::Of(machine()); }
  sim::Registry& registry() { return machine().service<sim::Registry>(); }

  // Starts Movapanl as WinExec does; its process id.
  DWORD Launch(const std::u16string& commandLine = u"Movapanl.exe DrvConfig 0");
  // Waits until a window whose title begins with `title` shows and its
  // program waits for input; null when none came.
  HWND WaitForDialog(const std::u16string& title = kTitle);
  // Starts it and waits for its dialog.
  HWND LaunchAndWait();
  // The program's exit code once it ended; fails when it still runs.
  DWORD WaitForExit(DWORD processId);

  sim::ui::WindowState Item(HWND dialog, int id);
  std::u16string Text(HWND dialog, int id) { return Item(dialog, id).text; }
  bool IsSettingsDialog(HWND dialog) { return desktop().Control(dialog, IDC_BUFFER_SLIDER) != nullptr; }
  // Drags the slider and waits until the program has handled it.
  void DragTo(HWND dialog, int level);
  void ClickAndSettle(HWND dialog, int id);
  // Texts of the message boxes shown so far, in order.
  std::vector<std::u16string> MessageTexts();
  // The English text of a string of the program's script.
  std::u16string EnglishString(UINT id);

  // Requests from a client process of the test's own.
  SETTINGS_RECORD DriverSettings(int device = 1);
  void ChangeDriverSettings(const std::function<void(SETTINGS_RECORD&)>& change, int device = 1);
  ULONG ChangeFlags(int device = 1);
  void SetDriverRate(ULONG rate, int device = 1);

  std::unique_ptr<sim::rig::Rig> rig;
};

// "\\.\Movakern00N".
std::u16string DevicePath(int device);
// One request with `record` as input and output; true on success.
bool Request(int device, ULONG code, void* record, DWORD size);

}  // namespace settingstest
