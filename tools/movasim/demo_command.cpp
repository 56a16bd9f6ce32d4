// `movasim demo` (also `movasim` alone): a short tour of the package on the
// first unit with a table of what ran and what was checked.

#include <cstdio>

#include "tools/movasim/command.h"
#include "tools/movasim/demo.h"

namespace {

class DemoCommand : public movasim::Command {
 public:
  void AddOptions(CLI::App&) override {}
  int Run(sim::rig::Rig& rig) override {
    movasim::DemoReport report;
    movasim::RunDemo(rig, &report);
    std::fputs(report.details.c_str(), stdout);
    std::fputs("\nSummary:\n", stdout);
    std::fputs(movasim::FormatDemoSummary(report).c_str(), stdout);
    return report.ok() ? movasim::kExitOk : movasim::kExitRunFailed;
  }
};

}  // namespace

MOVASIM_COMMAND(DemoCommand, "demo",
                "A short tour of the package on the first unit: status, devices, play, record, MIDI; the default.");
