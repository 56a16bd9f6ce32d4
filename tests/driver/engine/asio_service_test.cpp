// The ASIO service's data cycle, one unit or two in a group, driven the way
// the engine drives it: a real mixer, 1 ms cycles of 48 frames at 48 kHz,
// and the client's block in user memory mapped by CreateBuffers.
#include "driver/engine/asio_service.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "driver/engine/engine_mixer.h"
#include "driver/usb/usb_device.h"
#include "platform/sim/address_space.h"
#include "platform/sim/machine.h"

namespace {

constexpr ULONG kRate = 48000;
constexpr ULONG kBufferFrames = 256;
constexpr ULONG kRingFrames = kBufferFrames * kAsioRingSlots;
constexpr ULONG kFramesPerCycle = 48;  // 1 ms at 48 kHz

// The engine as the service sees it: its attach links the endpoints into a
// real mixer, whose cycle start frame is the bus frame of the cycle.
class MixerEngine final : public IAsioEngineLink {
 public:
  MixerEngine() : mixer(std::make_unique<CEngineMixer>()) {
    mixer->Initialize();
    mixer->SetupResamplers(kRate, kRate);
  }
  VOID AcquireAttachLock() override {}
  VOID ReleaseAttachLock() override {}
  BOOLEAN AttachClient(ASIO_CHANNEL_MAP* map, ULONG rate) override {
    if (map->Attached) return FALSE;
    for (ULONG c = 0; c < CEngineMixer::kCaptureChannels; ++c) mixer->AppendCaptureEndpoint(c, map->Capture[c]);
    for (ULONG c = 0; c < CEngineMixer::kRenderChannels; ++c) mixer->AppendRenderEndpoint(c, map->Render[c]);
    map->Attached = 1;
    attachedRate = rate;
    return TRUE;
  }
  VOID DetachClient(ASIO_CHANNEL_MAP* map) override {
    if (!map->Attached) return;
    for (CChannelEndpoint* e : map->Capture) mixer->RemoveEndpoint(e);
    for (CChannelEndpoint* e : map->Render) mixer->RemoveEndpoint(e);
    map->Attached = 0;
  }
  ULONG CycleStartFrame() override { return mixer->CycleStartFrame(); }

  // One engine cycle: the unit's 10 inputs in, 4 outputs out.
  ULONG Cycle(ULONG busFrame, const std::vector<float>& input) {
    mixer->BeginCycle(busFrame);
    const ULONG captured = mixer->CaptureCycle(input.data(), kFramesPerCycle);
    const ULONG rendered = mixer->RenderCycle(kFramesPerCycle, output.data());
    mixer->Advance(rendered, captured);
    return captured;
  }

  std::unique_ptr<CEngineMixer> mixer;
  std::vector<float> output = std::vector<float>(kFramesPerCycle * 4);
  ULONG attachedRate = 0;
};

// One unit: its stream configuration, engine and service, with a client
// block of its own.
struct Unit {
  Unit(CAsioGroup* group, AsioMemberRecord* record, ULONG index, CDriverState* settings,
       sim::Process& process)
      : usb(std::make_unique<CUsbDevice>()), service(std::make_unique<CAsioService>()) {
    usb->Settings = settings;
    usb->BusRate = usb->EngineRate = kRate;
    service->Initialize(&engine, usb.get(), group, record, index, nullptr);
    const size_t bytes = sizeof(AsioSharedBlock) + size_t{kRingFrames} * 4 * CAsioService::kRingCount;
    block = std::make_unique<sim::UserBuffer>(process, bytes);
    *reinterpret_cast<ULONG*>(block->data()) = sizeof(AsioSharedBlock);
  }
  ~Unit() { service->DisposeBuffers(); }

  AsioSharedBlock& shared() { return *static_cast<AsioSharedBlock*>(block->data()); }
  uint8_t* InputRing(ULONG c) { return block->bytes() + sizeof(AsioSharedBlock) + size_t{c} * RingBytes(); }
  uint8_t* OutputRing(ULONG c) { return InputRing(CAsioService::kCaptureChannels + c); }
  size_t RingBytes() const { return size_t{kRingFrames} * service->BlockSampleBytes; }

  std::unique_ptr<CUsbDevice> usb;
  MixerEngine engine;
  std::unique_ptr<CAsioService> service;
  std::unique_ptr<sim::UserBuffer> block;
};

class AsioServiceTest : public testing::Test {
 protected:
  AsioServiceTest() : group(std::make_unique<CAsioGroup>()) {
    RtlZeroMemory(&settings, sizeof(settings));
    settings.Active.BufSize2 = 5;
    group->Initialize();
    group->SampleRate = kRate;
    KeInitializeEvent(&switchEvent, SynchronizationEvent, FALSE);
  }

  std::unique_ptr<Unit> MakeUnit(ULONG index) {
    auto unit = std::make_unique<Unit>(group.get(), &records[index], index, &settings,
                                       machine.objects().userProcess());
    const NTSTATUS created = unit->service->CreateBuffers(
        kBufferFrames, kRingFrames, unit->block->data(), static_cast<ULONG>(unit->block->size()));
    EXPECT_EQ(created, STATUS_SUCCESS);
    return unit;
  }

  // The group's open, as the client's kind-1 open leaves it.
  void RunGroup() {
    group->SwitchEvent = &switchEvent;
    group->Running = 1;
  }

  // `cycles` engine cycles of `unit`, starting at bus frame `frame`.
  ULONG Run(Unit& unit, ULONG frame, ULONG cycles) {
    ULONG frames = 0;
    for (ULONG i = 0; i < cycles; ++i) frames += unit.engine.Cycle(frame + i, input);
    return frames;
  }

  ULONG Published() const { return group->Published.SlotIndex; }

  sim::Machine machine;
  CDriverState settings;
  std::unique_ptr<CAsioGroup> group;
  AsioMemberRecord records[kAsioGroupMembers] = {};
  KEVENT switchEvent;
  std::vector<float> input = std::vector<float>(kFramesPerCycle * CAsioService::kCaptureChannels);
};

// At 48 kHz with 256-frame buffers the slot moves once per 256 captured
// frames (counted from the capture lead) and wraps to 0 after 63.
TEST_F(AsioServiceTest, TheSlotAdvancesEveryBufferAndWrapsAfter64) {
  auto unit = MakeUnit(0);
  ASSERT_TRUE(unit->service->OpenMember());
  EXPECT_EQ(unit->engine.attachedRate, kRate);
  RunGroup();
  const ULONG lead = unit->service->CaptureLead;
  ULONG frames = 0;
  ULONG boundaries = 0;
  ULONG frame = 100;
  while (boundaries < 70) {
    frames += unit->engine.Cycle(frame++, input);
    const ULONG due = (lead + frames) / kBufferFrames;
    if (due > boundaries) {
      ASSERT_EQ(due, boundaries + 1) << "one boundary per cycle at most";
      boundaries = due;
    }
    ASSERT_EQ(unit->shared().kernelSlot, boundaries % 64) << "after " << frames << " frames";
    ASSERT_EQ(Published(), boundaries % 64) << "a single member publishes at once";
  }
  EXPECT_EQ(unit->shared().kernelPosition, frames % kRingFrames);
  EXPECT_EQ(KeReadStateEvent(&switchEvent), 1);
}

TEST_F(AsioServiceTest, NothingMovesBeforeTheGroupRuns) {
  auto unit = MakeUnit(0);
  ASSERT_TRUE(unit->service->OpenMember());
  Run(*unit, 0, 20);
  EXPECT_EQ(unit->service->CurrentCycleState(), AsioCycleJoined);
  EXPECT_EQ(unit->shared().kernelPosition, 0u);
  EXPECT_EQ(unit->service->RingPosition(), 0u);
}

// Capture data lands in the rings as the unit's inputs converted to the
// client's sample size, at the capture lead ahead of the ring position.
TEST_F(AsioServiceTest, CaptureDataIsTheInputConvertedToTheSampleSize) {
  struct Case {
    ULONG container, bytes;
    LONG scale;  // the integer of 1/16
  } cases[] = {{0, 2, 1 << 11}, {1, 4, 1 << 27}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes * 8) + "-bit samples");
    settings.Active.AsioSampleContainer = c.container;
    // Input channel k carries the constant (k + 1) / 16.
    for (ULONG i = 0; i < input.size(); ++i) input[i] = float(i % 10 + 1) / 16;
    auto unit = MakeUnit(0);
    ASSERT_EQ(unit->service->BlockSampleBytes, c.bytes);
    ASSERT_TRUE(unit->service->OpenMember());
    RunGroup();
    const ULONG frames = Run(*unit, 0, 40);
    const ULONG lead = unit->service->CaptureLead;
    for (ULONG ch = 0; ch < CAsioService::kCaptureChannels; ++ch) {
      // The identity filter needs a few frames to fill its history.
      for (ULONG i = lead + 4; i < lead + frames; ++i) {
        LONG sample = 0;
        std::memcpy(&sample, unit->InputRing(ch) + size_t{i} * c.bytes, c.bytes);
        if (c.bytes == 2) sample = static_cast<int16_t>(sample);
        ASSERT_EQ(sample, LONG(ch + 1) * c.scale) << "channel " << ch << " frame " << i;
      }
    }
    group->Initialize();
    group->SampleRate = kRate;
  }
}

// What the client wrote into its output rings is what the engine sends to
// the unit; each played region becomes silence.
TEST_F(AsioServiceTest, RenderDataFromTheRingsReachesTheOutputAndIsThenCleared) {
  settings.Active.AsioSampleContainer = 1;
  auto unit = MakeUnit(0);
  for (ULONG ch = 0; ch < CAsioService::kRenderChannels; ++ch) {
    auto* ring = reinterpret_cast<int32_t*>(unit->OutputRing(ch));
    for (ULONG i = 0; i < kRingFrames; ++i) ring[i] = int32_t(ch + 1) << 28;
  }
  ASSERT_TRUE(unit->service->OpenMember());
  RunGroup();
  Run(*unit, 0, 10);
  for (ULONG i = 8; i < kFramesPerCycle; ++i) {
    for (ULONG ch = 0; ch < CAsioService::kRenderChannels; ++ch) {
      ASSERT_FLOAT_EQ(unit->engine.output[i * 4 + ch], float(ch + 1) / 8) << "frame " << i;
    }
  }
  const ULONG played = unit->service->RingPosition();
  auto* ring = reinterpret_cast<int32_t*>(unit->OutputRing(0));
  for (ULONG i = 0; i < played; ++i) ASSERT_EQ(ring[i], 0) << "frame " << i << " was played";
  EXPECT_EQ(ring[played], 1 << 28) << "not played yet";
}

// Two units in one group: the second to be ready starts the group, and the
// group publishes slot n only once both members reached it.
TEST_F(AsioServiceTest, TwoUnitsPublishASlotOnlyWhenBothReachedIt) {
  auto a = MakeUnit(0);
  auto b = MakeUnit(1);
  ASSERT_TRUE(a->service->OpenMember());
  ASSERT_TRUE(b->service->OpenMember());
  RunGroup();
  const ULONG frame = 500;
  a->engine.Cycle(frame, input);
  EXPECT_EQ(a->service->CurrentCycleState(), AsioCycleWaitingForGroup) << "b is not ready yet";
  b->engine.Cycle(frame, input);
  EXPECT_EQ(b->service->CurrentCycleState(), AsioCycleRunning);
  EXPECT_EQ(group->Started, 1u);
  EXPECT_EQ(group->BaseOffset, frame);

  // From here both run the same cycles; a is always one cycle ahead.
  ULONG boundariesSeen = 0;
  for (ULONG i = 1; i < 400; ++i) {
    a->engine.Cycle(frame + i, input);
    const ULONG slotA = a->shared().kernelSlot;
    const ULONG slotB = b->shared().kernelSlot;
    if (slotA != slotB) {
      ++boundariesSeen;
      EXPECT_EQ(Published(), slotB) << "a alone reached " << slotA;
    }
    b->engine.Cycle(frame + i, input);
    ASSERT_EQ(b->shared().kernelSlot, slotA) << "both count the same slots";
    ASSERT_EQ(Published(), slotA);
  }
  EXPECT_GT(boundariesSeen, 60u);
}

// A member that opens while the group runs starts where the running
// member is, by the time since the group started.
TEST_F(AsioServiceTest, AMemberJoiningARunningGroupStartsAtTheRunningMembersPosition) {
  auto a = MakeUnit(0);
  ASSERT_TRUE(a->service->OpenMember());
  RunGroup();
  const ULONG frame = 1000;
  Run(*a, frame, 137);
  auto b = MakeUnit(1);
  ASSERT_TRUE(b->service->OpenMember());
  a->engine.Cycle(frame + 137, input);
  b->engine.Cycle(frame + 137, input);
  EXPECT_EQ(b->service->CurrentCycleState(), AsioCycleRunning);
  // b caught up by 137 ms of frames; a had moved 137 cycles before this one.
  EXPECT_EQ(b->service->RingPosition(), a->service->RingPosition());
  EXPECT_EQ(b->shared().kernelSlot, a->shared().kernelSlot);

  // A failed request makes b realign to a running member: its snapshot plus
  // the frames of the time between their cycles.
  b->service->ResyncCycle();
  EXPECT_EQ(b->service->CurrentCycleState(), AsioCycleJoiningRunning);
  Run(*a, frame + 138, 5);
  b->engine.Cycle(frame + 142, input);
  EXPECT_EQ(b->service->CurrentCycleState(), AsioCycleRunning);
  EXPECT_EQ(b->service->RingPosition(), a->service->RingPosition());
  EXPECT_EQ(b->shared().kernelSlot, a->shared().kernelSlot);
}

// The client's acknowledge raises the kernel's stopFlag; with both up the
// member realigns, and while either is up no data moves.
TEST_F(AsioServiceTest, AcknowledgeFromTheClientRealignsTheMember) {
  auto unit = MakeUnit(0);
  ASSERT_TRUE(unit->service->OpenMember());
  RunGroup();
  Run(*unit, 0, 50);
  unit->shared().acknowledge = 1;
  const ULONG position = unit->service->RingPosition();
  unit->engine.Cycle(50, input);
  EXPECT_EQ(unit->shared().stopFlag, 1u);
  EXPECT_EQ(unit->service->RingPosition(), position) << "frozen while the flags are up";
  unit->engine.Cycle(51, input);
  // Restarted at 0 (no other running member), then caught up with the
  // group from its base.
  EXPECT_EQ(unit->shared().stopFlag, 0u);
  EXPECT_EQ(unit->shared().acknowledge, 0u);
  Run(*unit, 52, 3);
  EXPECT_EQ(unit->service->CurrentCycleState(), AsioCycleRunning);
}

TEST_F(AsioServiceTest, CloseLeavesTheGroupAndTheMixer) {
  auto unit = MakeUnit(0);
  ASSERT_TRUE(unit->service->OpenMember());
  EXPECT_FALSE(unit->service->OpenMember()) << "already a member";
  EXPECT_EQ(group->Members[0].Record, &records[0]);
  unit->service->CloseMember();
  EXPECT_EQ(group->Members[0].Record, nullptr);
  EXPECT_EQ(unit->engine.mixer->CaptureList(0), nullptr);
  EXPECT_EQ(unit->service->CurrentCycleState(), AsioCycleIdle);
}

}  // namespace
