// Audio through the ASIO rings, end to end: the unit's inputs reach the
// client's rings slot by slot, the client's output rings reach the unit's
// outputs, and a rate the client asks for restarts the engine at it.
#include <mmsystem.h>

#include <cmath>
#include <numbers>

#include "driver/core/driver_globals.h"
#include "sim/unit/tarvik_unit.h"
#include "tests/driver/control/control_fixture.h"
#include "tests/support/asio_test_client.h"

namespace controltest {
namespace {

using asiotest::AsioTestClient;
using asiotest::ClientThread;

constexpr ULONG kBufferFrames = 256;
constexpr double kToneLevel = 0.5;

class AsioStreaming : public ControlDeviceTest {
 protected:
  std::vector<const char*> UnitSetups() const override { return {"hs"}; }
  sim::unit::TarvikUnit& Unit() { return rig->units()[0]->unit(); }
};

// The unit's 1 kHz sine at `tick` as the client's 32-bit sample: the unit's
// float, scaled and truncated in single precision as the kernel converts.
int32_t ToneSample(uint64_t tick) {
  const double t = static_cast<double>(tick) / 48000;
  const float x = static_cast<float>(kToneLevel * std::sin(2 * std::numbers::pi * 1000 * t));
  return static_cast<int32_t>(x * 2147483648.0f);
}

// 10 simulated seconds of a 1 kHz tone at 48 kHz, 256-frame buffers: every
// slot is switched once, in order, and its capture data continues the
// unit's sine exactly where the previous slot ended, so no buffer was lost
// or repeated.
TEST_F(AsioStreaming, TenSecondsOfAToneArriveInEverySlot) {
  Unit().PatchInput(0, sim::unit::Sine{1000.0, kToneLevel, 0.0});
  std::vector<int32_t> recorded;
  ULONG slotsSwitched = 0;
  ULONG outOfOrder = 0;
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ASSERT_EQ(client.ChangeRate(48000), 0u);
    ClientThread asioThread([&] {
      asioThread.WaitForGo();
      ASSERT_EQ(client.RegisterEvents(asioThread.handle()), 0u);
      ASSERT_EQ(client.CreateBuffers(kBufferFrames), 0u);
      ASSERT_EQ(client.sampleBytes(), 4u);
      ASSERT_EQ(client.Start(), 0u);
      const DWORD start = timeGetTime();
      ULONG expectedSlot = 0;
      while (timeGetTime() - start < 10000) {
        WaitForSingleObject(client.switchEvent(), 50);
        slotsSwitched += client.SwitchCompletedSlots([&](ULONG slot) {
          if (slot != expectedSlot) ++outOfOrder;
          expectedSlot = (slot + 1) % kAsioRingSlots;
          const auto* samples = reinterpret_cast<const int32_t*>(client.InputSlot(0));
          recorded.insert(recorded.end(), samples, samples + kBufferFrames);
        });
      }
    });
    asioThread.Join();
  });

  // 10 s of 48,000 frames in 256-frame buffers: 1875, less the lead.
  EXPECT_GE(slotsSwitched, 1870u);
  EXPECT_LE(slotsSwitched, 1876u);
  EXPECT_EQ(outOfOrder, 0u);
  ASSERT_EQ(recorded.size(), size_t{slotsSwitched} * kBufferFrames);
  ASSERT_GT(recorded.size(), 3 * kBufferFrames);

  // The first buffers hold the capture lead and the filter's start; from
  // the third on every sample is the tone at one fixed tick offset.
  const size_t first = 2 * kBufferFrames;
  uint64_t offset = 0;
  int64_t best = INT64_MAX;
  for (uint64_t d = 0; d < 48; ++d) {
    const int64_t error = std::llabs(int64_t{recorded[first]} - ToneSample(first + d)) +
                          std::llabs(int64_t{recorded[first + 12]} - ToneSample(first + 12 + d));
    if (error < best) {
      best = error;
      offset = d;
    }
  }
  size_t mismatches = 0;
  for (size_t i = first; i < recorded.size(); ++i) {
    if (std::llabs(int64_t{recorded[i]} - ToneSample(i + offset)) > 4096) {
      if (++mismatches <= 5) ADD_FAILURE() << "sample " << i << " (slot " << i / kBufferFrames << ")";
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// What the client put in its output rings arrives at the unit's outputs.
TEST_F(AsioStreaming, RenderDataFromTheRingsReachesTheUnitsOutputs) {
  for (unsigned ch = 0; ch < 4; ++ch) Unit().TapOutput(ch);
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ASSERT_EQ(client.ChangeRate(48000), 0u);
    ASSERT_EQ(client.CreateBuffers(kBufferFrames), 0u);
    // Output k holds (k + 1) / 8 all along the ring.
    for (ULONG ch = 0; ch < AsioTestClient::kOutputs; ++ch) {
      auto* ring = reinterpret_cast<int32_t*>(client.OutputRing(ch));
      for (ULONG i = 0; i < kBufferFrames * kAsioRingSlots; ++i) ring[i] = int32_t(ch + 1) << 28;
    }
    ASSERT_EQ(client.Start(), 0u);
    Sleep(200);  // well inside one lap of the ring (341 ms)
    ASSERT_EQ(client.Stop(), 0u);
  });
  for (unsigned ch = 0; ch < 4; ++ch) {
    SCOPED_TRACE("output " + std::to_string(ch));
    const std::vector<float> tap = Unit().TapSamples(ch);
    const size_t played = std::count(tap.begin(), tap.end(), float(ch + 1) / 8);
    EXPECT_GT(played, 48000u / 10) << "at least 100 ms of the ring's value";
    for (float sample : tap) {
      if (sample != 0.0f && sample != float(ch + 1) / 8) {
        ADD_FAILURE() << "unexpected sample " << sample;
        break;
      }
    }
  }
}

// The ASIO client's own rate: while it streams the engine keeps its rate
// and the new one waits; once the client stops, the engine takes it, the
// client hears of the change, and its next start runs at the new rate.
TEST_F(AsioStreaming, ASampleRateRequestRestartsTheEngineAtTheNewRate) {
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ASSERT_EQ(client.ChangeRate(48000), 0u);
    ASSERT_EQ(client.RegisterEvents(nullptr), 0u);
    ASSERT_EQ(client.CreateBuffers(kBufferFrames), 0u);
    ASSERT_EQ(client.Start(), 0u);
    Sleep(20);
    auto activeRate = [&] {
      ASIO_VALUE_RECORD active = {};
      EXPECT_EQ(client.Request(IOCTL_CLK_GET_ACTIVE_RATE, &active, sizeof(active)), 0u);
      return active.Value;
    };
    ASIO_RATE_RECORD can = {0, 96000, 0};
    ASSERT_EQ(client.Request(IOCTL_ASIO_CAN_SAMPLE_RATE, &can, sizeof(can)), 0u);
    EXPECT_EQ(can.Rate, 96000u) << "accepted";
    ASIO_RATE_RECORD select = {0, 96000, 0};
    ASSERT_EQ(client.Request(IOCTL_ASIO_SET_SAMPLE_RATE, &select, sizeof(select)), 0u);
    EXPECT_EQ(activeRate(), 48000u) << "the running engine keeps its rate";

    client.FetchEventFlags();
    ASSERT_EQ(client.Stop(), 0u);
    EXPECT_EQ(activeRate(), 96000u) << "the waiting rate, once the engine stopped";
    EXPECT_NE(client.FetchEventFlags() & kAsioEventRateChanged, 0u);
    ASIO_RATE_RECORD apply = {0, 96000, 1};
    ASSERT_EQ(client.Request(IOCTL_ASIO_SET_SAMPLE_RATE, &apply, sizeof(apply)), 0u);

    ASSERT_EQ(client.Start(), 0u);
    Sleep(20);
    EXPECT_EQ(Context(kHighSpeed)->Engine.RunMode, 1);
    EXPECT_EQ(activeRate(), 96000u);
    // 30 ms move the ring by 30 ms of 96 kHz frames, give or take one
    // request (3 ms at the default buffer level).
    const ULONG before = client.block()->kernelPosition;
    Sleep(30);
    const ULONG moved = (client.block()->kernelPosition + client.ringBytes() / 4 - before) %
                        (client.ringBytes() / 4);
    EXPECT_NEAR(double(moved), 96.0 * 30, 96.0 * 3);

    ASIO_RATE_RECORD refused = {0, 12345, 0};
    EXPECT_EQ(client.Request(IOCTL_ASIO_SET_SAMPLE_RATE, &refused, sizeof(refused)),
              DWORD(ERROR_INVALID_PARAMETER));
    ASIO_RATE_RECORD cannot = {0, 12345, 0};
    EXPECT_EQ(client.Request(IOCTL_ASIO_CAN_SAMPLE_RATE, &cannot, sizeof(cannot)), 0u)
        << "status 1 is a success value";
    EXPECT_EQ(cannot.Rate, 96000u) << "refused: the engine's rate comes back";
  });
}

class AsioTwoUnits : public AsioStreaming {
 protected:
  std::vector<const char*> UnitSetups() const override { return {"hs", "hs"}; }
};

// Two units as one ASIO device: both join as members, the group starts once
// both are ready, and the published slot follows the two of them.
TEST_F(AsioTwoUnits, BothMembersRunOnTheGroupsSlots) {
  rig->RunClient([&] {
    AsioTestClient master(1);
    AsioTestClient second(2);
    ASSERT_TRUE(master.Open());
    ASSERT_TRUE(second.Open());
    ASSERT_EQ(master.ChangeRate(48000), 0u);
    ASSERT_EQ(second.ChangeRate(48000), 0u);
    ASSERT_EQ(master.RegisterEvents(nullptr), 0u);
    ASSERT_EQ(second.RegisterEvents(nullptr, false), 0u);
    ASSERT_EQ(master.CreateBuffers(kBufferFrames), 0u);
    ASSERT_EQ(second.CreateBuffers(kBufferFrames), 0u);
    // Members first, then the group on the master, as the ASIO driver does.
    ASIO_OPEN_RECORD member = {};
    ASSERT_EQ(second.Request(IOCTL_ASIO_OPEN, &member, sizeof(member)), 0u);
    ASSERT_EQ(master.Start(), 0u);
    ULONG published = 0;
    ULONG changes = 0;
    const DWORD start = timeGetTime();
    while (timeGetTime() - start < 500) {
      WaitForSingleObject(master.switchEvent(), 50);
      const ULONG now = master.SamplePosition(timeGetTime()).SlotIndex;
      if (now != published) {
        // One slot at a time, never past either member.
        EXPECT_EQ(now, (published + 1) % kAsioRingSlots);
        ++changes;
        published = now;
      }
    }
    EXPECT_EQ(Context(1)->Engine.Asio.CurrentCycleState(), AsioCycleRunning);
    EXPECT_EQ(Context(2)->Engine.Asio.CurrentCycleState(), AsioCycleRunning);
    EXPECT_EQ(DriverAsioGroup()->Started, 1u);
    // 500 ms of 256-frame buffers at 48 kHz.
    EXPECT_NEAR(double(changes), 500.0 * 48 / kBufferFrames, 3);
    const LONG slotGap = LONG(master.block()->kernelSlot) - LONG(second.block()->kernelSlot);
    EXPECT_LE(std::abs(slotGap), 1) << "the members count the same slots";
    ASIO_CLOSE_RECORD close = {};
    EXPECT_EQ(second.Request(IOCTL_ASIO_CLOSE, &close, sizeof(close)), 0u);
  });
}

}  // namespace
}  // namespace controltest
