// What `movasim play` does: plays audio through a WaveOut device the way
// the Windows audio engine feeds a WaveCyclic pin (each period it tops up
// the client queue from which the port fills the cyclic buffer behind the
// play position, and keeps it fed with silence once the audio has ended),
// in the machine's time, and compares what reached the unit's two outputs
// of that device with what was played.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/rig/rig.h"
#include "tools/movasim/exit_status.h"
#include "tools/movasim/audio_file.h"
#include "tools/movasim/sample_format.h"

namespace movasim {

struct PlayOptions {
  std::string device;                  // WaveOut1-1-N
  std::optional<SampleFormat> format;  // the audio's natural format when absent
  std::string tapPath;                 // what reached the unit, as a float WAV; empty: none
  unsigned unitIndex = 0;
};

struct PlayReport {
  std::string device;
  unsigned unit = 0;
  uint32_t rate = 0;
  SampleFormat format = SampleFormat::S16;
  unsigned firstOutput = 0;  // the unit's output channel of the left side
  uint64_t frames = 0;       // in the audio
  uint64_t framesPlayed = 0;
  uint64_t pinUnderruns = 0;
  uint64_t unitUnderruns = 0;  // microframes without an OUT packet at the device's outputs
  uint64_t tapFrames = 0;
  // Unit frames (48 kHz) from the pin's start to the audio's first frame
  // at the outputs; absent when the audio is silent or was not found.
  std::optional<int64_t> offset;
  // At the bus rate nothing is resampled: whether every frame arrived as
  // the engine's float of the sample, and how many did not.
  bool compared = false;
  bool bitExact = false;
  uint64_t mismatchedFrames = 0;
  std::vector<float> tap;  // the two outputs, interleaved
};

// Plays `audio`; kExitOk, or with a message naming the problem:
// kExitDeviceMissing (no such device), kExitUsage (a rate other than the
// device's, no frames, a format it refuses), kExitRunFailed.
// `progress` gets the fraction played.
int RunPlay(sim::rig::Rig& rig, const Audio& audio, const PlayOptions& options, PlayReport* report,
            std::string* error, const std::function<void(double)>& progress = {});

nlohmann::ordered_json PlayReportJson(const PlayReport& report);
std::string FormatPlayReportText(const PlayReport& report);

}  // namespace movasim
