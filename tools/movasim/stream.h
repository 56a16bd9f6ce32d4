// What `movasim stream` does: attaches an internal client to every
// high-speed unit's engine through the same client map the wave streams and
// the ASIO service use (a tone on the four render channels, level meters on
// the ten capture channels, a patch-bay tone on the unit's first input),
// streams for a while in simulated time and reports what the engine, the
// unit and the client saw.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/rig/rig.h"
#include "tools/movasim/exit_status.h"

namespace movasim {

struct StreamOptions {
  double seconds = 10.0;
  uint32_t rate = 48000;  // the client's rate
  uint32_t level = 5;     // BufSize2
  double toneHz = 1000.0;  // patched into each unit's input 0
};

struct StreamUnitReport {
  unsigned index = 0;
  uint64_t inRequests = 0;
  uint64_t outRequests = 0;
  uint32_t minRequestFrames = 0;
  uint32_t maxRequestFrames = 0;
  uint32_t mismatchedRequests = 0;
  uint64_t underruns = 0;
  uint64_t malformedPackets = 0;
  uint32_t brokenStreams = 0;
  uint32_t watchdogRestarts = 0;
  uint64_t busFramesIn = 0;
  uint64_t busFramesOut = 0;
  uint64_t clientFramesRendered = 0;
  uint64_t clientFramesCaptured = 0;
  double expectedRendered = 0;  // bus frames x rate / 48000
  double expectedCaptured = 0;
  double toneLevelDbfs = 0;  // peak of capture channel 0
  double toneFrequencyHz = 0;
  uint32_t startFrame = 0;  // bus frame of the first data cycle's IN request
  double cpuMeanUs = 0;     // per IN completion's data cycle
  double cpuP99Us = 0;
  double cpuMaxUs = 0;
};

struct StreamReport {
  StreamOptions options;
  uint32_t requestMilliseconds = 0;  // T1
  std::vector<StreamUnitReport> units;
  double wallSeconds = 0;
  double simulatedPerWallSecond = 0;
};

// Streams on every high-speed unit of the started rig. `progress`, when
// given, is called with the fraction done. kExitDeviceMissing with a message
// when there is no high-speed unit, kExitRunFailed when one does not stream.
int RunStream(sim::rig::Rig& rig, const StreamOptions& options, StreamReport* report,
              std::string* error, const std::function<void(double)>& progress = {});

nlohmann::ordered_json StreamReportJson(const StreamReport& report);
std::string FormatStreamReportText(const StreamReport& report);

}  // namespace movasim
