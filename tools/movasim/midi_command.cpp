// `movasim midi send HEX...|--file FILE [--script FILE] [--unit-index N]
// [--json]` and `movasim midi receive --seconds S [--script FILE]
// [--unit-index N] [--json]`: MIDI through a unit's MIDI device, by
// default the first unit's that has one.

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tools/movasim/command.h"
#include "tools/movasim/midi_messages.h"
#include "tools/movasim/midi_send.h"

namespace {

// One hour, the upper bound for --seconds. The lower bound is 0.001.
constexpr double kMaxReceiveSeconds = 3600.0;

class MidiCommand : public movasim::Command {
 public:
  // Exactly one of `send` and `receive` must be given. Each hex byte is checked while parsing, so
  // a bad byte is a usage error before the rig starts, and --file cannot be combined with bytes.
  void AddOptions(CLI::App& subcommand) override {
    subcommand.require_subcommand(1, 1);
    send_ = subcommand.add_subcommand(
        "send", "Writes MIDI bytes to the MIDI output, lets the unit echo them and reads the input.");
    CLI::Option* bytes = send_->add_option("bytes", texts_, "The MIDI bytes, one hex byte per argument (90 3C 64).")
        ->each([this](const std::string& text) {
          std::string error;
          if (!movasim::ParseHexBytes({text}, &error)) throw CLI::ValidationError(error);
        });
    send_->add_option("--file", filePath_, "Send the bytes of this binary file (a .syx, say) instead.")
        ->check(CLI::ExistingFile)
        ->excludes(bytes);
    AddCommonOptions(*send_, "Play this script of packets from the unit instead of echoing.");
    receive_ = subcommand.add_subcommand(
        "receive", "Prints what the unit sends on its MIDI input, one message a line with its time in seconds.");
    receive_->add_option("--seconds", seconds_, "Simulated seconds to listen.")
        ->required()
        ->check(CLI::Range(0.001, kMaxReceiveSeconds));
    AddCommonOptions(*receive_, "The unit plays this script of packets; without one it stays quiet.");
  }

  // Bytes are read and checked to be whole MIDI messages before any unit is chosen, so bad input
  // fails with kExitUsage. A missing MIDI unit gives kExitDeviceMissing, and a failed exchange or
  // reception gives kExitRunFailed.
  int Run(sim::rig::Rig& rig) override {
    const char* where = send_->parsed() ? "midi send" : "midi receive";
    std::string error;
    std::vector<uint8_t> bytes;
    if (send_->parsed()) {
      if (!ReadBytes(&bytes, &error)) return movasim::Fail(movasim::kExitUsage, where, error);
      if (std::string problem = movasim::CheckWholeMidiMessages(bytes); !problem.empty())
        return movasim::Fail(movasim::kExitUsage, where, problem + "; nothing was sent");
    }
    const movasim::MidiScript& script = script_;
    // A send with no bytes is allowed only when a script gives the unit something to play.
    if (send_->parsed() && bytes.empty() && !script) return movasim::Fail(movasim::kExitUsage, where, "nothing to send");
    std::optional<movasim::UnitFacts> unit = movasim::ChooseMidiUnit(rig, unitIndex_, &error);
    if (!unit) return movasim::Fail(movasim::kExitDeviceMissing, where, error);

    std::string text;
    if (send_->parsed()) {
      movasim::MidiExchange exchange;
      if (!NT_SUCCESS(movasim::ExchangeMidi(rig, *unit, bytes, script, &exchange, &error)))
        return movasim::Fail(movasim::kExitRunFailed, where, error);
      text = json_ ? movasim::MidiExchangeJson(exchange).dump(2) + "\n" : movasim::FormatMidiExchangeText(exchange);
    } else {
      movasim::MidiReception reception;
      if (!NT_SUCCESS(movasim::ReceiveMidi(rig, *unit, script, seconds_, &reception, &error)))
        return movasim::Fail(movasim::kExitRunFailed, where, error);
      text = json_ ? movasim::MidiReceptionJson(reception).dump(2) + "\n"
                   : movasim::FormatMidiReceptionText(reception);
    }
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return movasim::kExitOk;
  }

 private:
  // Both subcommands bind these options to the same members. Only one subcommand is parsed per
  // run, so they never clash.
  void AddCommonOptions(CLI::App& app, const std::string& scriptHelp) {
    // Read while the options are parsed, so a bad script stops the run
    // before the machine starts.
    app.add_option("--script", scriptPath_, scriptHelp)
        ->check(CLI::ExistingFile)
        ->check([this](const std::string& path) {
          std::ifstream file(path);
          std::string error;
          script_ = movasim::ParseMidiScript(file, &error);
          return script_ ? std::string() : path + ": " + error;
        });
    app.add_option("--unit-index", unitIndex_,
                   "The unit to use, counted from 0 in the order of the --unit options (default: the first "
                   "with a MIDI device).");
    app.add_flag("--json", json_, "Print one JSON document instead of text.");
    app.footer(
        "Script file: one packet per line, the time in milliseconds after the start (decimals "
        "allowed) and the packet's four bytes in hex, e.g.\n"
        "  0    09 90 3C 64\n"
        "  12.5 08 80 3C 00\n"
        "'#' starts a comment; blank lines are skipped.");
  }

  // Without --file, the hex arguments are parsed again (they were already checked one by one).
  // With --file, the whole file is read as binary. An empty file succeeds with no bytes, and Run
  // then refuses it unless a script was given.
  bool ReadBytes(std::vector<uint8_t>* bytes, std::string* error) const {
    if (filePath_.empty()) {
      std::optional<std::vector<uint8_t>> parsed = movasim::ParseHexBytes(texts_, error);
      if (parsed) *bytes = std::move(*parsed);
      return parsed.has_value();
    }
    std::ifstream file(filePath_, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file.bad() && file.is_open()) return true;
    *error = filePath_ + ": cannot be read";
    return false;
  }

  CLI::App* send_ = nullptr;
  CLI::App* receive_ = nullptr;
  std::vector<std::string> texts_;
  std::string filePath_;
  std::string scriptPath_;
  movasim::MidiScript script_;
  // Left unset, the help text says the first unit with a MIDI device is used.
  std::optional<unsigned> unitIndex_;
  // Required only by `receive`.
  double seconds_ = 0;
  bool json_ = false;
};

}  // namespace

MOVASIM_COMMAND(MidiCommand, "midi", "Sends MIDI bytes through a unit's MIDI port and shows what came back, or listens.");
