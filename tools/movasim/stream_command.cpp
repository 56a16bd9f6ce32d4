// `movasim stream [--seconds N] [--rate R] [--level L] [--json]`: streams on
// every high-speed unit with an internal client and reports what the
// engine, the unit and the client saw.

#include <cstdio>

#include "tools/movasim/command.h"
#include "tools/movasim/progress_bar.h"
#include "tools/movasim/stream.h"

namespace {

class StreamCommand : public movasim::Command {
 public:
  void AddOptions(CLI::App& subcommand) override {
    subcommand.add_option("--seconds", options_.seconds, "Simulated seconds to stream.")
        ->check(CLI::Range(0.001, 86400.0));
    subcommand.add_option("--rate", options_.rate, "The client's sample rate in Hz.")
        ->check(CLI::IsMember({32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000}));
    subcommand.add_option("--level", options_.level, "Buffer level BufSize2, 0 to 9.")->check(CLI::Range(0, 9));
    subcommand.add_flag("--json", json_, "Print one JSON document instead of text.");
  }

  int Run(sim::rig::Rig& rig) override {
    movasim::StreamReport report;
    std::string error;
    const int status = movasim::RunStream(rig, options_, &report, &error, movasim::TerminalProgressBar());
    if (status != movasim::kExitOk) return movasim::Fail(status, "stream", error);
    const std::string text = json_ ? movasim::StreamReportJson(report).dump(2) + "\n"
                                   : movasim::FormatStreamReportText(report);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return movasim::kExitOk;
  }

 private:
  movasim::StreamOptions options_;
  bool json_ = false;
};

}  // namespace

MOVASIM_COMMAND(StreamCommand, "stream",
                "Streams audio on every high-speed unit with an internal client and reports the result.");
