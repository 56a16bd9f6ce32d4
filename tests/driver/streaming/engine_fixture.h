// A rig with one or more units and a client that attaches to a unit's
// engine through the same client map the wave streams and ASIO use: it
// counts the frames the engine hands it and renders a constant level.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/device_context.h"
#include "driver/core/device_extension.h"
#include "driver/core/driver_globals.h"
#include "platform/sim/machine.h"
#include "platform/sim/usb_bus.h"
#include "sim/rig/rig.h"

namespace enginetest {

// One channel of a client: counts what it is given and asked for.
class CountingEndpoint : public CChannelEndpoint {
 public:
  VOID CaptureWrite(const FLOAT* source, ULONG frames, ULONG stride) override {
    captured += frames;
    if (frames > 0) lastSample = source[0];
  }
  ULONG RenderRead(FLOAT* destination, ULONG frames) override {
    for (ULONG i = 0; i < frames; ++i) destination[i] = level;
    rendered += frames;
    return 1;
  }
  VOID RenderMix(FLOAT* destination, ULONG frames) override {
    for (ULONG i = 0; i < frames; ++i) destination[i] += level;
    rendered += frames;
  }
  VOID BeginCycle() override { ++cycles; }
  VOID Advance(ULONG frames) override { advanced += frames; }

  float level = 0.25f;
  float lastSample = 0.0f;
  uint64_t captured = 0;
  uint64_t rendered = 0;
  uint64_t advanced = 0;
  uint64_t cycles = 0;
};

// Four render and ten capture endpoints in one map.
struct TestClient {
  TestClient() {
    map = {};
    for (ULONG c = 0; c < CEngineMixer::kRenderChannels; ++c) map.Render[c] = &render[c];
    for (ULONG c = 0; c < CEngineMixer::kCaptureChannels; ++c) map.Capture[c] = &capture[c];
  }
  std::array<CountingEndpoint, CEngineMixer::kRenderChannels> render;
  std::array<CountingEndpoint, CEngineMixer::kCaptureChannels> capture;
  ENGINE_CLIENT_MAP map;
};

class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(rig.Start(&error)) << error;
  }
  void TearDown() override {
    std::string error;
    EXPECT_TRUE(rig.Stop(&error)) << error;
  }

  sim::usb::Device& AttachUnit(const sim::rig::UnitSetup& setup = {}) { return rig.Attach(setup); }
  static CDeviceContext* ContextOf(sim::usb::Device& unit) {
    return FunctionalExtensionOf(unit.pdo()->AttachedDevice)->Context;
  }
  static CStreamEngine& EngineOf(sim::usb::Device& unit) { return ContextOf(unit)->Engine; }

  // A unit streaming to `client` at `rate`, past its start-up.
  struct StreamingUnit {
    sim::usb::Device& unit;
    CStreamEngine& engine;
  };
  StreamingUnit StreamTo(TestClient& client, ULONG rate = 48000) {
    sim::usb::Device& unit = AttachUnit();
    CStreamEngine& engine = EngineOf(unit);
    EXPECT_TRUE(AttachClient(engine, client, rate));
    machine.RunFor(100 * sim::kMillisecond);
    EXPECT_EQ(StartState(engine), 6);
    return {unit, engine};
  }

  static BOOLEAN AttachClient(CStreamEngine& engine, TestClient& client, ULONG rate) {
    engine.AcquireAttachLock();
    const BOOLEAN attached = engine.Attach(&client.map, rate);
    engine.ReleaseAttachLock();
    return attached;
  }
  static void DetachClient(CStreamEngine& engine, TestClient& client) {
    engine.AcquireAttachLock();
    engine.Detach(&client.map);
    engine.ReleaseAttachLock();
  }
  static LONG StartState(CStreamEngine& engine) {
    return DriverSettings()->InRecord(engine.ControlIndex)->StartState;
  }
  static ENGINE_STREAM_STATISTICS Statistics(CStreamEngine& engine) {
    ENGINE_STREAM_STATISTICS statistics;
    engine.ReadStatistics(&statistics);
    return statistics;
  }
  // The transfer blocks of a stream's requests in flight.
  static std::vector<const _URB_ISOCH_TRANSFER*> InFlight(CIsoStream& stream) {
    std::vector<const _URB_ISOCH_TRANSFER*> transfers;
    for (ULONG i = 0; i < stream.Pool.SlotCount; ++i) {
      CIsoSlot* slot = stream.SlotAt(i);
      if (slot->InUse) transfers.push_back(&slot->UrbAddress()->UrbIsochronousTransfer);
    }
    return transfers;
  }
  static void SetBufferLevel(ULONG level) {
    DriverSettings()->Active.BufSize2 = level;
    DriverSettings()->Pending.BufSize2 = level;
  }

  sim::rig::Rig rig{sim::rig::RigOptions{}};
  sim::Machine& machine = rig.machine();
};

}  // namespace enginetest
