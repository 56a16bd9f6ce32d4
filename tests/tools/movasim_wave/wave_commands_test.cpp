// What `movasim devices`, `play`, `record` and the demo do on a rig with one
// high-speed unit, through the library the commands call: the device list
// at the rate set through the control device, files played to the unit's
// outputs and recorded from its patch bay, and every way a request can be
// unusable, each a message and no file left behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

#include "tests/support/files.h"
#include "tools/movasim/audio_file.h"
#include "tools/movasim/demo.h"
#include "tools/movasim/wave_devices.h"
#include "tools/movasim/wave_play.h"
#include "tools/movasim/wave_record.h"

namespace {

namespace fs = std::filesystem;
using movasim::Audio;
using movasim::SampleFormat;

// The fixed seed 11 makes every call with the same arguments give the same samples, each spread
// over the full 32-bit range. The natural format is only recorded on the Audio. For example, 9600
// stereo frames fill 19200 interleaved samples.
Audio RandomAudio(uint32_t rate, unsigned channels, size_t frames, SampleFormat natural) {
  std::mt19937 random(11);
  Audio audio{rate, channels, std::vector<int32_t>(frames * channels), natural};
  for (int32_t& s : audio.samples) s = int32_t(random());
  return audio;
}

// Mono, with a peak of 0.5 × 2^31 = 2^30, which is half of full scale, or about −6.02 dBFS; sample
// i is taken at time i / rate.
Audio Sine(uint32_t rate, double frequency, size_t frames) {
  Audio audio{rate, 1, std::vector<int32_t>(frames), SampleFormat::S24};
  for (size_t i = 0; i < frames; ++i)
    audio.samples[i] = int32_t(std::lround(0.5 * std::sin(2 * std::numbers::pi * frequency * double(i) / rate) * 0x1p31));
  return audio;
}

// Each test gets a freshly started rig and its own directory, named by process id, which TearDown
// stops and removes again.
class WaveCommands : public testing::Test {
 protected:
  void SetUp() override {
    sim::rig::RigOptions options;
    // Units() is called from SetUp, after construction, so an override in a derived fixture takes
    // effect; a virtual call from the constructor would not reach it.
    options.units = Units();
    rig_ = std::make_unique<sim::rig::Rig>(options);
    std::string error;
    ASSERT_TRUE(rig_->Start(&error)) << error;
    dir_ = fs::temp_directory_path() / ("movasim_wave_" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::string error;
    EXPECT_TRUE(rig_->Stop(&error)) << error;
    fs::remove_all(dir_);
  }
  // The ASSERT inside this void helper returns only from the helper, so a test continues at the
  // old rate if setting the rate fails.
  void SetRate(uint32_t rate) {
    std::string error;
    ASSERT_TRUE(movasim::SetDriverRate(*rig_, rate, &error)) << error;
  }
  virtual std::vector<sim::rig::UnitSetup> Units() const { return {sim::rig::UnitSetup{}}; }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  // Sorted, so comparisons do not depend on the order the directory lists entries in.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Writes `audio` as a file in `format` and reads it back, as `play` does.
  Audio ThroughFile(const Audio& audio, SampleFormat format, const std::string& name) {
    std::string error;
    // EXPECT rather than ASSERT, so a failed write still lets the read report its own error.
    EXPECT_TRUE(movasim::WriteAudioFile(Path(name), audio, format, &error)) << error;
    Audio read;
    EXPECT_TRUE(movasim::ReadAudioFile(Path(name), &read, &error)) << error;
    return read;
  }

  std::unique_ptr<sim::rig::Rig> rig_;
  fs::path dir_;
};

TEST_F(WaveCommands, DevicesListsEverySubdeviceAtTheRateSetThroughTheControlDevice) {
  SetRate(48000);
  const nlohmann::ordered_json devices = movasim::CollectDevices(*rig_);
  std::vector<std::string> names;
  for (const auto& entry : devices["subdevices"]) names.push_back(entry["name"]);
  std::sort(names.begin(), names.end());
  // Names are sorted before comparing, so the order of subdevices in the JSON does not matter.
  EXPECT_EQ(names, (std::vector<std::string>{"Midi1-1", "WaveIn1-1-2", "WaveIn1-2-2", "WaveIn1-3-2", "WaveIn1-4-2",
                                             "WaveIn1-5-2", "WaveOut1-1-2", "WaveOut1-2-2"}));
  for (const auto& entry : devices["subdevices"]) {
    if (entry["name"] != "WaveOut1-2-2") continue;
    // Pin 1 is the host-facing pin that takes data in, and pin 0 is the connector; the single
    // connection runs from filter pin 1 into the DAC node's pin 1.
    const auto& host = entry["pins"][1];
    EXPECT_EQ(host["data_flow"], "in");
    EXPECT_EQ(host["communication"], "sink");
    EXPECT_EQ(host["ranges"][0]["channels"], 2);
    EXPECT_EQ(host["ranges"][0]["bits"], nlohmann::ordered_json({16, 32}));
    EXPECT_EQ(host["ranges"][0]["rate"], nlohmann::ordered_json({48000, 48000}));
    EXPECT_EQ(entry["pins"][0]["category"], "line connector");
    EXPECT_EQ(entry["nodes"], nlohmann::ordered_json({"DAC"}));
    EXPECT_EQ(entry["connections"][0]["from"], "filter pin 1");
    EXPECT_EQ(entry["connections"][0]["to"], "node 0 pin 1");
  }
  const std::string text = movasim::FormatDevicesText(devices);
  EXPECT_NE(text.find("audio/PCM, up to 2 channels, 16-32 bits, 48000 Hz"), std::string::npos) << text;
}

// A file played at the bus rate arrives bit for bit after the offset the
// report gives, in the file's own container or another; the tap file holds
// what the two outputs of the device received.
TEST_F(WaveCommands, PlayAtTheBusRateArrivesBitExactAndTheTapHoldsIt) {
  // Each case names the file format, an optional pin format and the device, plus the first output
  // that device is expected to reach.
  SetRate(48000);
  struct Case {
    SampleFormat fileFormat;
    std::optional<SampleFormat> pinFormat;  // absent: the file's own
    const char* device;
    unsigned firstOutput;
  } cases[] = {
      {SampleFormat::S16, std::nullopt, "WaveOut1-1-2", 0},
      {SampleFormat::S24, std::nullopt, "WaveOut1-2-2", 2},
      {SampleFormat::S32, SampleFormat::S24In32, "WaveOut1-1-2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(movasim::Info(c.fileFormat).name);
    // 9600 frames at 48000 Hz is 0.2 s. The same in.wav and tap.wav names are reused in every
    // case, so only those two files remain at the end.
    const Audio audio = ThroughFile(RandomAudio(48000, 2, 9600, c.fileFormat), c.fileFormat, "in.wav");
    movasim::PlayOptions options{c.device, c.pinFormat, Path("tap.wav")};
    movasim::PlayReport report;
    std::string error;
    ASSERT_EQ(movasim::RunPlay(*rig_, audio, options, &report, &error), 0) << error;
    // The third case plays an S32 file on an S24In32 pin; when no pin format is given, the report
    // shows the file's own format.
    EXPECT_EQ(report.format, c.pinFormat.value_or(c.fileFormat));
    EXPECT_EQ(report.firstOutput, c.firstOutput);
    EXPECT_EQ(report.framesPlayed, 9600u);
    EXPECT_EQ(report.pinUnderruns, 0u);
    EXPECT_EQ(report.unitUnderruns, 0u);
    // The offset has to be found before the played frames can be lined up with the tap and judged
    // bit-exact.
    ASSERT_TRUE(report.offset);
    EXPECT_TRUE(report.bitExact) << report.mismatchedFrames << " frames differ";
    Audio tap;
    ASSERT_TRUE(movasim::ReadAudioFile(Path("tap.wav"), &tap, &error)) << error;
    EXPECT_EQ(tap.rate, 48000u);
    EXPECT_EQ(tap.channels, 2u);
    EXPECT_EQ(tap.frames(), report.tapFrames);
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"in.wav", "tap.wav"}));
}

// Resampled, a mono file plays on both sides; the offset is found by
// correlation and stays the same for the same path.
TEST_F(WaveCommands, PlayAtAnotherRateFindsTheOffsetAndPlaysMonoOnBothSides) {
  // At 44100 Hz the played audio does not match what was received sample for sample, so the report
  // compares nothing and only the offset found by correlation is checked.
  SetRate(44100);
  std::optional<int64_t> offsets[2];
  for (auto& offset : offsets) {
    movasim::PlayReport report;
    std::string error;
    // An empty tap path writes no file, but report.tap still holds the samples. 22050 frames at
    // 44100 Hz is 0.5 s.
    ASSERT_EQ(movasim::RunPlay(*rig_, Sine(44100, 1000, 22050), {"WaveOut1-1-1", std::nullopt, ""}, &report, &error), 0)
        << error;
    EXPECT_EQ(report.framesPlayed, 22050u);
    EXPECT_FALSE(report.compared);
    offset = report.offset;
    ASSERT_GT(report.tapFrames, 24000u);
    // The tap is interleaved stereo, so 2·middle and 2·middle+1 are the left and right samples of
    // the frame 12000 past the offset; equal values show the mono file reached both sides.
    const size_t middle = size_t(*report.offset) + 12000;
    EXPECT_NEAR(report.tap[2 * middle], report.tap[2 * middle + 1], 1e-6) << "both sides";
  }
  ASSERT_TRUE(offsets[0]);
  // A second run over the same path has to find the same offset, not just some offset.
  EXPECT_EQ(offsets[0], offsets[1]);
}

// Each case is checked for its status and for a part of its message; the capture device is refused
// as missing, not as the wrong kind.
TEST_F(WaveCommands, PlayRefusesWhatItCannotPlayWithAMessage) {
  SetRate(48000);
  const Audio at48 = RandomAudio(48000, 2, 480, SampleFormat::S16);
  struct Case {
    const char* why;
    Audio audio;
    movasim::PlayOptions options;
    int status;
    const char* message;  // a part of it
  } cases[] = {
      {"another rate", RandomAudio(44100, 2, 441, SampleFormat::S16), {"WaveOut1-1-2", {}, ""}, movasim::kExitUsage, "set the driver rate with --rate 44100"},
      {"a rate the unit has not", RandomAudio(22050, 2, 441, SampleFormat::S16), {"WaveOut1-1-2", {}, ""}, movasim::kExitUsage, "22050 Hz, a rate the unit does not offer (32000, 44100"},
      {"unknown device", at48, {"WaveOut1-3-2", {}, ""}, movasim::kExitDeviceMissing, "no WaveOut device named WaveOut1-3-2 on unit 0; there are: "},
      {"a capture device", at48, {"WaveIn1-1-2", {}, ""}, movasim::kExitDeviceMissing, "no WaveOut device named WaveIn1-1-2"},
      {"a format the device refuses", at48, {"WaveOut1-1-2", SampleFormat::F32, ""}, movasim::kExitUsage, "WaveOut1-1-2 refused 32-bit float samples at 48000 Hz"},
      {"no frames", Audio{48000, 2, {}, SampleFormat::S16}, {"WaveOut1-1-2", {}, ""}, movasim::kExitUsage, "the audio has no frames"},
      {"a tap nowhere", at48, {"WaveOut1-1-2", {}, Path("missing/tap.wav")}, movasim::kExitRunFailed, "cannot write "},
  };
  for (const Case& c : cases) {
    movasim::PlayReport report;
    std::string error;
    EXPECT_EQ(movasim::RunPlay(*rig_, c.audio, c.options, &report, &error), c.status) << c.why;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.why << ": " << error;
  }
  // at48 is never written to disk, and the tap under a missing directory must fail without
  // creating it, so the directory stays empty.
  EXPECT_TRUE(Files().empty()) << "nothing half-written";
  // The device still plays after every refusal.
  movasim::PlayReport report;
  std::string error;
  EXPECT_EQ(movasim::RunPlay(*rig_, at48, {"WaveOut1-1-2", {}, ""}, &report, &error), 0) << error;
}

// WriteAudioFile accepts six channels and ReadAudioFile refuses them, so the refusal comes from
// reading. A missing file and a text file both give "cannot read".
TEST_F(WaveCommands, FilesThatCannotBePlayedAreRefusedWithAMessage) {
  test_support::WriteFileBytes(Path("text.wav"), "RIFF? no, just text\n");
  std::string error;
  ASSERT_TRUE(movasim::WriteAudioFile(Path("six.wav"), RandomAudio(48000, 6, 48, SampleFormat::S16), SampleFormat::S16,
                                      &error))
      << error;
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"absent.wav", "cannot read "},
      {"text.wav", "cannot read "},
      {"six.wav", "has 6 channels; the wave devices are stereo"},
  };
  for (const Case& c : cases) {
    Audio audio;
    EXPECT_FALSE(movasim::ReadAudioFile(Path(c.file), &audio, &error)) << c.file;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.file << ": " << error;
  }
}

// The patch bay's 1 kHz tone at half scale, recorded at 44.1 kHz through
// WaveIn1-1-1 by default, and a chosen source on another device's input.
TEST_F(WaveCommands, RecordMeasuresWhatThePatchBayFeeds) {
  // 0.5 s at 44100 Hz gives 22050 frames. The patch bay's tone arrives at a peak of −6.02 dBFS,
  // and its RMS is 3.01 dB lower, at −9.03.
  SetRate(44100);
  movasim::RecordReport report;
  std::string error;
  movasim::RecordOptions options{"WaveIn1-1-1", 0.5, SampleFormat::S24, {}};
  ASSERT_EQ(movasim::RunRecord(*rig_, options, &report, &error), 0) << error;
  EXPECT_EQ(report.frames, 22050u);
  EXPECT_EQ(report.overruns, 0u);
  for (const movasim::SideMeasure& side : report.sides) {
    EXPECT_NEAR(side.frequencyHz, 1000.0, 0.05);
    EXPECT_NEAR(side.peakDbfs, -6.02, 0.05);
    EXPECT_NEAR(side.rmsDbfs, -9.03, 0.05);  // a sine's RMS is 3.01 dB under its peak
  }
  // Writing the recording as S24 and reading it back keeps both the natural format and every
  // sample value.
  ASSERT_TRUE(movasim::WriteAudioFile(Path("rec.wav"), report.audio, options.format, &error)) << error;
  Audio read;
  ASSERT_TRUE(movasim::ReadAudioFile(Path("rec.wav"), &read, &error)) << error;
  EXPECT_EQ(read.frames(), 22050u);
  EXPECT_EQ(read.naturalFormat, SampleFormat::S24);
  EXPECT_EQ(read.samples, report.audio.samples);

  // Channel 8 in the source text becomes input 7, counting from 0, as the last check of
  // RecordSource shows for 4 and 3; on WaveIn1-4-1 that input is side 1.
  std::optional<movasim::PatchedSource> source = movasim::ParseSource("8=sine:440", &error);
  ASSERT_TRUE(source) << error;
  options = {"WaveIn1-4-1", 0.5, SampleFormat::S16, {*source}};
  ASSERT_EQ(movasim::RunRecord(*rig_, options, &report, &error), 0) << error;
  EXPECT_EQ(report.sides[1].input, 7u);
  EXPECT_NEAR(report.sides[1].frequencyHz, 440.0, 0.05);
  EXPECT_EQ(report.sides[1].source, "8=sine:440");
}

TEST_F(WaveCommands, RecordRefusesWhatItCannotRecordWithAMessage) {
  SetRate(44100);
  std::string error;
  Audio at44 = RandomAudio(44100, 1, 441, SampleFormat::S16);
  ASSERT_TRUE(movasim::WriteAudioFile(Path("at44.wav"), at44, SampleFormat::S16, &error));
  // The WAV source is written at 44100 Hz, but patch bay sources must be at 48000 Hz, whatever
  // rate the driver runs at.
  std::optional<movasim::PatchedSource> wav = movasim::ParseSource("1=wav:" + Path("at44.wav"), &error);
  ASSERT_TRUE(wav) << error;
  struct Case {
    const char* why;
    movasim::RecordOptions options;
    int status;
    const char* message;
  } cases[] = {
      {"unknown device", {"WaveIn1-6-1", 0.1, SampleFormat::S16, {}}, movasim::kExitDeviceMissing, "no WaveIn device named WaveIn1-6-1"},
      {"a render device", {"WaveOut1-1-1", 0.1, SampleFormat::S16, {}}, movasim::kExitDeviceMissing, "no WaveIn device named WaveOut1-1-1"},
      {"a WAV source not at 48 kHz", {"WaveIn1-1-1", 0.1, SampleFormat::S16, {*wav}}, movasim::kExitUsage, "is not at 48000 Hz"},
      {"a format the device refuses", {"WaveIn1-1-1", 0.1, SampleFormat::F32, {}}, movasim::kExitUsage, "WaveIn1-1-1 refused 32-bit float"},
  };
  for (const Case& c : cases) {
    movasim::RecordReport report;
    EXPECT_EQ(movasim::RunRecord(*rig_, c.options, &report, &error), c.status) << c.why;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.why << ": " << error;
  }
}

// Every unit names its wave devices alike: --unit-index picks the unit, and
// the pin, the tap and the patch bay are all that unit's.
class WaveCommandsOnThreeUnits : public WaveCommands {
 protected:
  // Three units with the middle one set as full-speed; unit 1 therefore has no wave devices, and
  // its error lists "none".
  std::vector<sim::rig::UnitSetup> Units() const override {
    sim::rig::UnitSetup fullSpeed;
    fullSpeed.fullSpeed = true;
    return {sim::rig::UnitSetup{}, fullSpeed, sim::rig::UnitSetup{}};
  }
};

TEST_F(WaveCommandsOnThreeUnits, PlayAndRecordUseTheChosenUnit) {
  SetRate(48000);
  const Audio audio = RandomAudio(48000, 2, 4800, SampleFormat::S16);
  movasim::PlayReport played;
  std::string error;
  // The fifth PlayOptions field chooses unit 2; WaveOut1-2-2 on that unit feeds outputs 3 and 4,
  // and the report's text says so.
  ASSERT_EQ(movasim::RunPlay(*rig_, audio, {"WaveOut1-2-2", {}, "", 2}, &played, &error), 0) << error;
  EXPECT_EQ(played.unit, 2u);
  EXPECT_TRUE(played.bitExact) << "what unit 2's outputs 3-4 received";
  EXPECT_NE(movasim::FormatPlayReportText(played).find("through WaveOut1-2-2 of unit 2 (outputs 3-4)"),
            std::string::npos);

  std::optional<movasim::PatchedSource> tone = movasim::ParseSource("3=sine:500", &error);
  ASSERT_TRUE(tone) << error;
  movasim::RecordReport recorded;
  // A 500 Hz sine on input 3 of unit 2 is measured on side 0 of that unit's WaveIn1-2-2, so the
  // patch bay and the pin come from the same unit.
  ASSERT_EQ(movasim::RunRecord(*rig_, {"WaveIn1-2-2", 0.2, SampleFormat::S16, {*tone}, 2}, &recorded, &error), 0)
      << error;
  EXPECT_EQ(movasim::RecordReportJson(recorded)["unit"], 2);
  EXPECT_NEAR(recorded.sides[0].frequencyHz, 500.0, 0.5) << "unit 2's patch bay, through unit 2's pin";

  struct Case {
    unsigned unit;
    const char* message;
  } cases[] = {
      {1, "no WaveOut device named WaveOut1-1-2 on unit 1; there are: none"},
      {3, "there is no unit 3 (units count from 0; 3 attached)"},
  };
  // The messages are compared whole: unit 1 exists but lacks the device, and unit 3 is past the
  // end of the three units.
  for (const Case& c : cases) {
    EXPECT_EQ(movasim::RunPlay(*rig_, audio, {"WaveOut1-1-2", {}, "", c.unit}, &played, &error),
              movasim::kExitDeviceMissing);
    EXPECT_EQ(error, c.message);
  }
}

// The channel must be 1 to 10, a sine needs a frequency within range, and the text needs the
// CH=source form; a bad number such as "x" gives the channel message.
TEST(RecordSource, ParsesChannelAndSource) {
  struct Case {
    const char* text;
    bool ok;
    const char* message;  // a part of it, for the refusals
  } cases[] = {
      {"1=sine:1000", true, ""},
      {"10=noise", true, ""},
      {"3=silence", true, ""},
      {"2=wav:deck.wav", true, ""},
      {"0=noise", false, "the input channel is 1 to 10"},
      {"11=noise", false, "the input channel is 1 to 10"},
      {"x=noise", false, "the input channel is 1 to 10"},
      {"1=sine:", false, "a sine's frequency"},
      {"1=sine:30000", false, "a sine's frequency"},
      {"1=hum", false, "unknown source \"hum\""},
      {"noise", false, "expected CH=sine:F"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<movasim::PatchedSource> source = movasim::ParseSource(c.text, &error);
    EXPECT_EQ(source.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(error.find(c.message), std::string::npos) << c.text << ": " << error;
    }
  }
  std::string error;
  // Channels are written counting from 1 and stored counting from 0, so 4 becomes 3.
  EXPECT_EQ(movasim::ParseSource("4=sine:440", &error)->input, 3u);
}

// The demo's steps all pass on a healthy unit, and the summary has a row
// for each; on a full-speed unit, which streams no audio, the audio steps
// fail and say why.
TEST(Demo, EveryStepRunsAndIsChecked) {
  // Each unit gets its own rig. Both setups must produce five steps, each named in the summary and
  // carrying text about what it checked.
  struct Case {
    const char* unit;
    bool ok;
  } cases[] = {{"hs", true}, {"fs", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    sim::rig::RigOptions options;
    options.units.push_back(*sim::rig::ParseUnitSetup(c.unit, nullptr));
    sim::rig::Rig rig(options);
    std::string error;
    ASSERT_TRUE(rig.Start(&error)) << error;
    movasim::DemoReport report;
    movasim::RunDemo(rig, &report);
    EXPECT_TRUE(rig.Stop(&error)) << error;
    EXPECT_EQ(report.ok(), c.ok) << movasim::FormatDemoSummary(report);
    ASSERT_EQ(report.steps.size(), 5u);
    const std::string summary = movasim::FormatDemoSummary(report);
    for (const movasim::DemoStep& step : report.steps) {
      EXPECT_NE(summary.find(step.name), std::string::npos) << step.name;
      EXPECT_FALSE(step.checked.empty()) << step.name;
      // On the healthy unit every step must pass; on the other, single steps may pass or fail, and
      // only report.ok() must be false.
      EXPECT_TRUE(step.ok || !c.ok) << step.name << ": " << step.checked;
    }
  }
}

}  // namespace
