/*
 * Runs Movapanl on the simulated machine and reports what its first dialog shows. RunSettings sets
 * the user language and install folder, ensures an X display, starts the program and waits for its
 * first visible dialog. When the buffer slider is present, it reads the slider and the ASIO text.
 * It then either screenshots the dialog and closes it with a key, or waits for a person to close
 * it, and afterwards asks the driver for its level through a device control call.
 */
#include "tools/movasim/settings_session.h"

#include <windows.h>

#include "common/control_codes.h"
#include "common/settings_record.h"
#include "platform/sim/desktop.h"
#include "platform/sim/programs.h"
#include "platform/sim/window_face.h"
#include "settings/movapanl_program.h"
#include "settings/resource.h"
#include "tools/movasim/private_display.h"

namespace movasim {

namespace {

struct Language {
  const char* code;
  LANGID id;
};
// IsSettingsLanguage and LanguageId both search this table, so adding a row makes its code
// accepted by --lang too.
constexpr Language kLanguages[] = {{"en", 0x409}, {"ja", 0x411}, {"de", 0x407}, {"es", 0xC0A},
                                   {"fr", 0x40C}, {"it", 0x410}, {"nl", 0x413}, {"pt", 0x416}};

LANGID LanguageId(const std::string& code) {
  for (const Language& language : kLanguages)
    if (code == language.code) return language.id;
  // Any code not in the table gets the "en" row's id.
  return 0x409;
}

// The first dialog the process shows; null when it ended without one.
HWND WaitForProgramDialog(sim::Machine& machine, DWORD processId) {
  auto& desktop = sim::ui::Desktop::Of(machine);
  auto& programs = sim::Programs::Of(machine);
  HWND found = nullptr;
  // Polls every simulated millisecond for up to 10 s. It stops at the first visible dialog of this
  // process, or as soon as the process is no longer running.
  machine.RunUntil(
      [&] {
        for (HWND window : desktop.TopLevelWindows()) {
          std::optional<sim::ui::WindowState> state = desktop.State(window);
          if (state && state->processId == processId && state->visible && state->kind == sim::ui::WindowKind::Dialog) {
            found = window;
            return true;
          }
        }
        return !programs.IsRunning(processId);
      },
      10 * sim::kSecond, sim::kMillisecond);
  // The desktop is settled only when a dialog was found, before its controls are read.
  if (found != nullptr) desktop.Settle();
  return found;
}

// The level the driver holds, as a client reads it from the first unit
// that answers.
std::optional<uint32_t> DriverLevel(sim::rig::Rig& rig) {
  std::optional<uint32_t> level;
  rig.RunClient([&] {
    // Tries \\.\Movakern001 to \\.\Movakern004 in turn and stops at the first device that opens
    // and answers the control call. A device that opens but fails the call is closed, and the next
    // one is tried.
    for (int device = 1; device <= 4 && !level; ++device) {
      const std::u16string path = u"\\\\.\\Movakern00" + std::u16string(1, char16_t(u'0' + device));
      HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (handle == INVALID_HANDLE_VALUE) continue;
      struct {
        SETTINGS_RECORD record;
        ULONG result;
      } request = {};
      // The same zeroed record serves as both the input and the output buffer.
      DWORD returned = 0;
      if (DeviceIoControl(handle, IOCTL_DEV_GET_SETTINGS, &request, sizeof(request), &request, sizeof(request),
                          &returned, nullptr))
        level = request.record.BufSize2;
      CloseHandle(handle);
    }
  });
  // Stays nullopt when no device answered.
  return level;
}

}  // namespace

bool IsSettingsLanguage(const std::string& code) {
  for (const Language& language : kLanguages)
    if (code == language.code) return true;
  return false;
}

void PrepareSettingsRig(const SettingsOptions& options, sim::rig::RigOptions* rig) {
  if (options.screenshot.empty()) rig->realtime = true;  // a person uses the dialog
}

int RunSettings(sim::rig::Rig& rig, const SettingsOptions& options, SettingsReport* report, std::string* error) {
  sim::Machine& machine = rig.machine();
  auto& desktop = sim::ui::Desktop::Of(machine);
  auto& programs = sim::Programs::Of(machine);
  desktop.SetUserLanguage(LanguageId(options.language));
  if (!options.readmeFolder.empty()) movapanl::SetInstallFolder(machine, options.readmeFolder);

  // One per process: the face's X connection is opened once and kept.
  static PrivateDisplay display;
  // A screenshot may start a private Xvfb, but an interactive window needs a display the user
  // already has.
  if (!options.screenshot.empty()) {
    if (!display.Ensure(error)) return kExitRunFailed;
  } else if (!sim::ui::WindowFace::DisplayAvailable()) {
    *error = "no X display to show the dialog on; --screenshot FILE.png needs none";
    return kExitRunFailed;
  }

  // Start gives 0 when the program cannot be started, which is reported as not installed.
  const DWORD processId = programs.Start(u"Movapanl.exe");
  if (processId == 0) {
    *error = "Movapanl is not installed on the machine";
    return kExitRunFailed;
  }
  HWND dialog = WaitForProgramDialog(machine, processId);
  if (dialog == nullptr) {
    *error = "Movapanl showed no dialog";
    return kExitRunFailed;
  }
  report->title = sim::ui::Utf8(desktop.State(dialog)->text);
  HWND slider = desktop.Control(dialog, IDC_BUFFER_SLIDER);
  // The slider tells the two dialogs apart: with it, this is the settings dialog; without it, it
  // is the one FormatSettingsReport calls the no-device dialog.
  report->settingsDialog = slider != nullptr;
  if (report->settingsDialog) {
    report->level = desktop.State(slider)->pos;
    report->asioText = sim::ui::Utf8(desktop.State(desktop.Control(dialog, IDC_ASIO_BUFFER))->text);
  }

  int status = 0;
  {
    // The face lives only in this block, so it is gone before the driver is queried.
    sim::ui::WindowFace face(desktop);
    if (!options.screenshot.empty()) {
      // The key below is pressed even when the screenshot failed, so the program still exits and
      // the failure status is returned afterwards.
      if (!face.WaitShown(dialog) || !face.Screenshot(dialog, options.screenshot)) {
        *error = "cannot write " + options.screenshot;
        status = kExitRunFailed;
      }
      // Close on the settings dialog (nothing changed), OK on the other.
      desktop.PressKey(dialog, report->settingsDialog ? VK_RETURN : VK_ESCAPE);
      programs.WaitForExit(processId);
    } else {
      // Interactive use waits up to 24 hours, checking every 50 ms, for the person to close the
      // program.
      machine.RunUntil([&] { return !programs.IsRunning(processId); }, 24 * 3600 * sim::kSecond,
                       50 * sim::kMillisecond);
    }
  }
  // Queried after the program has ended, so the report shows the level the driver holds once
  // Movapanl is gone.
  report->driverLevel = DriverLevel(rig);
  return status;
}

std::string FormatSettingsReport(const SettingsReport& report) {
  std::string text = "Movapanl: " + std::string(report.settingsDialog ? "settings dialog" : "no-device dialog") +
                     " \"" + report.title + "\"\n";
  if (report.settingsDialog) {
    text += "  buffer level  " + std::to_string(report.level) + "\n";
    text += "  ASIO buffer   " + report.asioText + "\n";
  }
  // Printed only when some device answered DriverLevel.
  if (report.driverLevel) text += "  driver level  " + std::to_string(*report.driverLevel) + " (BufSize2)\n";
  return text;
}

}  // namespace movasim
