// `movasim asio [--seconds S] [--rate R] [--level L] [--loopback] [--sweep]
// [--json]`: a typical ASIO host on the rig's first unit, with a round-trip
// meter through the unit's analog loopback; --sweep measures every buffer
// level at 44.1, 48 and 96 kHz.

#include <cstdio>

#include "tools/movasim/asio_run.h"
#include "tools/movasim/command.h"
#include "tools/movasim/progress_bar.h"

namespace {

// Maps the subcommand's flags onto AsioRunOptions. Run then chooses either the sweep or a single
// run and prints the result as text or JSON; a failure goes through Fail with the exit status the
// run returned.
class AsioCommand : public movasim::Command {
 public:
  void AddOptions(CLI::App& subcommand) override {
    subcommand.add_option("--seconds", options_.seconds, "Simulated seconds to stream (per row with --sweep).")
        ->check(CLI::Range(0.1, 86400.0));
    subcommand.add_option("--rate", options_.rate, "The host's sample rate in Hz.")
        ->check(CLI::IsMember({44100, 48000, 88200, 96000, 176400, 192000}));
    // The range 0 to 9 matches kSweepLevels, which is 10, the number of levels the sweep walks.
    subcommand.add_option("--level", options_.level, "Buffer level BufSize2, 0 to 9.")->check(CLI::Range(0, 9));
    subcommand.add_flag("--loopback", options_.loopback,
                        "Patch output 0 back into input 0 on the unit and measure the round trip.");
    subcommand.add_flag("--sweep", sweep_, "Measure every buffer level at 44.1, 48 and 96 kHz.");
    subcommand.add_flag("--json", json_, "Print one JSON document instead of text.");
  }

  int Run(sim::rig::Rig& rig) override {
    std::string error;
    if (sweep_) {
      std::vector<movasim::SweepRow> rows;
      // The sweep defaults to 1.5 s per row. Across 3 rates × 10 levels that makes 30 rows, or 45
      // simulated seconds.
      const double seconds = secondsGiven() ? options_.seconds : 1.5;
      const int status = movasim::RunAsioSweep(rig, seconds, &rows, &error, movasim::TerminalProgressBar());
      if (status != movasim::kExitOk) return movasim::Fail(status, "asio", error);
      // dump(2) has no trailing newline, so one is added; the text formatter already ends each row
      // with one.
      const std::string text = json_ ? movasim::SweepJson(rows).dump(2) + "\n" : movasim::FormatSweepText(rows);
      std::fputs(text.c_str(), stdout);
      return movasim::kExitOk;
    }
    movasim::AsioRunReport report;
    const int status = movasim::RunAsio(rig, options_, &report, &error);
    if (status != movasim::kExitOk) return movasim::Fail(status, "asio", error);
    const std::string text =
        json_ ? movasim::AsioReportJson(report).dump(2) + "\n" : movasim::FormatAsioReportText(report);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return movasim::kExitOk;
  }

 private:
  // A value equal to the default counts as not given. An explicit --seconds 10 is therefore
  // ignored by the sweep, which uses 1.5 instead.
  bool secondsGiven() const { return options_.seconds != movasim::AsioRunOptions{}.seconds; }
  movasim::AsioRunOptions options_;
  bool sweep_ = false;
  bool json_ = false;
};

}  // namespace

MOVASIM_COMMAND(AsioCommand, "asio",
                "Runs an ASIO host through the ASIO driver; --loopback measures the round trip, --sweep every level.");
