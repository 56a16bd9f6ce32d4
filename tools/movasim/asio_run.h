// What `movasim asio` does: installs and registers the ASIO driver on the
// rig's machine, sets the buffer level as the settings program does, and
// runs a typical ASIO host against it (tools/asio-host) for a while in
// simulated time. With a loopback it patches an output channel back into
// an input on the unit (through the unit's converters) and measures the
// round trip: an impulse written in one buffer switch, found in the input
// buffers N frames later, against the input plus output latency the driver
// reports. The sweep does that for every buffer level at 44.1, 48 and
// 96 kHz.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/rig/rig.h"
#include "tools/movasim/exit_status.h"
#include "tools/asio-host/asio_host.h"
#include "tools/asio-host/driver_install.h"

namespace movasim {

struct AsioRunOptions {
  double seconds = 10.0;
  uint32_t rate = 48000;
  uint32_t level = 5;  // BufSize2
  bool loopback = false;
  unsigned outputChannel = 0;  // patched back into
  unsigned inputChannel = 0;
};

struct LoopbackResult {
  uint32_t impulsesSent = 0;
  uint32_t impulsesFound = 0;
  int64_t measured = 0;  // median round trip, frames
  int64_t minimum = 0;
  int64_t maximum = 0;
};

struct AsioRunReport {
  AsioRunOptions options;
  std::vector<asiohost::InstalledDriver> drivers;
  asiohost::DriverInfo info;
  asiohost::HostStats stats;
  ASIOError startResult = ASE_OK;
  LoopbackResult loopback;
  double wallSeconds = 0;
  int64_t reportedRoundTrip() const { return int64_t{info.inputLatency} + info.outputLatency; }
};

// kExitOk; kExitDeviceMissing with a message when there is no unit or
// the driver object finds none it can use; otherwise kExitRunFailed.
int RunAsio(sim::rig::Rig& rig, const AsioRunOptions& options, AsioRunReport* report, std::string* error);
nlohmann::json AsioReportJson(const AsioRunReport& report);
std::string FormatAsioReportText(const AsioRunReport& report);

struct SweepRow {
  uint32_t rate = 0;
  uint32_t level = 0;
  LONG bufferFrames = 0;
  LONG inputLatency = 0;
  LONG outputLatency = 0;
  int64_t reported = 0;
  int64_t measured = 0;  // 0 when no impulse came back
  uint32_t impulsesFound = 0;
  uint64_t lostBuffers = 0;
  int64_t difference() const { return measured - reported; }
};

inline constexpr uint32_t kSweepRates[] = {44100, 48000, 96000};
inline constexpr uint32_t kSweepLevels = 10;

// Every level at every sweep rate, `seconds` each; `progress` gets the
// fraction done after each row.
int RunAsioSweep(sim::rig::Rig& rig, double seconds, std::vector<SweepRow>* rows, std::string* error,
                 const std::function<void(double)>& progress);
nlohmann::json SweepJson(const std::vector<SweepRow>& rows);
std::string FormatSweepText(const std::vector<SweepRow>& rows);

}  // namespace movasim
