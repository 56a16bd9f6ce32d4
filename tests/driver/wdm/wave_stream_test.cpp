// Wave streams end to end on a rig with one high-speed unit: a client
// fills or empties the cyclic buffer through the port as the Windows audio
// engine does, and the unit's taps and patch bay show what moved. Buffer
// sizes, refused formats, pre-roll, the notification period, the DMA
// channel's sizes, the rate hold, the channels each device moves, and what
// arrives: bit for bit at the bus rate, as clean as the resampler elsewhere.
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include <ksmedia.h>

#include "driver/core/driver_globals.h"
#include "driver/engine/filter_bank.h"
#include "driver/engine/polyphase_resampler.h"
#include "sim/unit/patch_bay.h"
#include "tools/tone-analysis/tone_analysis.h"
#include "tests/driver/wdm/wave_fixture.h"

namespace wavetest {
namespace {


constexpr uint64_t kMillisecond = 10'000;

std::vector<uint8_t> Pcm16(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

double Rms(const std::vector<float>& samples, size_t from) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < samples.size(); ++i, ++n) sum += double(samples[i]) * samples[i];
  return n ? std::sqrt(sum / double(n)) : 0.0;
}

class WaveStream : public WaveTest {
 protected:
  CWaveStreamState& RenderState(ULONG ordinal) { return waveSet().RenderStates[ordinal]; }
  CWaveStreamState& CaptureState(ULONG ordinal) { return waveSet().CaptureStates[ordinal]; }

  // Plays `bytes` of 16-bit stereo through `device` and runs until they
  // have played and a little more.
  void Play(sim::KsWavePin* pin, const std::vector<uint8_t>& bytes, uint64_t extra = 50 * kMillisecond) {
    size_t written = pin->Write(bytes.data(), bytes.size());
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    for (int guard = 0; pin->counters().bytesPlayed < bytes.size() && guard < 10000; ++guard) {
      written += pin->Write(bytes.data() + written, bytes.size() - written);
      RunFor(5 * kMillisecond);
    }
    RunFor(extra);
  }
};

TEST_F(WaveStream, CyclicBufferHolds100Milliseconds) {
  struct Case {
    ULONG rate;
    const char* device;
    WORD bits;
    ULONG bytes;
  } cases[] = {
      {48000, "WaveOut1-1-2", 16, 19200},  // 48000 × 4 bytes × 0.1 s
      {44100, "WaveOut1-2-1", 24, 26460},  // 44100 × 6 bytes × 0.1 s
      {44100, "WaveIn1-4-1", 32, 35280},   // 44100 × 8 bytes × 0.1 s
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SetDriverRate(c.rate));
    sim::KsWavePin* pin = Pin(c.device, sim::KsWaveFormat(c.rate, 2, c.bits));
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->bufferSize(), c.bytes) << c.device;
    CloseAll();
  }
}

TEST_F(WaveStream, FormatsTheStreamsCannotCarryAreRefused) {
  std::vector<uint8_t> notPcm = sim::KsWaveFormatExtensible(44100, 2, 32, 32);
  reinterpret_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(notPcm.data())->WaveFormatExt.SubFormat =
      KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  std::vector<uint8_t> badAlign = sim::KsWaveFormat(44100, 2, 16);
  reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX*>(badAlign.data())->WaveFormatEx.nBlockAlign = 8;
  struct Case {
    std::vector<uint8_t> format;
    const char* why;
  } cases[] = {
      {sim::KsWaveFormat(44100, 1, 16), "one channel"},
      {sim::KsWaveFormat(44100, 4, 16), "more channels than the pin has"},
      {sim::KsWaveFormat(44100, 2, 8), "8-bit samples"},
      {sim::KsWaveFormat(44100, 2, 20), "20-bit containers"},
      {sim::KsWaveFormat(44100, 2, 40), "40-bit containers"},
      {sim::KsWaveFormatExtensible(44100, 2, 32, 20), "20 valid bits"},
      {sim::KsWaveFormat(48000, 2, 16), "not the subdevice's rate"},
      {notPcm, "float samples"},
      {badAlign, "block alignment off"},
  };
  sim::KsFilter* filter = Filter("WaveOut1-1-1");
  for (const Case& c : cases) {
    sim::KsWavePin* pin = nullptr;
    EXPECT_EQ(OpenPin(filter, 1, c.format, &pin), STATUS_INVALID_PARAMETER) << c.why;
  }
  // Nothing of the refusals stays behind: a good format opens.
  sim::KsWavePin* pin = nullptr;
  EXPECT_EQ(OpenPin(filter, 1, sim::KsWaveFormat(44100, 2, 16), &pin), STATUS_SUCCESS);
}

TEST_F(WaveStream, OneStreamPerPin) {
  sim::KsFilter* filter = Filter("WaveIn1-2-1");
  sim::KsWavePin* first = nullptr;
  sim::KsWavePin* second = nullptr;
  ASSERT_EQ(OpenPin(filter, 0, sim::KsWaveFormat(44100, 2, 16), &first), STATUS_SUCCESS);
  EXPECT_NE(OpenPin(filter, 0, sim::KsWaveFormat(44100, 2, 16), &second), STATUS_SUCCESS);
}

// At high speed the pre-roll is C5 + C6 of the rate plus eight microframes
// per millisecond in flight; recording keeps nothing until it has run down.
TEST_F(WaveStream, RecordingKeepsNothingUntilThePreRollHasRunDown) {
  DriverSettings()->Active.BufSize2 = 5;  // 3 ms requests, 4 in flight
  sim::KsWavePin* pin = Pin("WaveIn1-1-1", sim::KsWaveFormat(44100, 2, 16));
  ASSERT_NE(pin, nullptr);
  CWaveStreamState& state = CaptureState(0);
  EXPECT_EQ(state.PreRoll, 17u + 8u * 12u);  // 44.1 kHz: C5 = 17; 3 ms × 4 in flight
  RunFor(200 * kMillisecond);  // the engine streams from the open on
  CStreamEngine& engine = context()->Engine;
  ENGINE_STREAM_STATISTICS before;
  engine.ReadStatistics(&before);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  ULONG position = 0;
  for (int i = 0; position == 0 && i < 400; ++i) {
    RunFor(kMillisecond / 8);
    pin->stream()->GetPosition(&position);
  }
  ENGINE_STREAM_STATISTICS after;
  engine.ReadStatistics(&after);
  // Counted per packet, 24 to a data cycle: the first cycle with a packet
  // beyond the pre-roll is the fifth.
  EXPECT_EQ(after.InRequests - before.InRequests, state.PreRoll / 24 + 1);
}

TEST_F(WaveStream, NotificationPeriodIsOneRequestWhateverWasAsked) {
  DriverSettings()->Active.BufSize2 = 4;  // 2 ms requests
  ASSERT_TRUE(SetDriverRate(96000));
  sim::KsWavePin* pin = Pin("WaveOut1-1-4", sim::KsWaveFormat(96000, 2, 32));
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->framingSize(), 1536u);  // 2 ms × 96 frames × 8 bytes
  EXPECT_EQ(pin->notificationInterval(), 2u);
  ULONG framing = 0;
  EXPECT_EQ(pin->stream()->SetNotificationFreq(50, &framing), 2u);
  EXPECT_EQ(framing, 1536u);
}

TEST_F(WaveStream, SetBufferSizeChangesWhatThePortSeesNotTheEnginesBuffer) {
  sim::KsWavePin* pin = Pin("WaveOut1-1-1", sim::KsWaveFormat(44100, 2, 16));
  ASSERT_NE(pin, nullptr);
  PDMACHANNEL dma = nullptr;
  ASSERT_EQ(pin->stream()->QueryInterface(IID_IDmaChannel, reinterpret_cast<PVOID*>(&dma)),
            STATUS_SUCCESS);
  EXPECT_EQ(dma->BufferSize(), 17640u);  // 100 ms × 44.1 frames × 4 bytes
  dma->SetBufferSize(8000);
  EXPECT_EQ(dma->BufferSize(), 8000u);
  EXPECT_EQ(dma->AllocatedBufferSize(), 8000u);
  EXPECT_EQ(RenderState(0).BufferSize, 17640u);
  EXPECT_EQ(dma->SystemAddress(), RenderState(0).BufferStart);
  dma->Release();
}

TEST_F(WaveStream, PositionNormalisesAtTheStreamsRateBeforeAnyRateIsCurrent) {
  // No rate change reached the set yet on this fixture's unit? Force none.
  sim::KsWavePin* pin = Pin("WaveOut1-2-1", sim::KsWaveFormat(44100, 2, 16));
  ASSERT_NE(pin, nullptr);
  LONGLONG position = 17640;  // 100 ms of 4-byte frames
  ASSERT_EQ(pin->stream()->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
  EXPECT_EQ(position, 1'000'000);  // 100 ms in 100-ns units
}

// Two WaveOut devices at once: each pair of the unit's outputs carries only
// its own device's stream.
TEST_F(WaveStream, EachRenderDeviceMovesExactlyItsOwnPair) {
  for (unsigned c = 0; c < 4; ++c) unit().TapOutput(c);
  const int16_t levels[2] = {4096, -8192};  // device 1, device 2
  sim::KsWavePin* pins[2] = {Pin("WaveOut1-1-1", sim::KsWaveFormat(44100, 2, 16)),
                             Pin("WaveOut1-2-1", sim::KsWaveFormat(44100, 2, 16))};
  ASSERT_NE(pins[0], nullptr);
  ASSERT_NE(pins[1], nullptr);
  for (int d = 0; d < 2; ++d) {
    // Left at the level, right at half of it.
    std::vector<int16_t> samples;
    for (int i = 0; i < 44100 / 2; ++i) {
      samples.push_back(levels[d]);
      samples.push_back(int16_t(levels[d] / 2));
    }
    std::vector<uint8_t> bytes = Pcm16(samples);
    ASSERT_EQ(pins[d]->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    pins[d]->Write(bytes.data(), bytes.size());
  }
  RunFor(300 * kMillisecond);
  for (unsigned channel = 0; channel < 4; ++channel) {
    std::vector<float> tap = unit().TapSamples(channel);
    ASSERT_GT(tap.size(), 4800u);
    const int16_t level = levels[channel / 2];
    const double expected = (channel % 2 == 0 ? level : level / 2) / 32768.0;
    // The steady middle, past the resampler's settling.
    EXPECT_NEAR(tap[tap.size() - 2400], expected, 1e-3) << "output " << channel;
  }
}

// Every input pair patched with its own level; each WaveIn device records
// its own pair and nothing else.
TEST_F(WaveStream, EachCaptureDeviceMovesExactlyItsOwnPair) {
  for (unsigned c = 0; c < 10; ++c)
    unit().PatchInput(c, sim::unit::Sine{1000.0, 0.05 * (c + 1), 0.0});
  for (ULONG device = 1; device <= 5; ++device) {
    const std::string name = "WaveIn1-" + std::to_string(device) + "-1";
    sim::KsWavePin* pin = Pin(name, sim::KsWaveFormat(44100, 2, 16), 44100 * 4);
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunFor(400 * kMillisecond);
    std::vector<int16_t> samples(44100 * 2);
    size_t bytes = pin->Read(samples.data(), samples.size() * 2);
    samples.resize(bytes / 2);
    ASSERT_GT(samples.size(), 8820u) << name;
    for (unsigned side = 0; side < 2; ++side) {
      std::vector<float> channel;
      for (size_t i = side; i < samples.size(); i += 2) channel.push_back(samples[i] / 32768.0f);
      const unsigned input = (device - 1) * 2 + side;
      const double peak = 0.05 * (input + 1);
      EXPECT_NEAR(Rms(channel, channel.size() / 2), peak / std::sqrt(2.0), peak * 0.02)
          << name << " side " << side;
    }
    CloseAll();
  }
}

// Full-scale client samples in the top bytes of an int32, packed into a
// container of `bytes` bytes as the client writes them.
std::vector<uint8_t> Pack(const std::vector<int32_t>& samples, unsigned bytes) {
  std::vector<uint8_t> packed;
  for (int32_t s : samples)
    for (unsigned b = 4 - bytes; b < 4; ++b) packed.push_back(uint8_t(uint32_t(s) >> (8 * b)));
  return packed;
}

// 48 kHz needs no resampling: what the client wrote reaches the unit's
// outputs bit for bit, after a constant offset, in every container.
TEST_F(WaveStream, At48000RenderIsBitExactAfterAConstantOffset) {
  ASSERT_TRUE(SetDriverRate(48000));
  struct Case {
    const char* name;
    std::vector<uint8_t> format;
    unsigned containerBytes;
    unsigned validBits;  // the unit gets the sample's top valid bits x 2^-(validBits - 1)
  } cases[] = {
      {"16-bit", sim::KsWaveFormat(48000, 2, 16), 2, 16},
      {"24-bit packed", sim::KsWaveFormat(48000, 2, 24), 3, 24},
      {"24 valid bits in 32", sim::KsWaveFormatExtensible(48000, 2, 32, 24), 4, 24},
      {"32-bit", sim::KsWaveFormat(48000, 2, 32), 4, 32},  // rounded to a float's 24 bits
  };
  std::mt19937 random(7);
  std::vector<int32_t> samples(48000 / 4 * 2);
  for (int32_t& s : samples) s = int32_t(random());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t mask = ~0u << (32 - c.validBits);
    auto expected = [&](size_t i) { return float(int32_t(uint32_t(samples[i]) & mask)) * 0x1p-31f; };
    unit().TapOutput(0);
    unit().TapOutput(1);
    sim::KsWavePin* pin = Pin("WaveOut1-1-2", c.format);
    ASSERT_NE(pin, nullptr);
    Play(pin, Pack(samples, c.containerBytes));
    std::vector<float> left = unit().TapSamples(0);
    std::vector<float> right = unit().TapSamples(1);
    size_t offset = 0;
    while (offset + 1 < left.size() && !(left[offset] == expected(0) && left[offset + 1] == expected(2)))
      ++offset;
    ASSERT_LT(offset + samples.size() / 2, left.size());
    for (size_t i = 0; i < samples.size() / 2; ++i) {
      ASSERT_EQ(left[offset + i], expected(2 * i)) << "frame " << i;
      ASSERT_EQ(right[offset + i], expected(2 * i + 1)) << "frame " << i;
    }
    EXPECT_EQ(pin->counters().underruns, 1u);  // once the file has ended
    CloseAll();
  }
}

// SINAD of a full-scale 1 kHz sine through the kernel's resampler alone,
// driven as the engine's render side drives it (one 1 ms request of bus
// frames at a time), over the second second.
double KernelResamplerSinad(ULONG rate) {
  constexpr ULONG kBusRate = 48000;
  constexpr ULONG kChannels = 4;  // the unit's outputs, as the engine sets it up
  std::vector<float> input((size_t{rate} * 2 + 4096) * kChannels);
  for (size_t i = 0; i < input.size(); ++i)
    input[i] = float(std::sin(2 * std::numbers::pi * 1000.0 * double(i / kChannels) / rate));
  auto resampler = std::make_unique<CPolyphaseResampler>();
  resampler->Setup(rate, kBusRate, SelectKernel(rate, kBusRate), kChannels);
  std::vector<float> output(kBusRate * 2 * kChannels);
  const float* next = input.data();
  for (size_t produced = 0; produced < kBusRate * 2; produced += kBusRate / 1000) {
    const ULONG consumed = resampler->TakeInputFrames(kBusRate / 1000);
    resampler->RenderFrames(next, kBusRate / 1000, output.data() + produced * kChannels);
    next += consumed * kChannels;
  }
  return tone::FitTone(output.data() + kBusRate * kChannels, kBusRate, kChannels, kBusRate, 1000.0).sinadDb;
}

// Where the engine resamples, a full-scale 1 kHz sine reaches the unit at
// 1 kHz and as clean as the kernel's resampler makes it on its own: the
// rest of the path (conversion, mixing, packets) adds nothing.
TEST_F(WaveStream, ResampledRenderIsAsCleanAsTheKernelsResampler) {
  struct Case {
    ULONG rate;
    const char* device;
    unsigned output;  // the device's left channel on the unit
  } cases[] = {{44100, "WaveOut1-1-1", 0}, {96000, "WaveOut1-2-4", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    ASSERT_TRUE(SetDriverRate(c.rate));
    unit().TapOutput(c.output);
    std::vector<int32_t> samples(size_t{c.rate} * 3 / 2 * 2);  // 1.5 s, stereo
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = int32_t(std::lround(std::sin(2 * std::numbers::pi * 1000.0 * double(i / 2) / c.rate) *
                                       2147483647.0));
    sim::KsWavePin* pin = Pin(c.device, sim::KsWaveFormat(c.rate, 2, 32));
    ASSERT_NE(pin, nullptr);
    Play(pin, Pack(samples, 4));
    std::vector<float> tap = unit().TapSamples(c.output);
    const auto start = std::find_if(tap.begin(), tap.end(), [](float x) { return std::fabs(x) > 1e-3f; });
    // One second well inside the tone, past the filter's settling.
    const size_t from = size_t(start - tap.begin()) + 12000;
    ASSERT_LE(from + 48000, tap.size());
    const float* second = tap.data() + from;
    EXPECT_NEAR(tone::MeasureFrequency(second, 48000, 1, 48000), 1000.0, 0.01);
    const tone::ToneFit fit = tone::FitTone(second, 48000, 1, 48000, 1000.0);
    EXPECT_NEAR(fit.amplitude, 1.0, 0.01);
    EXPECT_NEAR(fit.sinadDb, KernelResamplerSinad(c.rate), 1.0) << fit.sinadDb;
    CloseAll();
  }
}

// The patch bay's 1 kHz tone at half scale, recorded at 44.1 kHz through
// the first WaveIn device, has that frequency and level on both sides.
TEST_F(WaveStream, RecordingThePatchBaysToneGivesItsFrequencyAndLevel) {
  unit().PatchInput(0, sim::unit::Sine{1000.0, 0.5, 0.0});
  unit().PatchInput(1, sim::unit::Sine{1000.0, 0.5, 1.0});
  sim::KsWavePin* pin = Pin("WaveIn1-1-1", sim::KsWaveFormat(44100, 2, 32), 44100 * 8 * 2);
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  RunFor(1200 * kMillisecond);
  std::vector<int32_t> samples(44100 * 2);
  samples.resize(pin->Read(samples.data(), samples.size() * 4) / 4);
  ASSERT_GE(samples.size(), 44100u * 2);
  // The last half second, as floats.
  std::vector<float> frames;
  for (size_t i = samples.size() - 44100; i < samples.size(); ++i) frames.push_back(float(samples[i]) * 0x1p-31f);
  for (unsigned side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    EXPECT_NEAR(tone::MeasureFrequency(frames.data() + side, frames.size() / 2, 2, 44100), 1000.0, 0.05);
    const tone::ToneFit fit = tone::FitTone(frames.data() + side, frames.size() / 2, 2, 44100, 1000.0);
    EXPECT_NEAR(20 * std::log10(fit.amplitude), -6.02, 0.05);
    EXPECT_GT(fit.sinadDb, 60.0);
  }
}

// The position moves by whole frames and wraps once, by the buffer size.
TEST(WaveEndpointPosition, AdvanceWrapsOnceByTheBufferSize) {
  struct Case {
    ULONG position, frames, blockAlign, expected;
    const char* why;
  } cases[] = {
      {0, 441, 4, 1764, "one cycle in"},
      {17000, 441, 4, 1124, "17000 + 1764 - 17640"},
      {17636, 1, 4, 0, "lands on the end: back to 0"},
      {26454, 2, 6, 6, "24-bit frames: 26454 + 12 - 26460"},
  };
  for (const Case& c : cases) {
    static CWaveStreamState state;
    state.Running = 1;
    state.Render = 1;
    state.Miniport = nullptr;
    state.Format.BlockAlign = USHORT(c.blockAlign);
    state.BufferSize = c.blockAlign * 4410;
    state.Position = c.position;
    CWaveEndpoint first;
    first.Owner = &state;
    first.FirstChannel = 1;
    first.Advance(c.frames);
    EXPECT_EQ(state.Position, c.expected) << c.why;
    CWaveEndpoint second;
    second.Owner = &state;
    second.Advance(c.frames);  // only the first channel moves the position
    EXPECT_EQ(state.Position, c.expected) << c.why;
  }
}

class WaveRateHold : public WaveStream {
 protected:
  // What the engine worker does when engineRate changed while streams hold
  // the rate (a wave stream's or ASIO's rate, so FsSyncOff may hold it).
  void EngineRateChanged(ULONG rate) {
    CStreamEngine& engine = context()->Engine;
    engine.AcquireAttachLock();
    engine.RateController.RequestWaveRate(rate, TRUE);
    engine.ReleaseAttachLock();
  }
  ULONG OpenStreams() {
    WAVE_RATE_STATE state;
    waveSet().ReadRateState(&state);
    return state.OpenStreams;
  }
};

TEST_F(WaveRateHold, ARateChangeWaitsForTheLastStreamToClose) {
  sim::KsWavePin* first = Pin("WaveOut1-1-1", sim::KsWaveFormat(44100, 2, 16));
  sim::KsWavePin* second = Pin("WaveIn1-3-1", sim::KsWaveFormat(44100, 2, 16));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(waveSet().LockedRate(), 44100u);
  EngineRateChanged(48000);
  EXPECT_EQ(Sorted(WaveNames()), Sorted(NamesAtSlot(1)));
  Close(first);
  EXPECT_EQ(Sorted(WaveNames()), Sorted(NamesAtSlot(1)));
  EXPECT_EQ(waveSet().LockedRate(), 44100u);
  Close(second);
  EXPECT_EQ(Sorted(WaveNames()), Sorted(NamesAtSlot(2)));
  EXPECT_EQ(waveSet().LockedRate(), 0u);
  EXPECT_EQ(waveSet().CurrentRate(), 48000u);
  // The new subdevices stream at their rate.
  EXPECT_NE(Pin("WaveOut1-1-2", sim::KsWaveFormat(48000, 2, 16)), nullptr);
}

TEST_F(WaveRateHold, FsSyncOffKeepsTheSubdevicesWhenTheLastStreamCloses) {
  // Pending too: the pending record becomes active when streaming stops.
  DriverSettings()->Active.FsSyncOff = 1;
  DriverSettings()->Pending.FsSyncOff = 1;
  sim::KsWavePin* pin = Pin("WaveOut1-2-1", sim::KsWaveFormat(44100, 2, 16));
  ASSERT_NE(pin, nullptr);
  EngineRateChanged(96000);
  Close(pin);
  DriverSettings()->Active.FsSyncOff = 0;
  DriverSettings()->Pending.FsSyncOff = 0;
  EXPECT_EQ(Sorted(WaveNames()), Sorted(NamesAtSlot(1)));
  EXPECT_EQ(OpenStreams(), 0u);
}

// A stream whose client map the engine let go of (a restart that failed)
// still gives its hold back at close.
TEST_F(WaveRateHold, AStreamTheEngineDetachedStillGivesItsHoldBack) {
  sim::KsWavePin* pin = Pin("WaveOut1-1-1", sim::KsWaveFormat(44100, 2, 16));
  ASSERT_NE(pin, nullptr);
  CStreamEngine& engine = context()->Engine;
  engine.AcquireAttachLock();
  engine.Detach(&RenderState(0).ClientMap);
  engine.ReleaseAttachLock();
  EXPECT_EQ(OpenStreams(), 1u);
  EngineRateChanged(48000);
  Close(pin);
  EXPECT_EQ(OpenStreams(), 0u);
  EXPECT_EQ(Sorted(WaveNames()), Sorted(NamesAtSlot(2)));
}

TEST_F(WaveRateHold, AStoppedStreamTakesANewFormatUnlessAnotherStreamIsAttached) {
  sim::KsWavePin* pin = Pin("WaveOut1-1-1", sim::KsWaveFormat(44100, 2, 16));
  ASSERT_NE(pin, nullptr);
  std::vector<uint8_t> wider = sim::KsWaveFormat(44100, 2, 24);
  ASSERT_EQ(pin->SetFormat(wider.data(), ULONG(wider.size())), STATUS_SUCCESS);
  EXPECT_EQ(pin->bufferSize(), 26460u);  // 100 ms × 44.1 frames × 6 bytes
  EXPECT_EQ(OpenStreams(), 1u);
  EXPECT_EQ(waveSet().LockedRate(), 44100u);

  sim::KsWavePin* other = Pin("WaveIn1-1-1", sim::KsWaveFormat(44100, 2, 16));
  ASSERT_NE(other, nullptr);
  std::vector<uint8_t> narrow = sim::KsWaveFormat(44100, 2, 16);
  EXPECT_EQ(pin->SetFormat(narrow.data(), ULONG(narrow.size())), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(pin->bufferSize(), 26460u);
  // The refused stream still plays.
  unit().TapOutput(0);
  std::vector<uint8_t> bytes(26460 * 2);
  for (size_t i = 0; i + 6 <= bytes.size(); i += 6) bytes[i + 2] = 0x20;  // left 0.25
  Play(pin, bytes);
  std::vector<float> tap = unit().TapSamples(0);
  const auto atLevel = std::count_if(tap.begin(), tap.end(),
                                     [](float x) { return std::fabs(x - 0.25f) < 1e-3f; });
  EXPECT_GT(atLevel, 9000);  // 200 ms of the file at 48 kHz, less the edges
}

}  // namespace
}  // namespace wavetest
