// What `movasim` does with no subcommand: a short tour of the whole package
// on the first unit, each step checked, then a table of what ran and what
// was checked. Steps: the control device's status, the subdevice list after
// a rate change through the control device, a random 16-bit file played
// through a WaveOut device and compared at the unit, the patch bay's 1 kHz
// tone recorded through a WaveIn device, and MIDI echoed by the unit.
#pragma once

#include <string>
#include <vector>

#include "sim/rig/rig.h"

namespace movasim {

struct DemoStep {
  std::string name;     // what ran
  std::string checked;  // what was measured, against what was expected
  bool ok = false;
};

struct DemoReport {
  std::string details;  // what each step showed, for a person
  std::vector<DemoStep> steps;
  bool ok() const;
};

void RunDemo(sim::rig::Rig& rig, DemoReport* report);
std::string FormatDemoSummary(const DemoReport& report);

}  // namespace movasim
