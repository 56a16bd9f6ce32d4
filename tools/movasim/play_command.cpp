// `movasim play FILE --device WaveOut1-1-N [--unit-index N] [--format F]
// [--tap OUT.wav] [--json]`: plays a sound file through a WaveOut device and reports what
// reached the unit.

#include <cstdio>

#include "tools/movasim/command.h"
#include "tools/movasim/progress_bar.h"
#include "tools/movasim/wave_play.h"

namespace {

// Holds the parsed command-line values between AddOptions and Run. options_ goes to RunPlay as
// filled, except its format, which Run sets from format_.
class PlayCommand : public movasim::Command {
 public:
  void AddOptions(CLI::App& subcommand) override {
    subcommand.add_option("file", file_, "The sound file to play (WAV, or what libsndfile reads).")->required();
    subcommand.add_option("--device", options_.device, "The WaveOut device, e.g. WaveOut1-1-1.")->required();
    subcommand.add_option("--unit-index", options_.unitIndex, movasim::kWaveUnitIndexHelp);
    subcommand.add_option("--format", format_, "Samples on the pin: " + movasim::SampleFormatNames() +
                                                    " (default: the file's own)");
    subcommand.add_option("--tap", options_.tapPath,
                          "Write what reached the device's two outputs on the unit to this WAV (48 kHz float).");
    subcommand.add_flag("--json", json_, "Print one JSON document instead of text.");
  }

  // Checks --format and reads the file before touching the rig, so both failures exit with the
  // usage status; a run failure keeps the status RunPlay returned.
  int Run(sim::rig::Rig& rig) override {
    std::string error;
    if (!format_.empty()) {
      options_.format = movasim::ParseSampleFormat(format_);
      // options_.format is an optional. It stays empty when --format is absent, and a nullopt from
      // ParseSampleFormat here means the name is unknown.
      if (!options_.format)
        return Fail(movasim::kExitUsage, "--format " + format_ + ": use one of " + movasim::SampleFormatNames());
    }
    movasim::Audio audio;
    if (!movasim::ReadAudioFile(file_, &audio, &error)) return Fail(movasim::kExitUsage, error);
    movasim::PlayReport report;
    const int status = movasim::RunPlay(rig, audio, options_, &report, &error, movasim::TerminalProgressBar());
    if (status != movasim::kExitOk) return Fail(status, error);
    // The JSON is indented by two spaces and given its own trailing newline.
    const std::string text = json_ ? movasim::PlayReportJson(report).dump(2) + "\n"
                                   : movasim::FormatPlayReportText(report);
    std::fputs(text.c_str(), stdout);
    return movasim::kExitOk;
  }

 private:
  // Every error is reported under the command name "play".
  static int Fail(int status, const std::string& error) { return movasim::Fail(status, "play", error); }
  std::string file_;
  std::string format_;
  movasim::PlayOptions options_;
  bool json_ = false;
};

}  // namespace

MOVASIM_COMMAND(PlayCommand, "play",
                "Plays a sound file through a WaveOut device and compares it with what reached the unit.");
