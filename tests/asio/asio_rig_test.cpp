// Hosts streaming through the ASIO driver and the real kernel driver on a
// rig with one high-speed unit: what reaches the host's input buffers and
// the unit's outputs, at both sample sizes; a late host; a settings change
// that asks the host to reset; a rate change while Windows audio plays;
// the unit going away; and a host process that ends without cleaning up.
#include <mmsystem.h>
#include <objbase.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

#include "asio/asio_identity.h"
#include "common/control_codes.h"
#include "sim/unit/tarvik_unit.h"
#include "tests/driver/wdm/wave_fixture.h"
#include "tools/asio-host/asio_host.h"
#include "tools/asio-host/driver_install.h"

namespace asiotest {
namespace {

using asiohost::AsioHost;
using asiohost::HostOptions;
using asiohost::SwitchView;

constexpr double kToneLevel = 0.5;

// The settings record as the settings program writes it.
void WriteSettings(ULONG level, ULONG sampleContainer) {
  HANDLE device =
      CreateFileA("\\\\.\\Movakern001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  BYTE record[340] = {};
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(device, IOCTL_DEV_GET_SETTINGS, record, sizeof(record), record, sizeof(record), &returned,
                              nullptr));
  reinterpret_cast<SETTINGS_RECORD*>(record)->BufSize2 = level;
  reinterpret_cast<SETTINGS_RECORD*>(record)->AsioSampleContainer = sampleContainer;
  ASSERT_TRUE(DeviceIoControl(device, IOCTL_DEV_SET_SETTINGS, record, sizeof(record), record, sizeof(record), &returned,
                              nullptr));
  CloseHandle(device);
}

class AsioRig : public wavetest::WaveTest {
 protected:
  AsioRig() { initialRate_ = 48000; }
  void SetUp() override {
    WaveTest::SetUp();
    asiohost::InstallMovlink6(machine());
    rig_->RunClient([] { ASSERT_EQ(asiohost::RegisterServer("Movlink6.dll"), S_OK); });
  }
  // The driver as a host creates it; called in a host process.
  static IASIO* CreateDriver() {
    IASIO* driver = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TarvikAsio, nullptr, CLSCTX_INPROC_SERVER, CLSID_TarvikAsio,
                               reinterpret_cast<void**>(&driver)),
              S_OK);
    return driver;
  }
  // `body` in a host process of its own, COM initialised.
  void Host(const std::function<void()>& body) {
    rig_->RunClient([&] {
      ASSERT_EQ(CoInitialize(nullptr), S_OK);
      body();
      CoUninitialize();
    });
  }
  // A host that opens the driver, streams `ms` and closes it.
  asiohost::HostStats Stream(HostOptions options, DWORD ms, asiohost::DriverInfo* info = nullptr) {
    asiohost::HostStats stats;
    Host([&] {
      AsioHost host(std::move(options));
      std::string error;
      ASSERT_TRUE(host.Open(CLSID_TarvikAsio, &error)) << error;
      ASSERT_EQ(host.Start(), ASE_OK);
      host.RunFor(ms);
      host.Close();
      stats = host.stats();
      if (info != nullptr) *info = host.info();
    });
    return stats;
  }
};

struct SampleSizeCase {
  ULONG container;  // AsioSampleContainer
  LONG sampleBytes;
  ASIOSampleType type;
  double fullScale;
  double tolerance;  // in the sample's units
};

class AsioSampleSizes : public AsioRig, public testing::WithParamInterface<SampleSizeCase> {};

// One second of the unit's 1 kHz sine on input 0 arrives in the host's
// input buffers as a continuous sine: every switch, in order, no buffer
// lost or repeated, each sample where the unit's tick puts it.
TEST_P(AsioSampleSizes, CaptureBuffersHoldTheUnitsInputs) {
  const SampleSizeCase& c = GetParam();
  unit().PatchInput(0, sim::unit::Sine{1000.0, kToneLevel, 0.0});
  rig_->RunClient([&] { WriteSettings(5, c.container); });
  std::vector<double> recorded;
  HostOptions options;
  options.onSwitch = [&](const SwitchView& view) {
    ASSERT_EQ(view.sampleBytes, c.sampleBytes);
    for (LONG i = 0; i < view.frames; ++i)
      recorded.push_back(c.sampleBytes == 4 ? static_cast<const int32_t*>(view.inputs[0])[i]
                                            : static_cast<const int16_t*>(view.inputs[0])[i]);
  };
  asiohost::DriverInfo info;
  asiohost::HostStats stats = Stream(options, 1000, &info);
  EXPECT_EQ(info.sampleType, c.type);
  EXPECT_EQ(info.preferredSize, 256);
  EXPECT_EQ(stats.lostBuffers, 0u);
  EXPECT_EQ(stats.repeatedBuffers, 0u);
  EXPECT_EQ(stats.indexErrors, 0u);
  // 1 s of 256-frame buffers at 48 kHz: 187, less the start's lead.
  EXPECT_GE(stats.switches, 180u);

  // Past the first buffers (the capture lead), the sine at one fixed offset.
  auto tone = [&](double tick) {
    return kToneLevel * c.fullScale * std::sin(2 * std::numbers::pi * 1000 * tick / 48000);
  };
  const size_t first = 4 * 256;
  ASSERT_GT(recorded.size(), first + 4800);
  size_t offset = 0;
  double best = 1e300;
  for (size_t d = 0; d < 48; ++d) {
    double error = 0;
    for (size_t i = first; i < first + 48; ++i) error += std::abs(recorded[i] - tone(double(i + d)));
    if (error < best) best = error, offset = d;
  }
  size_t mismatches = 0;
  for (size_t i = first; i < recorded.size(); ++i)
    if (std::abs(recorded[i] - tone(double(i + offset))) > c.tolerance && ++mismatches <= 3)
      ADD_FAILURE() << "sample " << i << ": " << recorded[i] << " against " << tone(double(i + offset));
  EXPECT_EQ(mismatches, 0u);
}

// A ramp the host writes frame by frame, continued across buffers from the
// sample position, arrives at the unit's output tap step by step.
TEST_P(AsioSampleSizes, RenderBuffersReachTheUnitsOutputs) {
  const SampleSizeCase& c = GetParam();
  unit().TapOutput(1);
  rig_->RunClient([&] { WriteSettings(5, c.container); });
  constexpr ULONG kRampLength = 1024;
  HostOptions options;
  options.onSwitch = [&](const SwitchView& view) {
    const ULONGLONG firstFrame = view.position - ULONGLONG(view.frames);
    for (LONG i = 0; i < view.frames; ++i) {
      const auto step = static_cast<int32_t>((firstFrame + ULONGLONG(i)) % kRampLength) + 1;
      if (c.sampleBytes == 4)
        static_cast<int32_t*>(view.outputs[1])[i] = step << 20;
      else
        static_cast<int16_t*>(view.outputs[1])[i] = static_cast<int16_t>(step << 4);
    }
  };
  asiohost::HostStats stats = Stream(options, 500);
  EXPECT_EQ(stats.lostBuffers, 0u);
  const std::vector<float> tap = unit().TapSamples(1);
  // One ramp step as the unit sees it: 2^20 / 2^31 (or 2^4 / 2^15).
  const float step = 1.0f / 2048;
  const auto firstSound = std::find_if(tap.begin(), tap.end(), [](float s) { return s != 0.0f; });
  ASSERT_NE(firstSound, tap.end());
  size_t played = 0, breaks = 0;
  for (auto it = firstSound + 1; it != tap.end() && *it != 0.0f; ++it, ++played) {
    const float expected = *(it - 1) >= step * kRampLength ? step : *(it - 1) + step;
    if (std::abs(*it - expected) > step / 4 && ++breaks <= 3) ADD_FAILURE() << "at tap sample " << (it - tap.begin());
  }
  EXPECT_EQ(breaks, 0u);
  EXPECT_GT(played, 48000u * 4 / 10) << "most of the half second played";
}

INSTANTIATE_TEST_SUITE_P(Containers, AsioSampleSizes,
                         testing::Values(SampleSizeCase{1, 4, ASIOSTInt32LSB, 2147483648.0, 4096},
                                         SampleSizeCase{0, 2, ASIOSTInt16LSB, 32768.0, 1.5}),
                         [](const auto& info) { return info.param.sampleBytes == 4 ? "Int32" : "Int16"; });

// The driver object's answers with the unit present, method by method.
class AsioDriverObject : public AsioRig {
 protected:
  // A created, initialised driver and a host's callbacks that count.
  void WithDriver(const std::function<void(IASIO*)>& body) {
    Host([&] {
      IASIO* driver = CreateDriver();
      ASSERT_NE(driver, nullptr);
      ASSERT_EQ(driver->init(nullptr), ASIOTrue);
      body(driver);
      EXPECT_EQ(driver->Release(), 0u);
    });
  }
  // Buffers for `inputs` inputs and `outputs` outputs at `frames`.
  static ASIOError Create(IASIO* driver, LONG inputs, LONG outputs, LONG frames, ASIOCallbacks* callbacks,
                          std::vector<ASIOBufferInfo>* infos) {
    infos->clear();
    for (LONG c = 0; c < inputs; ++c) infos->push_back({ASIOTrue, c % 10, {nullptr, nullptr}});
    for (LONG c = 0; c < outputs; ++c) infos->push_back({ASIOFalse, c % 4, {nullptr, nullptr}});
    return driver->createBuffers(infos->data(), LONG(infos->size()), frames, callbacks);
  }

  static inline std::atomic<int> switches{0};
  static inline std::atomic<LONG> firstIndex{-1};
  static inline std::atomic<int> resetRequests{0};
  static inline std::atomic<bool> supportsReset{true};
  static void OnSwitch(LONG index, ASIOBool) {
    if (switches++ == 0) firstIndex = index;
  }
  static LONG OnMessage(LONG selector, LONG value, void*, double*) {
    if (selector == kAsioSelectorSupported) return value == kAsioResetRequest && supportsReset ? 1 : 0;
    if (selector == kAsioResetRequest) ++resetRequests;
    return 1;
  }
  void SetUp() override {
    AsioRig::SetUp();
    switches = 0;
    firstIndex = -1;
    resetRequests = 0;
    supportsReset = true;
  }
  ASIOCallbacks callbacks{&OnSwitch, nullptr, &OnMessage, nullptr};
};

TEST_F(AsioDriverObject, ChannelsNamesAndTheOneClockSource) {
  WithDriver([](IASIO* driver) {
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 10);
    EXPECT_EQ(outputs, 4);
    struct Name {
      ASIOBool isInput;
      LONG channel;
      const char* name;
    } names[] = {{ASIOTrue, 0, "DECK1 DVS IN"},   {ASIOTrue, 5, "MASTER RECORD(R)"}, {ASIOTrue, 9, "MIC RECORD(R)"},
                 {ASIOFalse, 0, "MASTER OUTPUT"}, {ASIOFalse, 3, "CUE OUTPUT(R)"},   {ASIOTrue, 10, "host's own"},
                 {ASIOFalse, 511, "host's own"}};
    for (const Name& n : names) {
      ASIOChannelInfo info = {};
      info.channel = n.channel;
      info.isInput = n.isInput;
      std::snprintf(info.name, sizeof(info.name), "host's own");
      EXPECT_EQ(driver->getChannelInfo(&info), ASE_OK);
      EXPECT_STREQ(info.name, n.name);
      EXPECT_EQ(info.isActive, ASIOFalse);
      EXPECT_EQ(info.type, ASIOSTInt32LSB);
    }
    for (LONG bad : {-1, 512}) {
      ASIOChannelInfo info = {};
      info.channel = bad;
      EXPECT_EQ(driver->getChannelInfo(&info), ASE_InvalidParameter) << bad;
    }
    ASIOClockSource clocks[4] = {};
    LONG count = 4;
    ASSERT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(clocks[0].name, "Device");
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_EQ(driver->setClockSource(0), ASE_OK);
    EXPECT_EQ(driver->setClockSource(1), ASE_InvalidParameter);
  });
}

TEST_F(AsioDriverObject, CanSampleRateRoundsToTheNearestHertzWithinATenth) {
  struct Case {
    double rate;
    ASIOError expected;
  } cases[] = {{48000, ASE_OK},        {44100.05, ASE_OK}, {44099.95, ASE_OK},  {44100.2, ASE_NoClock},
               {44099.8, ASE_NoClock}, {96000, ASE_OK},    {12345, ASE_NoClock}};
  WithDriver([&](IASIO* driver) {
    for (const Case& c : cases) EXPECT_EQ(driver->canSampleRate(c.rate), c.expected) << c.rate;
    ASIOSampleRate rate = 0;
    EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000);
  });
}

TEST_F(AsioDriverObject, BufferSizeAndLatenciesFollowTheLevel) {
  WithDriver([](IASIO* driver) {
    LONG minSize, maxSize, preferred, granularity;
    ASSERT_EQ(driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(minSize, 256);
    EXPECT_EQ(maxSize, 256);
    EXPECT_EQ(preferred, 256);
    EXPECT_EQ(granularity, 0);
    LONG input = 0, output = 0;
    ASSERT_EQ(driver->getLatencies(&input, &output), ASE_OK);
    // The buffer on top of the kernel's input latency; the ring lead and
    // offset (228 + 179 at 256 frames, level 5) on top of its output's.
    EXPECT_GT(input, 256);
    EXPECT_GT(output, 228 + 179);
  });
}

TEST_F(AsioDriverObject, BuffersAreCreatedOnceAndNeededByStartAndStop) {
  WithDriver([&](IASIO* driver) {
    std::vector<ASIOBufferInfo> infos;
    EXPECT_EQ(driver->start(), ASE_InvalidMode) << "no buffers";
    EXPECT_EQ(driver->stop(), ASE_InvalidMode) << "no buffers";
    EXPECT_EQ(driver->disposeBuffers(), ASE_InvalidMode) << "no buffers";
    EXPECT_EQ(Create(driver, 11, 4, 256, &callbacks, &infos), ASE_InvalidParameter) << "11 inputs of 10";
    EXPECT_EQ(Create(driver, 10, 5, 256, &callbacks, &infos), ASE_InvalidParameter) << "5 outputs of 4";
    EXPECT_EQ(driver->disposeBuffers(), ASE_InvalidMode) << "the refused creations left nothing";
    ASIOBufferInfo badChannel = {ASIOTrue, 512, {nullptr, nullptr}};
    EXPECT_EQ(driver->createBuffers(&badChannel, 1, 256, &callbacks), ASE_InvalidParameter);
    ASSERT_EQ(Create(driver, 10, 4, 256, &callbacks, &infos), ASE_OK);
    for (const ASIOBufferInfo& info : infos) {
      EXPECT_NE(info.buffers[0], nullptr);
      EXPECT_EQ(static_cast<BYTE*>(info.buffers[1]) - static_cast<BYTE*>(info.buffers[0]), 256 * 4);
    }
    ASIOChannelInfo active = {};
    active.channel = 3;
    active.isInput = ASIOTrue;
    driver->getChannelInfo(&active);
    EXPECT_EQ(active.isActive, ASIOTrue);
    EXPECT_EQ(Create(driver, 1, 1, 256, &callbacks, &infos), ASE_InvalidMode) << "buffers exist";
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(Create(driver, 2, 2, 16385, &callbacks, &infos), ASE_NoMemory) << "above 16384 frames";
  });
}

TEST_F(AsioDriverObject, StartSwitchesTheFirstBufferOnTheCallersThreadBeforeReturning) {
  WithDriver([&](IASIO* driver) {
    std::vector<ASIOBufferInfo> infos;
    ASSERT_EQ(Create(driver, 10, 4, 256, &callbacks, &infos), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    EXPECT_EQ(switches, 1);
    EXPECT_EQ(firstIndex, 0);
    Sleep(100);
    EXPECT_GT(switches, 10) << "the worker thread switches from then on";
    EXPECT_EQ(driver->stop(), ASE_OK);
    const int stopped = switches;
    Sleep(50);
    EXPECT_EQ(switches, stopped);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
  });
}

// A size the unit does not offer is used, but start asks the host for a
// reset; from then on the object refuses to create or start.
TEST_F(AsioDriverObject, AnUnofferedSizeMakesStartAskForAReset) {
  WithDriver([&](IASIO* driver) {
    std::vector<ASIOBufferInfo> infos;
    ASSERT_EQ(Create(driver, 2, 2, 300, &callbacks, &infos), ASE_OK);
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
    EXPECT_EQ(resetRequests, 1);
    EXPECT_EQ(switches, 0);
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
    EXPECT_EQ(resetRequests, 2) << "asked again";
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(Create(driver, 2, 2, 256, &callbacks, &infos), ASE_InvalidMode) << "only a new object streams";
  });
}

TEST_F(AsioDriverObject, AHostThatDoesNotSupportTheResetSelectorNeverReceivesIt) {
  supportsReset = false;
  WithDriver([&](IASIO* driver) {
    std::vector<ASIOBufferInfo> infos;
    ASSERT_EQ(Create(driver, 2, 2, 300, &callbacks, &infos), ASE_OK);
    EXPECT_EQ(driver->start(), ASE_InvalidMode);
    EXPECT_EQ(resetRequests, 0);
    EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(Create(driver, 2, 2, 256, &callbacks, &infos), ASE_OK) << "no reset was requested";
    EXPECT_EQ(driver->start(), ASE_OK);
    EXPECT_EQ(driver->stop(), ASE_OK);
  });
}

TEST_F(AsioDriverObject, ASecondObjectFindsTheUnitTaken) {
  WithDriver([](IASIO*) {
    IASIO* second = CreateDriver();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->init(nullptr), ASIOFalse) << "the kernel takes one status event per unit";
    second->Release();
  });
}

// A host late by several buffers is switched once when it is back; the
// missed buffers are caught up without it, and positions run on.
TEST_F(AsioRig, ALateHostIsCaughtUpWithoutBeingCalledForTheMissedBuffers) {
  int calls = 0;
  HostOptions options;
  options.onSwitch = [&](const SwitchView&) {
    if (++calls == 50) Sleep(4 * 256 * 1000 / 48000 + 1);  // four buffers and a bit
  };
  asiohost::HostStats stats = Stream(options, 1000);
  // Four periods passed; the host is called again once it is one period
  // behind the kernel, so two to four were caught up without it.
  EXPECT_GE(stats.lostBuffers, 2u);
  EXPECT_LE(stats.lostBuffers, 4u);
  EXPECT_EQ(stats.repeatedBuffers, 0u);
  EXPECT_GE(stats.switches + stats.lostBuffers, 180u) << "every period was switched, with or without the host";
}

// The settings program changes the buffer level while the host streams:
// the host is asked to reset, creates the driver again and streams at the
// new level's size.
TEST_F(AsioRig, ABufferLevelChangeWhileStreamingResetsTheHostToTheNewSize) {
  asiohost::HostStats stats;
  std::atomic<LONG> lastFrames{0};
  Host([&] {
    HostOptions options;
    options.onSwitch = [&](const SwitchView& view) { lastFrames = view.frames; };
    AsioHost host(options);
    std::string error;
    ASSERT_TRUE(host.Open(CLSID_TarvikAsio, &error)) << error;
    ASSERT_EQ(host.Start(), ASE_OK);
    host.RunFor(200);
    WriteSettings(3, 1);
    host.RunFor(300);
    stats = host.stats();
    host.Close();
  });
  EXPECT_GE(stats.resetRequests, 1u);
  EXPECT_EQ(stats.recreations, 1u);
  EXPECT_EQ(stats.bufferSizes, (std::vector<LONG>{256, 96}));
  EXPECT_EQ(lastFrames, 96);
  EXPECT_EQ(stats.lostBuffers, 0u);
}

// Windows audio holds the unit's rate: the driver refuses another before
// asking the kernel to change it.
TEST_F(AsioRig, SetSampleRateIsRefusedWhileAWaveStreamRuns) {
  sim::KsWavePin* pin = Pin("WaveOut1-1-2", sim::KsWaveFormat(48000, 2, 16));
  ASSERT_NE(pin, nullptr);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  Host([&] {
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->setSampleRate(96000), ASE_NoClock);
    ASIOSampleRate rate = 0;
    driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(driver->setSampleRate(48000), ASE_OK) << "the rate it has";
    driver->Release();
  });
  CloseAll();
  Host([&] {
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->setSampleRate(96000), ASE_OK) << "with Windows audio closed";
    ASIOSampleRate rate = 0;
    driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 96000);
    driver->Release();
  });
}

// The unit goes away mid-stream: the switches stop, the host can still
// stop, dispose and release the driver, and the rig's teardown finds
// nothing left in the kernel.
TEST_F(AsioRig, UnplugMidStreamEndsTheSwitchesAndTheObjectStillCloses) {
  asiohost::HostStats before, after;
  Host([&] {
    AsioHost host(HostOptions{});
    std::string error;
    ASSERT_TRUE(host.Open(CLSID_TarvikAsio, &error)) << error;
    ASSERT_EQ(host.Start(), ASE_OK);
    host.RunFor(200);
    device().Unplug();
    host.RunFor(50);
    before = host.stats();
    host.RunFor(200);
    after = host.stats();
    host.Close();
  });
  EXPECT_GT(before.switches, 20u);
  EXPECT_EQ(after.switches, before.switches) << "no switch after the unit went";
}

// The host's process ends while it streams, without stop, disposeBuffers or
// Release: its threads end (the driver's worker among them) and its handles
// close. The kernel driver's watcher cleans up after the worker thread, so a
// new host takes the unit at once, and the rig's teardown finds nothing
// left in the kernel.
TEST_F(AsioRig, AHostProcessEndingWithoutCleanupLeavesNothingInTheKernel) {
  // The ended process's memory: kept reachable, as the model has no
  // address space to drop with the process.
  static IASIO* abandoned = nullptr;
  static std::vector<ASIOBufferInfo> buffers;
  static std::atomic<int> switches{0};
  static ASIOCallbacks callbacks{[](LONG, ASIOBool) { ++switches; }, nullptr,
                                 [](LONG, LONG, void*, double*) -> LONG { return 0; }, nullptr};
  rig_->RunClient([&] {
    CoInitialize(nullptr);
    abandoned = CreateDriver();
    ASSERT_NE(abandoned, nullptr);
    for (LONG c = 0; c < 10; ++c) buffers.push_back({ASIOTrue, c, {nullptr, nullptr}});
    ASSERT_EQ(abandoned->createBuffers(buffers.data(), LONG(buffers.size()), 256, &callbacks), ASE_OK);
    ASSERT_EQ(abandoned->start(), ASE_OK);
    Sleep(100);
    ExitProcess(0);
  });
  EXPECT_GT(switches, 10);
  const int ended = switches;
  RunFor(50 * sim::kMillisecond);
  EXPECT_EQ(switches, ended) << "the worker thread went with its process";

  asiohost::HostStats stats = Stream(HostOptions{}, 200);
  EXPECT_GT(stats.switches, 30u) << "a new host streams at once";
}

}  // namespace
}  // namespace asiotest
