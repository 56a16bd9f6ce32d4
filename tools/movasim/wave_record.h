// What `movasim record` does: patches sources into the unit's inputs,
// records through a WaveIn device the way the Windows audio engine reads a
// WaveCyclic pin (each period it takes what the port copied out behind the
// record position), in the machine's time, and measures each side.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/rig/rig.h"
#include "tools/movasim/exit_status.h"
#include "sim/unit/patch_bay.h"
#include "tools/movasim/audio_file.h"
#include "tools/movasim/sample_format.h"

namespace movasim {

struct PatchedSource {
  unsigned input = 0;  // the unit's input channel, 0-based
  sim::unit::InputSource source;
  std::string text;  // as given
};

// "CH=sine:F", "CH=noise", "CH=silence" or "CH=wav:FILE", CH the unit's
// input channel 1 to 10. Nullopt with a message naming the bad part.
std::optional<PatchedSource> ParseSource(const std::string& text, std::string* error);

struct RecordOptions {
  std::string device;  // WaveIn1-K-N
  double seconds = 1.0;
  SampleFormat format = SampleFormat::S16;
  // Empty: a 1 kHz sine at half scale on the device's two inputs.
  std::vector<PatchedSource> sources;
  unsigned unitIndex = 0;
};

struct SideMeasure {
  unsigned input = 0;  // 0-based
  std::string source;
  double peakDbfs = 0;
  double rmsDbfs = 0;
  double frequencyHz = 0;  // 0 when no tone crosses zero
};

struct RecordReport {
  std::string device;
  unsigned unit = 0;
  uint32_t rate = 0;
  SampleFormat format = SampleFormat::S16;
  uint64_t frames = 0;
  uint64_t overruns = 0;
  uint64_t droppedBytes = 0;
  SideMeasure sides[2];
  Audio audio;  // what was recorded, interleaved stereo
};

// kExitOk, or with a message: kExitDeviceMissing (no such device),
// kExitUsage (a source or format refused), kExitRunFailed.
int RunRecord(sim::rig::Rig& rig, const RecordOptions& options, RecordReport* report,
              std::string* error, const std::function<void(double)>& progress = {});

nlohmann::ordered_json RecordReportJson(const RecordReport& report);
std::string FormatRecordReportText(const RecordReport& report);

}  // namespace movasim
