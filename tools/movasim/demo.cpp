/*
 * Runs five checks on one started rig in a fixed order, each returning a DemoStep (name, one line
 * of what was measured against what was expected, and whether it matched) and appending readable
 * detail to a string they all share. The order matters: Devices sets the driver rate to 48000 Hz,
 * which Play's audio runs at, and Record then changes it to 44100 Hz. A step that fails early puts
 * its error text in `checked` and leaves `ok` false, and the later steps still run. RunDemo
 * collects the steps, and FormatDemoSummary lays them out as a table.
 */
#include "tools/movasim/demo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

#include "tools/movasim/midi_send.h"
#include "tools/movasim/status.h"
#include "tools/movasim/wave_devices.h"
#include "tools/movasim/wave_play.h"
#include "tools/movasim/wave_record.h"

namespace movasim {

namespace {

constexpr uint32_t kPlayRate = 48000;  // the bus rate: nothing resampled, so bit-exact
constexpr const char* kPlayDevice = "WaveOut1-1-2";
// 24000 frames: half a second at 48000 Hz.
constexpr size_t kPlayFrames = kPlayRate / 2;
constexpr uint32_t kRecordRate = 44100;
constexpr const char* kRecordDevice = "WaveIn1-1-1";
constexpr double kToneHz = 1000.0;
constexpr double kToneDbfs = -6.02;  // the patch bay's sine at half scale
constexpr double kFrequencyTolerance = 0.1;
constexpr double kLevelTolerance = 0.1;
const std::vector<uint8_t> kMidiBytes = {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00};  // note on, note off

// Formats into a 256-byte buffer, so anything longer than 255 characters is cut short rather than
// overflowing.
std::string Format(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// Looks only at the first device CollectStatus lists. It passes when that device is high speed
// with exactly 4 outputs and 10 inputs. With no device, nothing is added to the details.
DemoStep Status(sim::rig::Rig& rig, std::string* details) {
  const Json status = CollectStatus(rig);
  DemoStep step{"status", "", false};
  if (status["devices"].empty()) {
    step.checked = "no control device answered";
    return step;
  }
  const Json& device = status["devices"][0];
  const bool highSpeed = device["high_speed"] == 1;
  step.checked = Format("%zu control device, %s, %s outputs / %s inputs", status["devices"].size(),
                        highSpeed ? "high speed" : "NOT high speed", device["outputs"].dump().c_str(),
                        device["inputs"].dump().c_str());
  step.ok = highSpeed && device["outputs"] == 4 && device["inputs"] == 10;
  *details += "Status of " + device["path"].get<std::string>() + ": " + step.checked + "\n";
  return step;
}

// Sets the driver rate first, then counts subdevices and, on each sink pin, the first data range.
// A range with a rate counts toward `atRate` only when both of its bounds are 48000. A range
// without a rate is shown by its `sub` text. `atRate` counts pins, not subdevices.
DemoStep Devices(sim::rig::Rig& rig, std::string* details) {
  DemoStep step{Format("devices at %u Hz", kPlayRate), "", false};
  std::string error;
  if (!SetDriverRate(rig, kPlayRate, &error)) {
    step.checked = error;
    return step;
  }
  const nlohmann::ordered_json devices = CollectDevices(rig);
  unsigned wave = 0, midi = 0, atRate = 0;
  *details += Format("\nSubdevices after the driver rate was set to %u Hz:\n", kPlayRate);
  for (const auto& entry : devices["subdevices"]) {
    std::string range;
    for (const auto& pin : entry.value("pins", nlohmann::ordered_json::array())) {
      if (pin["communication"] != "sink") continue;
      const auto& r = pin["ranges"][0];
      range += (range.empty() ? "" : "; ") + pin["data_flow"].get<std::string>() + " ";
      if (r.contains("rate")) {
        range += Format("%u ch, %u-%u bits, %u Hz", r["channels"].get<unsigned>(), r["bits"][0].get<unsigned>(),
                        r["bits"][1].get<unsigned>(), r["rate"][0].get<unsigned>());
        if (r["rate"][0] == kPlayRate && r["rate"][1] == kPlayRate) ++atRate;
      } else {
        range += r["sub"].get<std::string>();
      }
    }
    (entry["kind"] == "wave" ? wave : midi) += 1;
    *details += Format("  %-14s %s\n", entry["name"].get<std::string>().c_str(), range.c_str());
  }
  step.checked = Format("%u wave subdevices, %u offering only %u Hz, %u MIDI", wave, atRate, kPlayRate, midi);
  step.ok = wave == 7 && atRate == 7 && midi == 1;
  return step;
}

// Plays 24000 stereo frames and passes only if every frame played, the unit received them
// bit-exact and neither the pin nor the unit underran. The fixed seed gives the same data on every
// run.
DemoStep Play(sim::rig::Rig& rig, std::string* details) {
  DemoStep step{Format("play %s (random 16-bit)", kPlayDevice), "", false};
  std::mt19937 random(2024);
  Audio audio{kPlayRate, 2, std::vector<int32_t>(kPlayFrames * 2), SampleFormat::S16};
  // Keeps the top 16 bits of each 32-bit draw, so every full-scale sample carries exactly what a
  // 16-bit client format holds, matching S16.
  for (int32_t& s : audio.samples) s = int32_t(random() & 0xFFFF0000u);
  PlayReport report;
  std::string error;
  if (RunPlay(rig, audio, {kPlayDevice, std::nullopt, ""}, &report, &error) != 0) {
    step.checked = error;
    return step;
  }
  *details += "\n" + FormatPlayReportText(report);
  // Without an offset the comparison never found the audio at the unit.
  step.checked = report.offset ? Format("%s at the unit after %lld frames, %llu underruns",
                                        report.bitExact ? "bit-exact" : "NOT bit-exact", (long long)*report.offset,
                                        (unsigned long long)(report.pinUnderruns + report.unitUnderruns))
                               : std::string("the audio never reached the unit");
  step.ok = report.bitExact && report.pinUnderruns == 0 && report.unitUnderruns == 0 &&
            report.framesPlayed == kPlayFrames;
  return step;
}

// Unlike Play, this runs at a client rate other than the 48000 Hz bus rate.
DemoStep Record(sim::rig::Rig& rig, std::string* details) {
  DemoStep step{Format("record %s at %u Hz", kRecordDevice, kRecordRate), "", false};
  std::string error;
  if (!SetDriverRate(rig, kRecordRate, &error)) {
    step.checked = error;
    return step;
  }
  RecordReport report;
  if (RunRecord(rig, {kRecordDevice, 1.0, SampleFormat::S24, {}}, &report, &error) != 0) {
    step.checked = error;
    return step;
  }
  *details += "\n" + FormatRecordReportText(report);
  // The summary line reports only the left side, but `ok` needs no overruns and every side within
  // 0.1 Hz of 1000 Hz and within 0.1 dB of -6.02 dBFS.
  const SideMeasure& left = report.sides[0];
  step.checked = Format("patch-bay %.0f Hz at %.2f dBFS came as %.2f Hz at %.2f dBFS", kToneHz, kToneDbfs,
                        left.frequencyHz, left.peakDbfs);
  step.ok = report.overruns == 0;
  for (const SideMeasure& side : report.sides)
    step.ok = step.ok && std::fabs(side.frequencyHz - kToneHz) <= kFrequencyTolerance &&
              std::fabs(side.peakDbfs - kToneDbfs) <= kLevelTolerance;
  return step;
}

DemoStep Midi(sim::rig::Rig& rig, std::string* details) {
  DemoStep step{"MIDI echo on Midi1-1", "", false};
  MidiExchange exchange;
  std::string failure;
  const std::optional<UnitFacts> unit = ChooseMidiUnit(rig, 0, &failure);
  // `failure` holds the message from whichever of the two calls failed.
  if (!unit || !NT_SUCCESS(ExchangeMidi(rig, *unit, kMidiBytes, std::nullopt, &exchange, &failure))) {
    step.checked = failure;
    return step;
  }
  *details += "\nMIDI through the unit, echoing:\n" + FormatMidiExchangeText(exchange);
  step.checked = Format("%zu bytes sent, %zu packets on the wire, %zu bytes came back%s", exchange.sent.size(),
                        exchange.wire.size(), exchange.received.size(),
                        exchange.received == exchange.sent ? " unchanged" : ", NOT the same");
  // Passes only when the bytes came back byte for byte. The count of packets on the wire is only
  // reported.
  step.ok = exchange.received == exchange.sent;
  return step;
}

}  // namespace

// A report with no steps is not a success.
bool DemoReport::ok() const {
  return !steps.empty() && std::all_of(steps.begin(), steps.end(), [](const DemoStep& s) { return s.ok; });
}

// Clears any earlier report, then runs every step in this order whatever the earlier ones
// returned.
void RunDemo(sim::rig::Rig& rig, DemoReport* report) {
  *report = DemoReport{};
  for (auto step : {Status, Devices, Play, Record, Midi}) report->steps.push_back(step(rig, &report->details));
}

std::string FormatDemoSummary(const DemoReport& report) {
  // The starting widths are the lengths of the headings "What ran" and "Checked". Each column
  // grows to its longest entry and is followed by two spaces. For example, the name "status" under
  // width 8 gets four spaces of padding.
  size_t nameWidth = 8, checkedWidth = 7;
  for (const DemoStep& step : report.steps) {
    nameWidth = std::max(nameWidth, step.name.size());
    checkedWidth = std::max(checkedWidth, step.checked.size());
  }
  std::ostringstream out;
  auto row = [&](const std::string& name, const std::string& checked, const std::string& result) {
    out << "  " << name << std::string(nameWidth - name.size() + 2, ' ') << checked
        << std::string(checkedWidth - checked.size() + 2, ' ') << result << '\n';
  };
  row("What ran", "Checked", "Result");
  row(std::string(nameWidth, '-'), std::string(checkedWidth, '-'), "------");
  for (const DemoStep& step : report.steps) row(step.name, step.checked, step.ok ? "ok" : "FAILED");
  return out.str();
}

}  // namespace movasim
