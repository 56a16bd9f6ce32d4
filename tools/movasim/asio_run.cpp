/*
 * Runs an ASIO host against the driver on the rig's first unit and reports what the driver says
 * and, with a loopback, what was measured. RunAsio installs and registers the driver and patches
 * the loopback if asked. Then, on a client thread, it writes the buffer level through the control
 * device, looks up the driver's class id, and opens, starts, streams and closes the host.
 * LoopbackMeter is fed from every buffer switch and read only after that thread has returned.
 * RunAsioSweep repeats RunAsio with a loopback for each rate and level, and the JSON and text
 * formatters turn a report or the sweep rows into output.
 */
#include "tools/movasim/asio_run.h"

#include "tools/movasim/command.h"

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "asio/asio_identity.h"
#include "common/control_codes.h"
#include "common/settings_record.h"
#include "sim/unit/tarvik_unit.h"

namespace movasim {

namespace {

// The impulse is written at half of full scale.
constexpr double kImpulseLevel = 0.5;
// For 16-bit input this is about 1638 out of 32768.
constexpr double kDetectThreshold = 0.05;  // of full scale
constexpr int64_t kPeakWindow = 64;        // frames after the crossing searched for the peak

// The settings program's write of the buffer level (while nothing streams
// it takes effect at once).
bool WriteBufferLevel(uint32_t level) {
  HANDLE device =
      CreateFileA("\\\\.\\Movakern001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return false;
  // Holds the settings record plus one trailing ULONG. The same buffer serves as both input and
  // output for both codes.
  BYTE record[sizeof(SETTINGS_RECORD) + sizeof(ULONG)] = {};
  DWORD returned = 0;
  // GET fills every field first, so the SET below sends back the current settings with only
  // BufSize2 changed.
  bool ok = DeviceIoControl(device, IOCTL_DEV_GET_SETTINGS, record, sizeof(record), record, sizeof(record), &returned,
                            nullptr) != FALSE;
  reinterpret_cast<SETTINGS_RECORD*>(record)->BufSize2 = level;
  // Because of &&, SET is skipped when GET failed, so a record of zeros is never written.
  ok = ok && DeviceIoControl(device, IOCTL_DEV_SET_SETTINGS, record, sizeof(record), record, sizeof(record), &returned,
                             nullptr) != FALSE;
  CloseHandle(device);
  return ok;
}

// Impulses on one output, found again on one input. Runs in the host's
// buffer switches, on the driver's thread; read once the host has closed.
class LoopbackMeter {
 public:
  LoopbackMeter(unsigned output, unsigned input, uint32_t rate) : output_(output), input_(input), rate_(rate) {}

  // view.position counts frames through the end of this buffer, so first is the frame number of
  // its first sample. For example, position 1024 with 256 frames gives first = 768.
  void OnSwitch(const asiohost::SwitchView& view) {
    const int64_t first = int64_t(view.position) - view.frames;
    // The period is fixed on the first switch as max(rate / 2, 8 × frames). At 48000 Hz with 256
    // frames that is 24000; with 4096 frames it is 32768.
    if (period_ == 0) period_ = std::max<int64_t>(rate_ / 2, 8 * int64_t{view.frames});
    // An outstanding impulse is looked for in this buffer's input before a new one may be sent.
    if (armed_) Detect(view, first);
    // Sends only when no impulse is pending and the schedule is due. Only sample 0 of the output
    // buffer is overwritten.
    if (!armed_ && first >= nextImpulse_ && output_ < view.outputs.size()) {
      // At 0.5 of full scale this writes 1073741823 for 32-bit samples or 16383 for 16-bit
      // samples.
      const double full = view.sampleBytes == 4 ? 2147483647.0 : 32767.0;
      if (view.sampleBytes == 4)
        static_cast<int32_t*>(view.outputs[output_])[0] = int32_t(kImpulseLevel * full);
      else
        static_cast<int16_t*>(view.outputs[output_])[0] = int16_t(kImpulseLevel * full);
      // The send time is the frame number of sample 0, and it is the base every measured delay is
      // taken from.
      sentAt_ = first;
      armed_ = true;
      crossing_ = false;
      nextImpulse_ = first + period_;
      ++sent_;
    }
  }

  // measured is the median of the delays found, or the upper middle value when the count is even:
  // for {10, 12, 14, 20} it is sorted[2] = 14. With nothing found, every field stays 0.
  LoopbackResult Result() const {
    LoopbackResult result;
    result.impulsesSent = sent_;
    result.impulsesFound = uint32_t(found_.size());
    if (found_.empty()) return result;
    std::vector<int64_t> sorted = found_;
    std::sort(sorted.begin(), sorted.end());
    result.measured = sorted[sorted.size() / 2];
    result.minimum = sorted.front();
    result.maximum = sorted.back();
    return result;
  }

 private:
  // Dividing by 2^31 or 2^15 maps the most negative sample to exactly 1.0.
  void Detect(const asiohost::SwitchView& view, int64_t first) {
    if (input_ >= view.inputs.size()) return;
    const double full = view.sampleBytes == 4 ? 2147483648.0 : 32768.0;
    // The loop stops as soon as Finish disarms the meter, so no later sample of this buffer starts
    // a new crossing.
    for (LONG i = 0; i < view.frames && armed_; ++i) {
      const double x = std::fabs((view.sampleBytes == 4 ? static_cast<const int32_t*>(view.inputs[input_])[i]
                                                        : static_cast<const int16_t*>(view.inputs[input_])[i]) /
                                 full);
      const int64_t at = first + i;
      // The first sample at or above the threshold starts a crossing. Any larger sample within 64
      // frames of the current peak then moves the peak, which pushes the window forward.
      if (!crossing_ && x >= kDetectThreshold) {
        crossing_ = true;
        peak_ = x;
        peakAt_ = at;
      } else if (crossing_ && at <= peakAt_ + kPeakWindow && x > peak_) {
        peak_ = x;
        peakAt_ = at;
      }
      // The peak counts as final at the first sample more than 64 frames past it. If the buffer
      // ends first, crossing_ carries the search into the next switch.
      if (crossing_ && at > peakAt_ + kPeakWindow) Finish();
    }
    // An impulse that never came back is given up before the next.
    if (armed_ && !crossing_ && first + view.frames > sentAt_ + period_) armed_ = false;
  }
  // Records the delay in frames: an impulse sent at 24000 whose peak is at 24512 records 512.
  void Finish() {
    found_.push_back(peakAt_ - sentAt_);
    armed_ = false;
    crossing_ = false;
  }

  unsigned output_, input_;
  uint32_t rate_;
  // A period of 0 means it has not been set yet; OnSwitch sets it on the first switch.
  int64_t period_ = 0;
  // Starting at 0 makes the first switch with first >= 0 send the first impulse.
  int64_t nextImpulse_ = 0;
  // True while an impulse has been sent and is neither found nor given up.
  bool armed_ = false;
  // True once the threshold was crossed and the peak search is under way.
  bool crossing_ = false;
  int64_t sentAt_ = 0;
  int64_t peakAt_ = 0;
  double peak_ = 0;
  uint32_t sent_ = 0;
  std::vector<int64_t> found_;
};

// Installs Movlink6.dll on the machine, then registers it from a client thread. RunAsio reads
// *registered as soon as this returns, and it is true only for S_OK.
void InstallAndRegister(sim::rig::Rig& rig, bool* registered) {
  asiohost::InstallMovlink6(rig.machine());
  rig.RunClient([&] { *registered = asiohost::RegisterServer("Movlink6.dll") == S_OK; });
}

}  // namespace

int RunAsio(sim::rig::Rig& rig, const AsioRunOptions& options, AsioRunReport* report, std::string* error) {
  report->options = options;
  // The comma operator sets the message and returns kExitDeviceMissing in one statement.
  if (rig.units().empty()) return *error = "no unit", kExitDeviceMissing;
  bool registered = false;
  InstallAndRegister(rig, &registered);
  if (!registered) return *error = "DllRegisterServer failed", kExitRunFailed;
  // Feeds the chosen input from the chosen output inside the unit before anything streams. The
  // sweep repeats this for every row.
  if (options.loopback)
    rig.units()[0]->unit().PatchInput(options.inputChannel, sim::unit::Loopback{options.outputChannel});

  // The meter exists even without a loopback, but no switch ever reaches it then, so the loopback
  // result stays all zeros.
  LoopbackMeter meter(options.outputChannel, options.inputChannel, options.rate);
  int status = kExitOk;
  const auto wallStart = std::chrono::steady_clock::now();
  rig.RunClient([&] {
    // The level is written before the host opens, while nothing streams, so it applies at once.
    if (!WriteBufferLevel(options.level)) {
      *error = "the buffer level could not be set";
      status = kExitRunFailed;
      return;
    }
    CoInitialize(nullptr);
    report->drivers = asiohost::ListAsioDrivers();
    CLSID classId = {};
    // If several installed drivers carry kAsioDriverName, the last one listed decides classId.
    for (const auto& driver : report->drivers) {
      if (driver.name != kAsioDriverName) continue;
      // Widens each char of the class id into a char16_t for CLSIDFromString, which holds for its
      // ASCII text.
      std::u16string text(driver.classId.begin(), driver.classId.end());
      CLSIDFromString(text.c_str(), &classId);
    }
    asiohost::HostOptions host;
    host.rate = options.rate;
    if (options.loopback) host.onSwitch = [&](const asiohost::SwitchView& view) { meter.OnSwitch(view); };
    {
      asiohost::AsioHost asio(host);
      if (!asio.Open(classId, error)) {
        // The driver object opens only on a unit it can use.
        report->info = asio.info();
        status = kExitDeviceMissing;
      } else {
        report->startResult = asio.Start();
        // Converts seconds to milliseconds, so 1.5 s becomes 1500 ms.
        asio.RunFor(DWORD(options.seconds * 1000));
        asio.Close();
        report->info = asio.info();
        report->stats = asio.stats();
        // A failed start still records the driver's info and stats; only the status and message
        // mark the failure.
        if (report->startResult != ASE_OK) status = kExitRunFailed, *error = "start failed";
      }
    }
    CoUninitialize();
  });
  // Wall-clock time for the whole client run, kept for comparison with the simulated seconds
  // requested.
  report->wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  // Safe to read now, because RunClient has returned and the host's switches have stopped.
  report->loopback = meter.Result();
  return status;
}

nlohmann::json AsioReportJson(const AsioRunReport& report) {
  const asiohost::DriverInfo& info = report.info;
  nlohmann::json json;
  json["drivers"] = nlohmann::json::array();
  for (const auto& d : report.drivers)
    json["drivers"].push_back({{"name", d.name}, {"clsid", d.classId}, {"description", d.description}});
  json["driver"] = {{"name", info.name},
                    {"version", info.version},
                    {"init", info.initialised},
                    {"error_text", info.errorText},
                    {"inputs", info.inputNames},
                    {"outputs", info.outputNames},
                    {"sample_type", info.sampleType == ASIOSTInt32LSB ? "ASIOSTInt32LSB" : "ASIOSTInt16LSB"}};
  json["buffer_size"] = {{"min", info.minSize},
                         {"max", info.maxSize},
                         {"preferred", info.preferredSize},
                         {"granularity", info.granularity}};
  nlohmann::json rates = nlohmann::json::object();
  // Keys are whole rates as strings, such as "48000", mapped to whether the driver answered
  // ASE_OK.
  for (const auto& [rate, result] : info.canRates) rates[std::to_string(int(rate))] = result == ASE_OK;
  json["can_sample_rate"] = rates;
  json["sample_rate"] = info.rate;
  json["level"] = report.options.level;
  json["seconds"] = report.options.seconds;
  json["latency"] = {{"input", info.inputLatency},
                     {"output", info.outputLatency},
                     {"round_trip_reported", report.reportedRoundTrip()}};
  json["switches"] = report.stats.switches;
  json["lost_buffers"] = report.stats.lostBuffers;
  json["repeated_buffers"] = report.stats.repeatedBuffers;
  json["reset_requests"] = report.stats.resetRequests;
  // difference is measured minus reported, for example 530 − 512 = 18 frames.
  if (report.options.loopback) {
    const LoopbackResult& l = report.loopback;
    json["loopback"] = {{"output_channel", report.options.outputChannel},
                        {"input_channel", report.options.inputChannel},
                        {"impulses_sent", l.impulsesSent},
                        {"impulses_found", l.impulsesFound},
                        {"round_trip_measured", l.measured},
                        {"round_trip_min", l.minimum},
                        {"round_trip_max", l.maximum},
                        {"round_trip_reported", report.reportedRoundTrip()},
                        {"difference", l.measured - report.reportedRoundTrip()}};
  }
  json["wall_seconds"] = report.wallSeconds;
  return json;
}

std::string FormatAsioReportText(const AsioRunReport& report) {
  const asiohost::DriverInfo& info = report.info;
  std::string text;
  // snprintf truncates any line longer than 255 characters, such as one with very long driver
  // names.
  char line[256];
  for (const auto& d : report.drivers) {
    std::snprintf(line, sizeof line, "ASIO driver \"%s\" %s (%s)\n", d.name.c_str(), d.classId.c_str(),
                  d.description.c_str());
    text += line;
  }
  std::snprintf(line, sizeof line, "%s, version %d: %d inputs, %d outputs, %s\n", info.name.c_str(), int(info.version),
                int(info.inputs), int(info.outputs), info.sampleType == ASIOSTInt32LSB ? "32-bit" : "16-bit");
  text += line;
  std::snprintf(line, sizeof line, "%.0f Hz, buffer level %u: %d frames; latency in %d, out %d, round trip %lld\n",
                info.rate, report.options.level, int(info.preferredSize), int(info.inputLatency),
                int(info.outputLatency), static_cast<long long>(report.reportedRoundTrip()));
  text += line;
  std::snprintf(line, sizeof line, "%.1f s: %llu switches, %llu lost, %llu repeated, %u reset requests\n",
                report.options.seconds, static_cast<unsigned long long>(report.stats.switches),
                static_cast<unsigned long long>(report.stats.lostBuffers),
                static_cast<unsigned long long>(report.stats.repeatedBuffers), report.stats.resetRequests);
  text += line;
  if (report.options.loopback) {
    const LoopbackResult& l = report.loopback;
    std::snprintf(line, sizeof line,
                  "Loopback output %u -> input %u: %u of %u impulses back, round trip %lld frames (%lld..%lld), "
                  "reported %lld, difference %lld\n",
                  report.options.outputChannel, report.options.inputChannel, l.impulsesFound, l.impulsesSent,
                  static_cast<long long>(l.measured), static_cast<long long>(l.minimum),
                  static_cast<long long>(l.maximum), static_cast<long long>(report.reportedRoundTrip()),
                  static_cast<long long>(l.measured - report.reportedRoundTrip()));
    text += line;
  }
  return text;
}

// The total is 3 rates × 10 levels = 30, so progress gets 1/30, 2/30 and so on up to 1. The first
// row that fails stops the sweep with its status, and the rows already done stay in *rows.
int RunAsioSweep(sim::rig::Rig& rig, double seconds, std::vector<SweepRow>* rows, std::string* error,
                 const std::function<void(double)>& progress) {
  const size_t total = std::size(kSweepRates) * kSweepLevels;
  for (uint32_t rate : kSweepRates) {
    for (uint32_t level = 0; level < kSweepLevels; ++level) {
      AsioRunOptions options;
      options.seconds = seconds;
      options.rate = rate;
      options.level = level;
      options.loopback = true;
      AsioRunReport report;
      // Each row reinstalls and re-registers the driver and rewrites the level through RunAsio.
      const int status = RunAsio(rig, options, &report, error);
      if (status != kExitOk) return status;
      SweepRow row;
      row.rate = rate;
      row.level = level;
      row.bufferFrames = report.info.preferredSize;
      row.inputLatency = report.info.inputLatency;
      row.outputLatency = report.info.outputLatency;
      row.reported = report.reportedRoundTrip();
      // This is 0 when no impulse came back, which makes the row's difference equal to −reported.
      row.measured = report.loopback.measured;
      row.impulsesFound = report.loopback.impulsesFound;
      row.lostBuffers = report.stats.lostBuffers;
      rows->push_back(row);
      if (progress) progress(double(rows->size()) / double(total));
    }
  }
  return kExitOk;
}

nlohmann::json SweepJson(const std::vector<SweepRow>& rows) {
  nlohmann::json json = nlohmann::json::array();
  for (const SweepRow& r : rows)
    json.push_back({{"rate", r.rate},
                    {"level", r.level},
                    {"buffer_frames", r.bufferFrames},
                    {"input_latency", r.inputLatency},
                    {"output_latency", r.outputLatency},
                    {"round_trip_reported", r.reported},
                    {"round_trip_measured", r.measured},
                    {"difference", r.difference()},
                    {"impulses_found", r.impulsesFound},
                    {"lost_buffers", r.lostBuffers}});
  return json;
}

std::string FormatSweepText(const std::vector<SweepRow>& rows) {
  // Each row's fixed field widths line up under these column titles.
  std::string text = "  rate level buffer  in-lat out-lat reported measured  diff\n";
  char line[128];
  for (const SweepRow& r : rows) {
    std::snprintf(line, sizeof line, "%6u %5u %6d %7d %7d %8lld %8lld %5lld\n", r.rate, r.level, int(r.bufferFrames),
                  int(r.inputLatency), int(r.outputLatency), static_cast<long long>(r.reported),
                  static_cast<long long>(r.measured), static_cast<long long>(r.difference()));
    text += line;
  }
  return text;
}

}  // namespace movasim
