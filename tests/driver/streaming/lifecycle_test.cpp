// The engine's lifecycle on the rig: clients attaching and detaching,
// commands against the suspend states, power requests, restart requests,
// units that never stream, the timer resolution hold.

#include "tests/driver/streaming/engine_fixture.h"

#include "driver/engine/asio_group.h"

namespace enginetest {
namespace {

// The first client starts the engine at its own rate. The second joins at another rate without a
// restart, and only the last detach stops the engine.
TEST_F(EngineTest, FirstAttachStartsTheSecondChangesNothingAndTheLastDetachStops) {
  auto& unit = AttachUnit();
  CStreamEngine& engine = EngineOf(unit);
  TestClient first, second;
  ASSERT_TRUE(AttachClient(engine, first, 48000));
  machine.RunFor(50 * sim::kMillisecond);
  EXPECT_EQ(engine.StreamConfig->EngineRate, 48000u);

  ASSERT_TRUE(AttachClient(engine, second, 44100));
  EXPECT_FALSE(AttachClient(engine, second, 44100)) << "already attached";
  machine.RunFor(50 * sim::kMillisecond);
  EXPECT_EQ(engine.StreamConfig->EngineRate, 48000u) << "the second client's rate waits";
  // Starts stays at 1, so the second attach joined the running engine and did not restart it.
  EXPECT_EQ(Statistics(engine).Starts, 1u);
  EXPECT_EQ(engine.ClientCounts[0], 28);
  // The second client already gets capture frames from the engine running at the first client's
  // 48000 Hz.
  EXPECT_GT(second.capture[0].captured, 0u);

  // While one client remains, detaching the other leaves RunMode at 1.
  DetachClient(engine, first);
  EXPECT_EQ(engine.RunMode, 1);
  // The last detach drops RunMode to 0, leaves no IN or OUT request in flight and returns the
  // start state to idle.
  DetachClient(engine, second);
  EXPECT_EQ(engine.RunMode, 0);
  EXPECT_EQ(engine.ClientCounts[0], 0);
  EXPECT_TRUE(InFlight(engine.InStream).empty());
  EXPECT_TRUE(InFlight(engine.OutStream).empty());
  EXPECT_EQ(StartState(engine), kStartStateIdle);
  DetachClient(engine, second);  // not attached: nothing happens
  // After every detach, including the repeated one, the driver-wide active stream count is back at
  // zero.
  EXPECT_EQ(DriverSettings()->ActiveStreamCount, 0);
}

TEST_F(EngineTest, TheTimerResolutionIsTakenOnceForTenClients) {
  auto& unit = AttachUnit();
  CStreamEngine& engine = EngineOf(unit);
  // Taken before any attach, so set and release calls are compared as deltas and calls made during
  // setup do not count.
  const auto before = machine.timerResolution();
  std::array<TestClient, 10> clients;
  for (auto& client : clients) ASSERT_TRUE(AttachClient(engine, client, 48000));
  // Ten attaches make one set call: the resolution is held while any client is attached.
  EXPECT_EQ(machine.timerResolution().setCalls, before.setCalls + 1);
  for (auto& client : clients) DetachClient(engine, client);
  EXPECT_EQ(machine.timerResolution().releaseCalls, before.releaseCalls + 1);
}

// Start commands against the suspend state: quiesced ignores them,
// suspended forgets the streaming mode.
struct StartWhilePoweredDownCase {
  const char* name;
  ULONG powerRequest;
  LONG runModeBefore;
  LONG runModeAfter;
};

// Each case pairs a power request with the RunMode before the start command and the RunMode
// expected after it.
class StartWhilePoweredDownTest : public EngineTest,
                                  public testing::WithParamInterface<StartWhilePoweredDownCase> {};

TEST_P(StartWhilePoweredDownTest, AStartCommandReturnsZero) {
  const auto c = GetParam();
  auto& unit = AttachUnit();
  CStreamEngine& engine = EngineOf(unit);
  engine.AcquireAttachLock();
  engine.SendPowerRequest(c.powerRequest);
  // Forced to 1 so the start command meets an engine that looks as if streaming had been asked
  // for.
  engine.RunMode = c.runModeBefore;
  // In both states the start returns 0 and submits no IN request. A quiesced engine keeps RunMode
  // at 1; a suspended one clears it to 0.
  EXPECT_EQ(engine.SendCommand(EngineStart, 48000), 0u);
  EXPECT_EQ(engine.RunMode, c.runModeAfter);
  EXPECT_TRUE(InFlight(engine.InStream).empty());
  // Restores an idle RunMode and resumes before the lock is released, so teardown finds a powered,
  // stopped engine.
  engine.RunMode = 0;
  engine.SendPowerRequest(EnginePowerResume);
  engine.ReleaseAttachLock();
}

INSTANTIATE_TEST_SUITE_P(States, StartWhilePoweredDownTest,
                         testing::Values(StartWhilePoweredDownCase{"Quiesced", EnginePowerQuiesce, 1, 1},
                                         StartWhilePoweredDownCase{"Suspended", EnginePowerSuspend, 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, SuspendAndResumeRestartTheStreamsOnlyWhenTheyRan) {
  auto& unit = AttachUnit();
  CStreamEngine& engine = EngineOf(unit);
  TestClient client;
  ASSERT_TRUE(AttachClient(engine, client, 48000));
  machine.RunFor(50 * sim::kMillisecond);

  engine.AcquireAttachLock();
  // Suspending a streaming engine returns 1 and drains the requests, yet keeps RunMode at 1 so
  // that resume can restart.
  EXPECT_EQ(engine.SendPowerRequest(EnginePowerSuspend), 1u);
  EXPECT_TRUE(InFlight(engine.InStream).empty());
  EXPECT_EQ(engine.RunMode, 1);
  EXPECT_EQ(engine.SendPowerRequest(EnginePowerResume), 1u);
  engine.ReleaseAttachLock();
  machine.RunFor(50 * sim::kMillisecond);
  // The resumed engine reaches start state 6 again, the state the streaming tests wait for, and
  // Starts counts the restart as a second start.
  EXPECT_EQ(StartState(engine), 6);
  EXPECT_EQ(Statistics(engine).Starts, 2u);
  DetachClient(engine, client);

  // With no client, RunMode is 0, so suspend and resume start nothing and Starts stays at 2.
  engine.AcquireAttachLock();
  engine.SendPowerRequest(EnginePowerSuspend);
  engine.SendPowerRequest(EnginePowerResume);
  engine.ReleaseAttachLock();
  machine.RunFor(50 * sim::kMillisecond);
  EXPECT_EQ(engine.RunMode, 0);
  EXPECT_TRUE(InFlight(engine.InStream).empty());
  EXPECT_EQ(Statistics(engine).Starts, 2u);
}

TEST_F(EngineTest, ARestartRequestWhileSuspendedClearsTheFlagsAndDoesNothingElse) {
  auto& unit = AttachUnit();
  CStreamEngine& engine = EngineOf(unit);
  TestClient client;
  ASSERT_TRUE(AttachClient(engine, client, 48000));
  engine.AcquireAttachLock();
  engine.SendPowerRequest(EnginePowerSuspend);
  // The request is accepted (returns 1), but while suspended the flags are cleared and no restart
  // is counted or submitted.
  EXPECT_EQ(engine.RequestRestart(), 1u);
  machine.RunFor(10 * sim::kMillisecond);
  EXPECT_EQ(engine.RestartFlags, 0u);
  EXPECT_TRUE(InFlight(engine.InStream).empty());
  EXPECT_EQ(Statistics(engine).Restarts, 0u);
  engine.SendPowerRequest(EnginePowerResume);
  engine.ReleaseAttachLock();
  DetachClient(engine, client);
}

TEST_F(EngineTest, AFullSpeedUnitNeverStreams) {
  sim::rig::UnitSetup setup;
  setup.fullSpeed = true;
  auto& unit = AttachUnit(setup);
  CStreamEngine& engine = EngineOf(unit);
  // A full-speed unit gets no worker, so attaches fail and each command, power request and restart
  // returns 0 at once.
  EXPECT_FALSE(engine.Worker.IsRunning());
  TestClient client;
  EXPECT_FALSE(AttachClient(engine, client, 48000));
  engine.AcquireAttachLock();
  EXPECT_EQ(engine.SendCommand(EngineStart, 48000), 0u) << "no worker: no wait";
  EXPECT_EQ(engine.SendPowerRequest(EnginePowerResume), 0u);
  EXPECT_EQ(engine.RequestRestart(), 0u);
  engine.ReleaseAttachLock();
  EXPECT_EQ(engine.RunMode, 0);
}

TEST_F(EngineTest, ASettingsChangeAsksTheAsioClientToReset) {
  auto& unit = AttachUnit();
  CAsioGroup* group = DriverAsioGroup();
  KIRQL irql;
  KeAcquireSpinLock(&group->Lock, &irql);
  // Cleared under the group's spin lock so that the check below sees only the bit RequestAsioReset
  // sets.
  group->EventFlags = 0;
  KeReleaseSpinLock(&group->Lock, irql);
  ContextOf(unit)->UsbDevice.RequestAsioReset();
  EXPECT_EQ(group->EventFlags & kAsioEventReset, kAsioEventReset);
}

}  // namespace
}  // namespace enginetest
