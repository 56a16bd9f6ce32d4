// `movasim settings [--screenshot FILE.png] [--lang en|ja|de|es|fr|it|nl|pt]
// [--readme FOLDER]`: opens Movapanl on the simulated machine, in a window
// a person uses (the machine then follows the wall clock) or as a PNG.

#include <cstdio>

#include "tools/movasim/command.h"
#include "tools/movasim/settings_session.h"

namespace {

// Forwards everything to the settings session: AddOptions fills options_, ConfigureRig lets
// PrepareSettingsRig adjust the rig options, and Run prints the report.
class SettingsCommand : public movasim::Command {
 public:
  void AddOptions(CLI::App& subcommand) override {
    subcommand.add_option("--screenshot", options_.screenshot,
                          "Write the dialog to this PNG file and end (no display needed).");
    subcommand.add_option("--lang", options_.language, "The user's language: en, ja, de, es, fr, it, nl or pt.")
        ->check([](const std::string& code) {
          // CLI11 reads an empty string as accepted and any other string as the error message.
          return movasim::IsSettingsLanguage(code) ? std::string() : "not one of en ja de es fr it nl pt";
        });
    subcommand.add_option("--readme", options_.readmeFolder,
                          "The installation folder, holding Readme/Readme_EN.htm and the other languages'.");
  }

  // Without --screenshot, PrepareSettingsRig switches the rig to realtime.
  void ConfigureRig(sim::rig::RigOptions& options) override { movasim::PrepareSettingsRig(options_, &options); }

  int Run(sim::rig::Rig& rig) override {
    movasim::SettingsReport report;
    std::string error;
    const int status = movasim::RunSettings(rig, options_, &report, &error);
    if (status != movasim::kExitOk) return movasim::Fail(status, "settings", error);
    std::fputs(movasim::FormatSettingsReport(report).c_str(), stdout);
    // The screenshot path is printed only after a successful run, below the report.
    if (!options_.screenshot.empty()) std::printf("screenshot: %s\n", options_.screenshot.c_str());
    std::fflush(stdout);
    return movasim::kExitOk;
  }

 private:
  movasim::SettingsOptions options_;
};

}  // namespace

MOVASIM_COMMAND(SettingsCommand, "settings",
                "Opens the settings program Movapanl on the simulated machine: a window, or a PNG screenshot.");
