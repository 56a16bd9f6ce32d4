// What `movasim settings` does: starts Movapanl on the rig's machine as
// WinExec does, in the user's language, and either writes a screenshot of
// its dialog or shows it on the X display for a person to use until the
// program ends. Reports what the dialog showed and what the driver holds
// afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/rig/rig.h"
#include "tools/movasim/exit_status.h"

namespace movasim {

struct SettingsOptions {
  std::string screenshot;  // a PNG file; empty: interactive
  std::string language = "en";
  std::string readmeFolder;  // the installation folder holding "Readme"
};

struct SettingsReport {
  std::string title;           // the dialog's window title
  bool settingsDialog = false;  // false: the no-device dialog
  int level = -1;              // the slider's position
  std::string asioText;        // control 1046
  std::optional<uint32_t> driverLevel;  // the driver's BufSize2 at the end
};

// The language codes --lang takes.
bool IsSettingsLanguage(const std::string& code);
// Rig options the session needs: the wall clock when a person uses the
// dialog.
void PrepareSettingsRig(const SettingsOptions& options, sim::rig::RigOptions* rig);
// kExitOk, or kExitRunFailed with a message.
int RunSettings(sim::rig::Rig& rig, const SettingsOptions& options, SettingsReport* report, std::string* error);
std::string FormatSettingsReport(const SettingsReport& report);

}  // namespace movasim
