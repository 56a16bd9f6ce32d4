// `movasim record OUT.wav --device WaveIn1-1-N [--unit-index N] --seconds S
// [--source CH=sine:F|noise|silence|wav:FILE]... [--format F] [--json]`: records
// the unit's inputs through a WaveIn device, the patch bay feeding them.

#include <cstdio>

#include "tools/movasim/command.h"
#include "tools/movasim/progress_bar.h"
#include "tools/movasim/wave_play.h"
#include "tools/movasim/wave_record.h"

namespace {

// Collects option text in AddOptions and turns it into options_ in Run; only the --format and
// --source texts need parsing there.
class RecordCommand : public movasim::Command {
 public:
  void AddOptions(CLI::App& subcommand) override {
    subcommand.add_option("file", file_, "The WAV file to write.")->required();
    subcommand.add_option("--device", options_.device, "The WaveIn device, e.g. WaveIn1-1-1.")->required();
    subcommand.add_option("--unit-index", options_.unitIndex, movasim::kWaveUnitIndexHelp);
    // CLI11 rejects durations outside 1 ms to one hour before Run is called.
    subcommand.add_option("--seconds", options_.seconds, "Simulated seconds to record.")
        ->required()
        ->check(CLI::Range(0.001, 3600.0));
    subcommand.add_option("--source", sources_,
                          "What the patch bay feeds an input, CH=sine:F|noise|silence|wav:FILE (CH 1 to 10; "
                          "a WAV at 48 kHz); repeatable. Default: a 1 kHz sine at half scale on the device's "
                          "two inputs.");
    subcommand.add_option("--format", format_, "Samples on the pin: " + movasim::SampleFormatNames() +
                                                    " (default s16)");
    subcommand.add_flag("--json", json_, "Print one JSON document instead of text.");
  }

  // Every option is checked before RunRecord, so a bad --format or --source exits with the usage
  // status and the rig never runs.
  int Run(sim::rig::Rig& rig) override {
    std::string error;
    if (!format_.empty()) {
      std::optional<movasim::SampleFormat> format = movasim::ParseSampleFormat(format_);
      if (!format)
        return Fail(movasim::kExitUsage, "--format " + format_ + ": use one of " + movasim::SampleFormatNames());
      // Unlike in play, the format here is a plain value, so without --format it keeps
      // RecordOptions' own default.
      options_.format = *format;
    }
    // Sources keep their command-line order. The first text ParseSource rejects stops the command,
    // with ParseSource's message.
    for (const std::string& text : sources_) {
      std::optional<movasim::PatchedSource> source = movasim::ParseSource(text, &error);
      if (!source) return Fail(movasim::kExitUsage, error);
      options_.sources.push_back(*source);
    }
    movasim::RecordReport report;
    const int status = movasim::RunRecord(rig, options_, &report, &error, movasim::TerminalProgressBar());
    if (status != movasim::kExitOk) return Fail(status, error);
    // The WAV is written only after a successful run, in the chosen pin format. A write failure
    // counts as a run failure, not a usage one.
    if (!movasim::WriteAudioFile(file_, report.audio, options_.format, &error))
      return Fail(movasim::kExitRunFailed, error);
    const std::string text = json_ ? movasim::RecordReportJson(report).dump(2) + "\n"
                                   : movasim::FormatRecordReportText(report);
    std::fputs(text.c_str(), stdout);
    return movasim::kExitOk;
  }

 private:
  // Errors are reported under the name "record".
  static int Fail(int status, const std::string& error) { return movasim::Fail(status, "record", error); }
  std::string file_;
  std::string format_;
  std::vector<std::string> sources_;
  movasim::RecordOptions options_;
  bool json_ = false;
};

}  // namespace

MOVASIM_COMMAND(RecordCommand, "record",
                "Records the unit's inputs through a WaveIn device, the patch bay feeding chosen sources.");
