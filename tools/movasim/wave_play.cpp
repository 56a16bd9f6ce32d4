#include "tools/movasim/wave_play.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "platform/sim/machine.h"
#include "sim/unit/tarvik_unit.h"
#include "tools/movasim/wave_devices.h"
#include "tools/movasim/driver_facts.h"

namespace movasim {

namespace {

// After the last frame left the cyclic buffer: the resampler's delay and
// the requests in flight, with room to spare.
constexpr uint64_t kDrainTime = 100 * sim::kMillisecond;
// A pin whose position does not move for this long has stalled.
constexpr uint64_t kStallTime = 2 * sim::kSecond;
constexpr float kOnset = 1e-3f;  // -60 dBFS
constexpr int64_t kRefineFrames = 64;
constexpr size_t kCorrelationFrames = 4096;

std::vector<int32_t> Stereo(const Audio& audio) {
  if (audio.channels == 2) return audio.samples;
  std::vector<int32_t> stereo;
  stereo.reserve(audio.samples.size() * 2);
  for (int32_t s : audio.samples) stereo.insert(stereo.end(), {s, s});
  return stereo;
}

// Both sides as the engine's floats.
std::vector<float> EngineFrames(SampleFormat format, const std::vector<int32_t>& stereo) {
  std::vector<float> frames(stereo.size());
  for (size_t i = 0; i < stereo.size(); ++i) frames[i] = EngineSample(format, stereo[i]);
  return frames;
}

size_t FirstAbove(const std::vector<float>& stereo, size_t fromFrame, float level) {
  for (size_t f = fromFrame; f < stereo.size() / 2; ++f)
    if (std::fabs(stereo[2 * f]) > level || std::fabs(stereo[2 * f + 1]) > level) return f;
  return stereo.size() / 2;
}

// Unequal rates: the onsets give the offset roughly, and the correlation
// of the tap with the audio interpolated to the unit's rate fixes it.
std::optional<int64_t> ResampledOffset(const std::vector<float>& played, uint32_t rate,
                                       const std::vector<float>& tap) {
  const size_t audioOnset = FirstAbove(played, 0, kOnset);
  const size_t tapOnset = FirstAbove(tap, 0, kOnset / 2);
  if (audioOnset == played.size() / 2 || tapOnset == tap.size() / 2) return std::nullopt;
  const double ratio = double(kBusRate) / rate;
  const int64_t rough = int64_t(tapOnset) - std::llround(double(audioOnset) * ratio);
  auto audioAt = [&](double frame, int side) {
    const auto i = int64_t(std::floor(frame));
    if (i < 0 || size_t(i + 1) >= played.size() / 2) return 0.0;
    const double t = frame - double(i);
    return (1 - t) * played[2 * i + side] + t * played[2 * (i + 1) + side];
  };
  double best = -1;
  int64_t bestLag = rough;
  for (int64_t lag = rough - kRefineFrames; lag <= rough + kRefineFrames; ++lag) {
    double sum = 0;
    for (size_t j = tapOnset; j < std::min(tap.size() / 2, tapOnset + kCorrelationFrames); ++j)
      for (int side = 0; side < 2; ++side)
        sum += tap[2 * j + side] * audioAt(double(int64_t(j) - lag) / ratio, side);
    if (sum > best) {
      best = sum;
      bestLag = lag;
    }
  }
  return bestLag;
}

// The bus rate: the audio's first sounding frame found in the tap where
// it and the next frame match exactly, then every frame compared.
void CompareAtBusRate(const std::vector<float>& played, const std::vector<float>& tap, PlayReport* report) {
  report->compared = true;
  const size_t frames = played.size() / 2;
  const size_t onset = FirstAbove(played, 0, 0.0f);
  if (onset == frames) {
    report->bitExact = FirstAbove(tap, 0, 0.0f) == tap.size() / 2;
    report->mismatchedFrames = report->bitExact ? 0 : frames;
    return;
  }
  auto matches = [&](size_t tapFrame, size_t frame) {
    return tapFrame < tap.size() / 2 && tap[2 * tapFrame] == played[2 * frame] &&
           tap[2 * tapFrame + 1] == played[2 * frame + 1];
  };
  const bool two = onset + 1 < frames;
  for (size_t t = onset; t < tap.size() / 2; ++t) {
    if (!matches(t, onset) || (two && !matches(t + 1, onset + 1))) continue;
    report->offset = int64_t(t - onset);
    break;
  }
  if (!report->offset) {
    report->mismatchedFrames = frames;
    return;
  }
  for (size_t f = 0; f < frames; ++f)
    if (!matches(size_t(*report->offset) + f, f)) ++report->mismatchedFrames;
  report->bitExact = report->mismatchedFrames == 0;
}

}  // namespace

int RunPlay(sim::rig::Rig& rig, const Audio& audio, const PlayOptions& options, PlayReport* report,
            std::string* error, const std::function<void(double)>& progress) {
  *report = PlayReport{};
  std::optional<WaveDevice> device = FindWaveDevice(rig, options.device, true, options.unitIndex, error);
  if (!device) return kExitDeviceMissing;
  if (std::find(std::begin(kDriverRates), std::end(kDriverRates), audio.rate) == std::end(kDriverRates)) {
    std::string rates;
    for (uint32_t rate : kDriverRates) rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
    *error = "the audio is at " + std::to_string(audio.rate) + " Hz, a rate the unit does not offer (" + rates + ")";
    return kExitUsage;
  }
  if (audio.rate != device->rate) {
    *error = "the audio is at " + std::to_string(audio.rate) + " Hz and " + device->name + " at " +
             std::to_string(device->rate) + " Hz; set the driver rate with --rate " +
             std::to_string(audio.rate);
    return kExitUsage;
  }
  if (audio.frames() == 0) {
    *error = "the audio has no frames";
    return kExitUsage;
  }
  const SampleFormat format = options.format.value_or(audio.naturalFormat);
  report->device = device->name;
  report->unit = device->unitIndex;
  report->rate = device->rate;
  report->format = format;
  report->firstOutput = device->firstChannel;
  report->frames = audio.frames();

  const std::vector<int32_t> stereo = Stereo(audio);
  const std::vector<uint8_t> bytes = PackSamples(format, stereo);
  std::unique_ptr<sim::KsWavePin> pin;
  if (!OpenWavePin(*device, format, &pin, error)) return kExitUsage;

  sim::unit::TarvikUnit& unit = *device->unit;
  for (unsigned side = 0; side < 2; ++side) unit.TapOutput(device->firstChannel + side);
  // As the audio engine does, the buffer holds audio before the pin runs.
  size_t written = pin->Write(bytes.data(), bytes.size());
  if (!RunWavePin(*device, *pin, error)) return kExitRunFailed;
  const uint64_t period = std::max<ULONG>(pin->notificationInterval(), 1) * sim::kMillisecond;
  const std::vector<uint8_t> silence(pin->bufferSize(), 0);
  uint64_t lastPlayed = 0, still = 0, drained = 0;
  while (drained < kDrainTime) {
    written += pin->Write(bytes.data() + written, bytes.size() - written);
    if (written == bytes.size())
      while (pin->Write(silence.data(), silence.size()) == silence.size()) {
      }
    rig.RunFor(period);
    const uint64_t played = std::min<uint64_t>(pin->counters().bytesPlayed, bytes.size());
    if (played == bytes.size()) drained += period;
    still = played == lastPlayed && played < bytes.size() ? still + period : 0;
    lastPlayed = played;
    if (progress) progress(double(played) / double(bytes.size()));
    if (still >= kStallTime) {
      *error = device->name + " stopped taking audio";
      return kExitRunFailed;
    }
  }
  // Read before the pin closes: the engine's stop is no underrun.
  const sim::KsWavePinCounters counters = pin->counters();
  report->unitUnderruns = std::max(unit.TapUnderruns(device->firstChannel), unit.TapUnderruns(device->firstChannel + 1));
  pin->SetState(KSSTATE_STOP);
  pin.reset();

  const unsigned blockAlign = 2 * Info(format).containerBytes;
  report->framesPlayed = std::min<uint64_t>(counters.bytesPlayed, bytes.size()) / blockAlign;
  report->pinUnderruns = counters.underruns;
  const std::vector<float> left = unit.TapSamples(device->firstChannel);
  const std::vector<float> right = unit.TapSamples(device->firstChannel + 1);
  report->tapFrames = std::min(left.size(), right.size());
  report->tap.resize(report->tapFrames * 2);
  for (size_t f = 0; f < report->tapFrames; ++f) {
    report->tap[2 * f] = left[f];
    report->tap[2 * f + 1] = right[f];
  }

  const std::vector<float> played = EngineFrames(format, stereo);
  if (device->rate == kBusRate)
    CompareAtBusRate(played, report->tap, report);
  else
    report->offset = ResampledOffset(played, device->rate, report->tap);

  if (!options.tapPath.empty() &&
      !WriteFloatAudioFile(options.tapPath, kBusRate, 2, report->tap, error))
    return kExitRunFailed;
  return kExitOk;
}

nlohmann::ordered_json PlayReportJson(const PlayReport& r) {
  nlohmann::ordered_json json;
  json["device"] = r.device;
  json["unit"] = r.unit;
  json["rate"] = r.rate;
  json["format"] = Info(r.format).name;
  json["outputs"] = {r.firstOutput + 1, r.firstOutput + 2};
  json["frames"] = r.frames;
  json["frames_played"] = r.framesPlayed;
  json["underruns"] = {{"pin", r.pinUnderruns}, {"unit", r.unitUnderruns}};
  json["tap_frames"] = r.tapFrames;
  json["offset_frames"] = r.offset ? nlohmann::ordered_json(*r.offset) : nlohmann::ordered_json();
  if (r.compared) json["bit_exact"] = {{"exact", r.bitExact}, {"mismatched_frames", r.mismatchedFrames}};
  return json;
}

std::string FormatPlayReportText(const PlayReport& r) {
  std::ostringstream out;
  char line[160];
  std::snprintf(line, sizeof line, "Played %llu frames of %s stereo at %u Hz through %s of unit %u (outputs %u-%u)\n",
                (unsigned long long)r.frames, Info(r.format).description, r.rate, r.device.c_str(), r.unit,
                r.firstOutput + 1, r.firstOutput + 2);
  out << line;
  std::snprintf(line, sizeof line, "  frames played   %llu\n", (unsigned long long)r.framesPlayed);
  out << line;
  std::snprintf(line, sizeof line, "  underruns       %llu at the pin, %llu at the unit\n",
                (unsigned long long)r.pinUnderruns, (unsigned long long)r.unitUnderruns);
  out << line;
  if (r.offset)
    std::snprintf(line, sizeof line, "  offset          %lld frames at 48000 Hz (%.2f ms) from the start to the unit\n",
                  (long long)*r.offset, double(*r.offset) / 48.0);
  else
    std::snprintf(line, sizeof line, "  offset          not found (the audio is silent or never arrived)\n");
  out << line;
  if (r.compared) {
    std::snprintf(line, sizeof line, "  at the unit     %s (%llu of %llu frames differ)\n",
                  r.bitExact ? "bit-exact" : "NOT bit-exact", (unsigned long long)r.mismatchedFrames,
                  (unsigned long long)r.frames);
    out << line;
  }
  return out.str();
}

}  // namespace movasim
