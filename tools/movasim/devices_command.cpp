// `movasim devices [--json]`: every registered subdevice as a Windows audio
// client sees it.

#include <cstdio>

#include "tools/movasim/command.h"
#include "tools/movasim/wave_devices.h"

namespace {

class DevicesCommand : public movasim::Command {
 public:
  void AddOptions(CLI::App& subcommand) override {
    subcommand.add_flag("--json", json_, "Print one JSON document instead of text.");
  }
  // Collects the devices once and prints either JSON indented by two spaces or the text form. It
  // returns kExitOk even when nothing is registered.
  int Run(sim::rig::Rig& rig) override {
    const nlohmann::ordered_json devices = movasim::CollectDevices(rig);
    const std::string text = json_ ? devices.dump(2) + "\n" : movasim::FormatDevicesText(devices);
    std::fputs(text.c_str(), stdout);
    return movasim::kExitOk;
  }

 private:
  // Set by --json.
  bool json_ = false;
};

}  // namespace

MOVASIM_COMMAND(DevicesCommand, "devices",
                "Lists the registered wave and MIDI subdevices: pins, data ranges, nodes and connections.");
