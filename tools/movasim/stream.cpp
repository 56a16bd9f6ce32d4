/*
 * Streams every high-speed unit of the rig for a simulated span and reports what the driver's
 * stream engine and each unit counted. RunStream writes the buffer level into the driver's active
 * and pending settings. It then attaches to each unit's engine a client map with a 440 Hz tone on
 * every render channel and a meter on every capture channel, where channel 0's meter also times
 * each data cycle in thread CPU time. Then it advances the rig in 100 ms steps. Engine statistics
 * and unit counters are taken before attaching and subtracted in Collect, so the report covers
 * only this run. StreamReportJson and FormatStreamReportText render the same report.
 */
#include "tools/movasim/stream.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>

#include "driver/core/device_context.h"
#include "driver/core/device_extension.h"
#include "driver/core/driver_globals.h"
#include "driver/engine/latency.h"
#include "platform/sim/usb_bus.h"
#include "tools/movasim/driver_facts.h"

namespace movasim {

namespace {

constexpr float kRenderLevel = 0.25f;
constexpr double kRenderToneHz = 440.0;
constexpr float kCrossingThreshold = 0.01f;  // -40 dBFS

// Measures CPU time spent on the calling thread, not wall time, so a cycle's sample counts only
// work done on that thread.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// A sine at the client rate on one render channel.
class ToneEndpoint : public CChannelEndpoint {
 public:
  // step is the phase increase per frame in radians, 2π·440/rate as UnitClient passes it.
  explicit ToneEndpoint(double step) : step_(step) {}
  VOID CaptureWrite(const FLOAT*, ULONG, ULONG) override {}
  // RenderRead overwrites the destination while RenderMix adds the tone to what is already there;
  // both advance the same phase.
  ULONG RenderRead(FLOAT* destination, ULONG frames) override {
    Fill(destination, frames, false);
    return 1;
  }
  VOID RenderMix(FLOAT* destination, ULONG frames) override { Fill(destination, frames, true); }
  VOID BeginCycle() override {}
  VOID Advance(ULONG frames) override { advanced += frames; }

  uint64_t advanced = 0;

 private:
  void Fill(FLOAT* destination, ULONG frames, bool add) {
    for (ULONG i = 0; i < frames; ++i) {
      const float sample = kRenderLevel * float(std::sin(phase_));
      destination[i] = add ? destination[i] + sample : sample;
      // Wrapping the phase at 2π keeps the argument of sin small over long runs.
      phase_ = std::fmod(phase_ + step_, 2 * std::numbers::pi);
    }
  }
  double step_;
  double phase_ = 0.0;
};

// Peak level, positive-going zero crossings and captured frames of one
// capture channel.
class MeterEndpoint : public CChannelEndpoint {
 public:
  VOID CaptureWrite(const FLOAT* source, ULONG frames, ULONG stride) override {
    // stride is in bytes, so it is divided by sizeof(FLOAT) to step from one frame's sample to the
    // next.
    const ULONG step = stride / sizeof(FLOAT);
    for (ULONG i = 0; i < frames; ++i) {
      const float sample = source[i * step];
      peak = std::max(peak, std::fabs(sample));
      // Hysteresis: a filter's ringing around zero is no crossing.
      if (sample < -kCrossingThreshold) {
        armed_ = true;
      } else if (armed_ && sample >= 0.0f) {
        armed_ = false;
        if (crossings++ == 0) firstCrossing = samples_;
        lastCrossing = samples_;
      }
      ++samples_;
    }
  }
  // Whole periods between the first and the last crossing, per frame.
  double CyclesPerFrame() const {
    // For example, 11 crossings with the first at sample 0 and the last at sample 100 give 10 /
    // 100 = 0.1 cycles per frame, which is 4800 Hz at 48000 Hz. The result is 0 with fewer than
    // two crossings.
    return crossings > 1 ? double(crossings - 1) / double(lastCrossing - firstCrossing) : 0.0;
  }
  ULONG RenderRead(FLOAT*, ULONG) override { return 0; }
  VOID RenderMix(FLOAT*, ULONG) override {}
  VOID BeginCycle() override {}
  VOID Advance(ULONG frames) override { captured += frames; }

  float peak = 0.0f;
  uint64_t crossings = 0;
  uint64_t firstCrossing = 0;
  uint64_t lastCrossing = 0;
  uint64_t captured = 0;

 private:
  bool armed_ = false;
  uint64_t samples_ = 0;
};

// Capture channel 0's meter also times each data cycle: BeginCycle opens
// it, Advance (the cycle's last step) closes it.
class TimingMeterEndpoint : public MeterEndpoint {
 public:
  explicit TimingMeterEndpoint(CStreamEngine* engine) : engine_(engine) {}
  VOID BeginCycle() override {
    if (!sawCycle) {
      sawCycle = true;
      // Only the first cycle's start frame from the mixer is kept; it becomes the unit's
      // start_frame in the alignment check.
      firstFrame = engine_->Mixer.CycleStartFrame();
    }
    began_ = ThreadCpuSeconds();
  }
  VOID Advance(ULONG frames) override {
    MeterEndpoint::Advance(frames);
    // A sample is taken only when BeginCycle opened a cycle since the last Advance, and only while
    // there is reserved room. This means push_back never reallocates during streaming, and cycles
    // beyond the reservation go untimed.
    if (began_ >= 0 && samples.size() < samples.capacity()) samples.push_back(ThreadCpuSeconds() - began_);
    began_ = -1;
  }

  bool sawCycle = false;
  uint32_t firstFrame = 0;
  std::vector<double> samples;  // reserved before streaming

 private:
  CStreamEngine* engine_;
  double began_ = -1;
};

// map holds pointers into this object's endpoints, so the client must stay at one address from
// Attach until Detach; RunStream holds it through unique_ptr for that reason. Each render channel
// gets its own tone object, so each keeps its own phase. Capture channel 0 goes to timing and
// channel c to meters[c - 1].
struct UnitClient {
  UnitClient(CStreamEngine* engine, uint32_t rate, size_t expectedCycles)
      : engine(engine), timing(engine) {
    map = {};
    for (auto& tone : tones) tone = std::make_unique<ToneEndpoint>(2 * std::numbers::pi * kRenderToneHz / rate);
    for (ULONG c = 0; c < kEngineRenderChannels; ++c) map.Render[c] = tones[c].get();
    map.Capture[0] = &timing;
    for (ULONG c = 1; c < kEngineCaptureChannels; ++c) map.Capture[c] = &meters[c - 1];
    timing.samples.reserve(expectedCycles);
  }
  CStreamEngine* engine;
  std::unique_ptr<ToneEndpoint> tones[kEngineRenderChannels];
  TimingMeterEndpoint timing;
  MeterEndpoint meters[kEngineCaptureChannels - 1];
  ENGINE_CLIENT_MAP map;
  ENGINE_STREAM_STATISTICS before{};
  sim::unit::UnitCounters countersBefore{};
  sim::usb::Device* unit = nullptr;
  unsigned index = 0;
};

CStreamEngine* EngineOf(sim::usb::Device* unit) {
  // Returns null when the unit has no PDO, nothing is attached above it, it has no context, or the
  // device is not high speed.
  if (unit->pdo() == nullptr || unit->pdo()->AttachedDevice == nullptr) return nullptr;
  CDeviceContext* context = FunctionalExtensionOf(unit->pdo()->AttachedDevice)->Context;
  return context != nullptr && context->UsbDevice.HighSpeed ? &context->Engine : nullptr;
}

ENGINE_STREAM_STATISTICS Statistics(CStreamEngine* engine) {
  ENGINE_STREAM_STATISTICS statistics;
  engine->ReadStatistics(&statistics);
  return statistics;
}

// Takes samples by value so it can sort them. The p99 index is min(n - 1, n·99/100), so 250
// samples give index 247. An empty list leaves the report's CPU fields as they were.
void Percentiles(std::vector<double> samples, StreamUnitReport* report) {
  if (samples.empty()) return;
  double sum = 0;
  for (double s : samples) sum += s;
  std::sort(samples.begin(), samples.end());
  report->cpuMeanUs = sum / double(samples.size()) * 1e6;
  report->cpuP99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e6;
  report->cpuMaxUs = samples.back() * 1e6;
}

// Counts are differences from the snapshots taken before attaching. The minimum and maximum frames
// per request are taken as the engine reports them, not differenced. The expected client frames
// scale bus frames by rate / kBusRate, and a peak of 0 gives -infinity dBFS.
StreamUnitReport Collect(const UnitClient& client, uint32_t rate) {
  const ENGINE_STREAM_STATISTICS s = Statistics(client.engine);
  const ENGINE_STREAM_STATISTICS& b = client.before;
  const sim::unit::UnitCounters counters = client.unit->unit().counters();
  StreamUnitReport r;
  r.index = client.index;
  r.inRequests = s.InRequests - b.InRequests;
  r.outRequests = s.OutRequests - b.OutRequests;
  r.minRequestFrames = s.MinRequestFrames;
  r.maxRequestFrames = s.MaxRequestFrames;
  r.mismatchedRequests = s.MismatchedRequests - b.MismatchedRequests;
  r.underruns = counters.outUnderruns - client.countersBefore.outUnderruns;
  r.malformedPackets = counters.outMalformedPackets - client.countersBefore.outMalformedPackets;
  r.brokenStreams = s.BrokenEvents - b.BrokenEvents;
  r.watchdogRestarts = s.Restarts - b.Restarts;
  r.busFramesIn = s.BusFramesIn - b.BusFramesIn;
  r.busFramesOut = s.BusFramesOut - b.BusFramesOut;
  r.clientFramesRendered = client.tones[0]->advanced;
  r.clientFramesCaptured = client.timing.captured;
  r.expectedRendered = double(r.busFramesOut) * rate / kBusRate;
  r.expectedCaptured = double(r.busFramesIn) * rate / kBusRate;
  r.toneLevelDbfs = client.timing.peak > 0 ? 20 * std::log10(client.timing.peak) : -INFINITY;
  r.toneFrequencyHz = client.timing.CyclesPerFrame() * rate;
  r.startFrame = client.timing.firstFrame;
  Percentiles(client.timing.samples, &r);
  return r;
}

}  // namespace

int RunStream(sim::rig::Rig& rig, const StreamOptions& options, StreamReport* report,
              std::string* error, const std::function<void(double)>& progress) {
  report->options = options;
  report->requestMilliseconds = RequestMilliseconds(options.level);
  // Both the active and the pending BufSize2 are set, so the level is in force before any engine
  // attaches.
  DriverSettings()->Active.BufSize2 = options.level;
  DriverSettings()->Pending.BufSize2 = options.level;

  // One timing slot per expected request over the run, plus 64 spare. For example, 10 s with 2 ms
  // requests gives 5000 + 64 = 5064.
  const size_t expectedCycles =
      size_t(options.seconds * 1000.0 / report->requestMilliseconds) + 64;
  std::vector<std::unique_ptr<UnitClient>> clients;
  for (size_t i = 0; i < rig.units().size(); ++i) {
    sim::usb::Device* unit = rig.units()[i];
    CStreamEngine* engine = EngineOf(unit);
    if (engine == nullptr) continue;
    // Unit input 0 gets a sine at options.toneHz with amplitude 0.5; capture channel 0's meter
    // measures its level and frequency.
    unit->unit().PatchInput(0, sim::unit::Sine{options.toneHz, 0.5});
    auto client = std::make_unique<UnitClient>(engine, options.rate, expectedCycles);
    client->unit = unit;
    client->index = unsigned(i);
    // The snapshots are taken before Attach so the run's counts exclude anything earlier.
    client->before = Statistics(engine);
    client->countersBefore = unit->unit().counters();
    engine->AcquireAttachLock();
    const BOOLEAN attached = engine->Attach(&client->map, options.rate);
    engine->ReleaseAttachLock();
    // On a failed attach, every client attached so far is detached again. The failing client was
    // never attached and is simply dropped.
    if (!attached) {
      *error = "unit " + std::to_string(i) + " did not start streaming";
      for (auto& started : clients) {
        started->engine->AcquireAttachLock();
        started->engine->Detach(&started->map);
        started->engine->ReleaseAttachLock();
      }
      return kExitRunFailed;
    }
    clients.push_back(std::move(client));
  }
  if (clients.empty()) {
    *error = "no high-speed unit to stream on";
    // When no unit has a high-speed engine, nothing was attached and the rig never runs.
    return kExitDeviceMissing;
  }

  const auto wallStart = std::chrono::steady_clock::now();
  // The total is in simulated time units. The rig advances in 100 ms steps with a shorter last
  // step, and progress gets the fraction done after each step.
  const uint64_t total = uint64_t(options.seconds * double(sim::kSecond));
  const uint64_t chunk = 100 * sim::kMillisecond;
  for (uint64_t done = 0; done < total;) {
    const uint64_t step = std::min(chunk, total - done);
    rig.RunFor(step);
    done += step;
    if (progress) progress(double(done) / double(total));
  }
  report->wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  // The ratio is 0 when no wall time was measured.
  report->simulatedPerWallSecond = report->wallSeconds > 0 ? options.seconds / report->wallSeconds : 0;

  for (auto& client : clients) {
    // Each unit is collected before it is detached.
    report->units.push_back(Collect(*client, options.rate));
    client->engine->AcquireAttachLock();
    client->engine->Detach(&client->map);
    client->engine->ReleaseAttachLock();
  }
  return 0;
}

nlohmann::ordered_json StreamReportJson(const StreamReport& report) {
  nlohmann::ordered_json json;
  json["seconds"] = report.options.seconds;
  json["rate"] = report.options.rate;
  json["level"] = report.options.level;
  json["request_ms"] = report.requestMilliseconds;
  json["units"] = nlohmann::ordered_json::array();
  for (const StreamUnitReport& u : report.units) {
    nlohmann::ordered_json unit;
    unit["unit"] = u.index;
    unit["in_requests"] = u.inRequests;
    unit["out_requests"] = u.outRequests;
    unit["frames_per_request"] = {{"min", u.minRequestFrames}, {"max", u.maxRequestFrames}};
    unit["mismatched_requests"] = u.mismatchedRequests;
    unit["underruns"] = u.underruns;
    unit["malformed_packets"] = u.malformedPackets;
    unit["broken_streams"] = u.brokenStreams;
    unit["watchdog_restarts"] = u.watchdogRestarts;
    unit["bus_frames"] = {{"in", u.busFramesIn}, {"out", u.busFramesOut}};
    unit["client_frames"] = {{"rendered", u.clientFramesRendered},
                             {"rendered_expected", u.expectedRendered},
                             {"captured", u.clientFramesCaptured},
                             {"captured_expected", u.expectedCaptured}};
    unit["capture_tone"] = {{"channel", 0}, {"level_dbfs", u.toneLevelDbfs}, {"frequency_hz", u.toneFrequencyHz}};
    unit["start_frame"] = u.startFrame;
    unit["cpu_per_in_completion_us"] = {{"mean", u.cpuMeanUs}, {"p99", u.cpuP99Us}, {"max", u.cpuMaxUs}};
    json["units"].push_back(unit);
  }
  // Only with two or more units. Each start frame is taken relative to unit 0's, and the int32_t
  // cast lets a unit that started earlier show a negative offset. The units count as aligned when
  // every offset divides evenly by requestMilliseconds; for example, 2 ms requests with start
  // frames 1000 and 1004 give offsets 0 and 4, which are aligned.
  if (report.units.size() > 1) {
    nlohmann::ordered_json offsets = nlohmann::ordered_json::array();
    bool aligned = true;
    const uint32_t t1 = report.requestMilliseconds;
    for (const StreamUnitReport& u : report.units) {
      const int32_t offset = int32_t(u.startFrame - report.units[0].startFrame);
      offsets.push_back(offset);
      aligned = aligned && offset % int32_t(t1) == 0;
    }
    json["alignment"] = {{"start_frame_offsets", offsets}, {"multiple_of_request_ms", aligned}};
  }
  json["wall_seconds"] = report.wallSeconds;
  json["simulated_seconds_per_wall_second"] = report.simulatedPerWallSecond;
  return json;
}

std::string FormatStreamReportText(const StreamReport& report) {
  std::string text;
  // Each line is formatted into this 256-byte buffer, and snprintf cuts off anything longer.
  char line[256];
  std::snprintf(line, sizeof line, "Streamed %.1f s at %u Hz, buffer level %u (%u ms requests)\n",
                report.options.seconds, report.options.rate, report.options.level,
                report.requestMilliseconds);
  text += line;
  for (const StreamUnitReport& u : report.units) {
    std::snprintf(line, sizeof line, "Unit %u\n", u.index);
    text += line;
    std::snprintf(line, sizeof line, "  requests         IN %llu, OUT %llu, frames per request %u..%u\n",
                  (unsigned long long)u.inRequests, (unsigned long long)u.outRequests,
                  u.minRequestFrames, u.maxRequestFrames);
    text += line;
    std::snprintf(line, sizeof line,
                  "  faults           %u mismatched requests, %llu underruns, %llu malformed packets, "
                  "%u broken streams, %u watchdog restarts\n",
                  u.mismatchedRequests, (unsigned long long)u.underruns,
                  (unsigned long long)u.malformedPackets, u.brokenStreams, u.watchdogRestarts);
    text += line;
    std::snprintf(line, sizeof line,
                  "  client frames    rendered %llu (ratio gives %.1f), captured %llu (ratio gives %.1f)\n",
                  (unsigned long long)u.clientFramesRendered, u.expectedRendered,
                  (unsigned long long)u.clientFramesCaptured, u.expectedCaptured);
    text += line;
    std::snprintf(line, sizeof line, "  capture tone     %.2f dBFS at %.1f Hz on channel 0\n", u.toneLevelDbfs,
                  u.toneFrequencyHz);
    text += line;
    std::snprintf(line, sizeof line, "  start frame      %u\n", u.startFrame);
    text += line;
    std::snprintf(line, sizeof line, "  CPU per IN completion  mean %.2f us, p99 %.2f us, max %.2f us\n",
                  u.cpuMeanUs, u.cpuP99Us, u.cpuMaxUs);
    text += line;
  }
  std::snprintf(line, sizeof line, "Wall time %.2f s: %.1f simulated seconds per wall second\n",
                report.wallSeconds, report.simulatedPerWallSecond);
  text += line;
  return text;
}

}  // namespace movasim
