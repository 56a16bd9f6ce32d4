// `movasim midi send HEX... [--json] [--script FILE]`: MIDI bytes through
// the first unit's MIDI subdevice and back.

#include <cstdio>
#include <fstream>

#include "tools/movasim/command.h"
#include "tools/movasim/midi_send.h"

namespace {

class MidiCommand : public movasim::Command {
 public:
  void AddOptions(CLI::App& subcommand) override {
    subcommand.require_subcommand(1, 1);
    send_ = subcommand.add_subcommand(
        "send", "Writes MIDI bytes to the MIDI output, lets the unit echo them and reads the input.");
    send_->add_option("bytes", texts_, "The MIDI bytes, one hex byte per argument (90 3C 64).")
        ->each([this](const std::string& text) {
          std::string error;
          if (!movasim::ParseHexBytes({text}, &error)) throw CLI::ValidationError(error);
        });
    // Read while the options are parsed, so a bad script stops the run
    // before the machine starts.
    send_->add_option("--script", scriptPath_,
                      "Play this script of packets from the unit instead of echoing.")
        ->check(CLI::ExistingFile)
        ->check([this](const std::string& path) {
          std::ifstream file(path);
          std::string error;
          script_ = movasim::ParseMidiScript(file, &error);
          return script_ ? std::string() : path + ": " + error;
        });
    send_->add_flag("--json", json_, "Print one JSON document instead of text.");
    send_->footer(
        "Script file: one packet per line, the time in milliseconds after the start (decimals "
        "allowed) and the packet's four bytes in hex, e.g.\n"
        "  0    09 90 3C 64\n"
        "  12.5 08 80 3C 00\n"
        "'#' starts a comment; blank lines are skipped.");
  }

  int Run(sim::rig::Rig& rig) override {
    std::string error;
    std::optional<std::vector<uint8_t>> bytes = movasim::ParseHexBytes(texts_, &error);
    if (!bytes) return Fail(movasim::kExitUsage, error);
    if (bytes->empty() && !script_) return Fail(movasim::kExitUsage, "nothing to send");
    movasim::MidiExchange exchange;
    if (!NT_SUCCESS(movasim::ExchangeMidi(rig, *bytes, script_, &exchange, &error)))
      return Fail(movasim::kExitDeviceMissing, error);
    std::string text = json_ ? movasim::MidiExchangeJson(exchange).dump(2) + "\n"
                             : movasim::FormatMidiExchangeText(exchange);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return movasim::kExitOk;
  }

 private:
  static int Fail(int status, const std::string& message) { return movasim::Fail(status, "midi send", message); }

  CLI::App* send_ = nullptr;
  std::vector<std::string> texts_;
  std::string scriptPath_;
  std::optional<std::vector<sim::unit::ScriptedMidiPacket>> script_;
  bool json_ = false;
};

}  // namespace

MOVASIM_COMMAND(MidiCommand, "midi", "Sends MIDI bytes through the unit's MIDI port and shows what came back.");
