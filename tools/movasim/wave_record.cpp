/*
 * Parses `--source` patches, runs a WaveIn recording in machine time and reports on it.
 * ParseSource turns one CH=... argument into a PatchedSource. RunRecord finds the device and
 * patches either those sources or a default sine onto the device's two inputs. It then opens and
 * runs a wave pin and advances the rig one notification period at a time, reading what the pin
 * delivered until the requested bytes are in or a time limit passes. The bytes become the report's
 * Audio and floats, and each side gets peak, RMS and frequency from the tone functions;
 * RecordReportJson and FormatRecordReportText only render a finished RecordReport.
 */
#include "tools/movasim/wave_record.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "platform/sim/machine.h"
#include "sim/unit/descriptors.h"
#include "sim/unit/tarvik_unit.h"
#include "tools/movasim/wave_devices.h"
#include "tools/movasim/wave_play.h"
#include "tools/tone-analysis/tone_analysis.h"

namespace movasim {

namespace {

constexpr double kDefaultToneHz = 1000.0;
constexpr double kSourceLevel = 0.5;  // -6 dBFS peak
// The pre-roll and the engine's start, with room to spare.
constexpr uint64_t kStartAllowance = 2 * sim::kSecond;

}  // namespace

std::optional<PatchedSource> ParseSource(const std::string& text, std::string* error) {
  const size_t equals = text.find('=');
  // Every rejection goes through here, so each message starts with the whole argument as given,
  // e.g. "--source 11=noise: the input channel is 1 to ...".
  auto fail = [&](const std::string& why) {
    *error = "--source " + text + ": " + why;
    return std::nullopt;
  };
  if (equals == std::string::npos) return fail("expected CH=sine:F, CH=noise, CH=silence or CH=wav:FILE");
  PatchedSource patched;
  patched.text = text;
  const std::string channel = text.substr(0, equals);
  const std::string source = text.substr(equals + 1);
  char* end = nullptr;
  // Base-10 parse; the check below rejects an empty channel, trailing characters such as "2x", and
  // values outside 1 to kInChannels, then the channel is stored 0-based.
  const unsigned long input = std::strtoul(channel.c_str(), &end, 10);
  if (channel.empty() || *end != '\0' || input < 1 || input > sim::unit::kInChannels)
    return fail("the input channel is 1 to " + std::to_string(sim::unit::kInChannels));
  patched.input = unsigned(input - 1);
  if (source == "noise") {
    patched.source = sim::unit::WhiteNoise{input, kSourceLevel};
  } else if (source == "silence") {
    patched.source = sim::unit::Silence{};
  } else if (source.rfind("sine:", 0) == 0) {
    // Parses after the 5-character "sine:" prefix; a size of 5 means nothing followed it, and the
    // negated range test also rejects NaN.
    const double frequency = std::strtod(source.c_str() + 5, &end);
    if (source.size() == 5 || *end != '\0' || !(frequency > 0 && frequency < 24000))
      return fail("a sine's frequency is above 0 and below 24000 Hz");
    patched.source = sim::unit::Sine{frequency, kSourceLevel, 0.0};
  } else if (source.rfind("wav:", 0) == 0 && source.size() > 4) {
    patched.source = sim::unit::WavSource{source.substr(4), 0, true};
  } else {
    return fail("unknown source \"" + source + "\"");
  }
  return patched;
}

int RunRecord(sim::rig::Rig& rig, const RecordOptions& options, RecordReport* report,
              std::string* error, const std::function<void(double)>& progress) {
  *report = RecordReport{};
  // The report was reset just above, so a failed run leaves no fields from an earlier one.
  std::optional<WaveDevice> device = FindWaveDevice(rig, options.device, false, options.unitIndex, error);
  if (!device) return kExitDeviceMissing;
  report->device = device->name;
  report->unit = device->unitIndex;
  report->rate = device->rate;
  report->format = options.format;

  std::vector<PatchedSource> sources = options.sources;
  // With no `--source`, a sine at kDefaultToneHz and kSourceLevel goes on the device's first input
  // and the one after it; the text is built 1-based, so a device whose firstChannel is 2 gets
  // "3=sine:1000" and "4=sine:1000".
  if (sources.empty())
    for (unsigned side = 0; side < 2; ++side)
      sources.push_back({device->firstChannel + side, sim::unit::Sine{kDefaultToneHz, kSourceLevel, 0.0},
                         std::to_string(device->firstChannel + side + 1) + "=sine:1000"});
  for (const PatchedSource& patched : sources) {
    try {
      // A source the unit refuses (PatchInput throws) becomes a usage error naming that argument;
      // the loop stops there.
      device->unit->PatchInput(patched.input, patched.source);
    } catch (const std::exception& e) {
      *error = "--source " + patched.text + ": " + e.what();
      return kExitUsage;
    }
  }
  for (unsigned side = 0; side < 2; ++side) {
    report->sides[side].input = device->firstChannel + side;
    report->sides[side].source = "as patched before";
    // The last matching source wins; a side with none keeps whatever its input carried before this
    // run, hence the placeholder text.
    for (const PatchedSource& patched : sources)
      if (patched.input == device->firstChannel + side) report->sides[side].source = patched.text;
  }

  std::unique_ptr<sim::KsWavePin> pin;
  if (!OpenWavePin(*device, options.format, &pin, error)) return kExitUsage;
  if (!RunWavePin(*device, *pin, error)) return kExitRunFailed;
  // One frame is two samples, one per side, each in a container of the format's size.
  const size_t blockAlign = 2 * Info(options.format).containerBytes;
  // Example: 1.0 s at 48000 Hz with 2-byte containers gives 48000 frames, 192000 bytes.
  const size_t wanted = size_t(std::llround(options.seconds * device->rate)) * blockAlign;
  // Machine time per step is the pin's notification interval in milliseconds, never below 1 ms, so
  // an interval of 0 cannot stall the loop.
  const uint64_t period = std::max<ULONG>(pin->notificationInterval(), 1) * sim::kMillisecond;
  // The recording's own length plus kStartAllowance: 1.0 s allows 3 s of machine time.
  const uint64_t limit = uint64_t(options.seconds * double(sim::kSecond)) + kStartAllowance;
  std::vector<uint8_t> bytes(wanted);
  size_t got = 0;
  // Each step runs the rig one period and appends whatever the pin has ready; the limit is checked
  // before running, so a device that stops delivering fails with the frame count it reached.
  for (uint64_t elapsed = 0; got < wanted; elapsed += period) {
    if (elapsed > limit) {
      *error = device->name + " delivered " + std::to_string(got / blockAlign) + " of " +
               std::to_string(wanted / blockAlign) + " frames";
      return kExitRunFailed;
    }
    rig.RunFor(period);
    got += pin->Read(bytes.data() + got, wanted - got);
    if (progress) progress(double(got) / double(wanted));
  }
  // Counters are read while the pin is still open; the pin is then stopped and released before the
  // audio is processed.
  const sim::KsWavePinCounters counters = pin->counters();
  pin->SetState(KSSTATE_STOP);
  pin.reset();

  report->frames = wanted / blockAlign;
  report->overruns = counters.overruns;
  report->droppedBytes = counters.droppedBytes;
  report->audio.rate = device->rate;
  report->audio.channels = 2;
  report->audio.naturalFormat = options.format;
  // The sample count is wanted bytes over the container size, i.e. frames times two interleaved
  // samples.
  report->audio.samples = UnpackSamples(options.format, bytes.data(), wanted / Info(options.format).containerBytes);
  std::vector<float> floats(report->audio.samples.size());
  // Scales each unpacked sample by 2^-31 into the float range the tone functions measure against
  // full scale 1.0.
  for (size_t i = 0; i < floats.size(); ++i) floats[i] = float(report->audio.samples[i]) * 0x1p-31f;
  for (unsigned side = 0; side < 2; ++side) {
    SideMeasure& measure = report->sides[side];
    // Starting at offset `side` with stride 2 reads one channel of the interleaved floats.
    const float* samples = floats.data() + side;
    measure.peakDbfs = tone::PeakDbfs(samples, report->frames, 2);
    measure.rmsDbfs = tone::RmsDbfs(samples, report->frames, 2);
    // 0 Hz when the side never crosses zero twice, e.g. for a silence source.
    measure.frequencyHz = tone::MeasureFrequency(samples, report->frames, 2, device->rate);
  }
  return 0;
}

nlohmann::ordered_json RecordReportJson(const RecordReport& r) {
  nlohmann::ordered_json json;
  json["device"] = r.device;
  json["unit"] = r.unit;
  json["rate"] = r.rate;
  json["format"] = Info(r.format).name;
  json["frames"] = r.frames;
  json["overruns"] = r.overruns;
  json["dropped_bytes"] = r.droppedBytes;
  json["sides"] = nlohmann::ordered_json::array();
  for (const SideMeasure& side : r.sides) {
    // Silence measures as -infinity dB, which JSON cannot hold, so non-finite levels are written
    // as null.
    auto level = [](double db) { return std::isfinite(db) ? nlohmann::ordered_json(db) : nlohmann::ordered_json(); };
    // The input is kept 0-based and shown 1-based, matching the `--source` syntax.
    json["sides"].push_back({{"input", side.input + 1},
                             {"source", side.source},
                             {"peak_dbfs", level(side.peakDbfs)},
                             {"rms_dbfs", level(side.rmsDbfs)},
                             {"frequency_hz", side.frequencyHz}});
  }
  return json;
}

std::string FormatRecordReportText(const RecordReport& r) {
  std::ostringstream out;
  char line[200];
  std::snprintf(line, sizeof line, "Recorded %llu frames of %s stereo at %u Hz through %s of unit %u\n",
                (unsigned long long)r.frames, Info(r.format).description, r.rate, r.device.c_str(), r.unit);
  out << line;
  std::snprintf(line, sizeof line, "  overruns        %llu at the pin (%llu bytes dropped)\n",
                (unsigned long long)r.overruns, (unsigned long long)r.droppedBytes);
  out << line;
  for (const SideMeasure& side : r.sides) {
    // Levels print unchanged here, so silence shows as -inf.
    std::snprintf(line, sizeof line, "  input %-2u        peak %.2f dBFS, RMS %.2f dBFS, %.2f Hz  (%s)\n",
                  side.input + 1, side.peakDbfs, side.rmsDbfs, side.frequencyHz, side.source.c_str());
    out << line;
  }
  return out.str();
}

}  // namespace movasim
