// The rate controller against small fakes of the engine, the wave
// subdevice set and the ASIO service, with the real settings store on a
// machine's registry and the real ASIO group: the start rate and its
// "DrvFreq", which rates each kind of request may choose while streams run,
// what a chosen rate changes, the pending rate the engine takes later, and
// when the wave subdevices are rebuilt and the ASIO client is told.
#include "driver/core/rate_controller.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/usb/stream_rates.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"

namespace {

const std::string kServicePath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Movakern";
constexpr ULONG kSlot = 2;
// The device key is the service's Parameters\Device2, matching kSlot = 2 passed to Initialize. The
// tests read "DrvFreq" there, so the slot and the path must agree.
const std::string kDevicePath = kServicePath + "\\Parameters\\Device2";

// The engine keeps its rate while it streams, as CStreamEngine does.
struct FakeEngine : IRateEngine {
  ULONG EngineRate() override { return engineRate; }
  // Every request is recorded in requestedRate. A rate equal to the current one, or any rate while
  // streaming, returns FALSE and keeps engineRate.
  BOOLEAN SetEngineRate(ULONG rate) override {
    requestedRate = rate;
    if (rate == engineRate || streaming) return FALSE;
    engineRate = rate;
    return TRUE;
  }
  // Counts how often the controller asks the engine to restart.
  VOID SignalRestartEvent() override { ++restartSignals; }

  // Starts at the controller's initial rate, as a freshly created engine would.
  ULONG engineRate = CRateController::kInitialDriverRate;
  ULONG requestedRate = 0;
  bool streaming = false;
  int restartSignals = 0;
};

struct FakeWaveSet : IRateWaveSet {
  // Reads return the test-set `state` as a whole; a pending rate is only recorded.
  VOID ReadRateState(WAVE_RATE_STATE* out) override { *out = state; }
  VOID SetPendingWaveRate(ULONG rate) override { pendingRate = rate; }
  // Each rebuild is logged and becomes the registered rate, so a second request for the same rate
  // is not rebuilt again.
  BOOLEAN RebuildWaveSubdevices(ULONG rate) override {
    rebuilds.push_back(rate);
    state.CurrentRate = rate;
    return TRUE;
  }

  // The cases below read these as open streams, held streams, registered rate, and whether the
  // subdevices are registered.
  WAVE_RATE_STATE state = {0, 0, 48000, TRUE};
  ULONG pendingRate = 0;
  std::vector<ULONG> rebuilds;
};

struct FakeAsio : IRateAsio {
  BOOLEAN IsAsioActive() override { return active; }
  CAsioGroup* AsioGroup() override { return group; }

  bool active = false;
  CAsioGroup* group = nullptr;
};

// The rate alternate-setting table of a unit announcing `rates`.
std::vector<UCHAR> Announcing(std::initializer_list<ULONG> rates) {
  // The table is indexed by StreamRateEntry, with kStreamRates + 1 entries and 1 marking an
  // announced rate. Announcing({}) is all zeros.
  std::vector<UCHAR> table(kStreamRates + 1, 0);
  for (ULONG rate : rates) table[StreamRateEntry(rate)] = 1;
  return table;
}

class RateControllerTest : public testing::Test {
 protected:
  // The status event is registered with the real group through AgSetStatusEvent, so a rate
  // notification both sets a flag and signals the event. The fake ASIO then hands out this group.
  RateControllerTest() {
    registry.CreateKey(kServicePath);
    RtlInitUnicodeString(&serviceKey, servicePathW.c_str());
    settings->Initialize();
    group->Initialize();
    KeInitializeEvent(&statusEvent, NotificationEvent, FALSE);
    AsioGroupService(group.get(), AgSetStatusEvent, reinterpret_cast<ULONG_PTR>(&statusEvent), 0, 0);
    asio.group = group.get();
  }

  // A controller on a unit announcing 44.1, 48 and 96 kHz, started at
  // `rate` with the ASIO group at that rate too, so only later changes
  // raise the group's flag.
  void StartAt(ULONG rate) {
    // "DrvFreq" is written before Initialize so the controller starts there. The group's rate and
    // the wave set's registered rate are then set to match, so neither counts as changed.
    registry.WriteDword(kDevicePath, "DrvFreq", rate);
    Initialize();
    AsioGroupService(group.get(), AgSetSampleRate, rate, 0, 0);
    waveSet.state.CurrentRate = rate;
  }

  // A fresh engine, wave set and group flags, then StartAt.
  void RestartAt(ULONG rate) {
    // Fresh fakes and cleared flags and event keep one case's rebuilds or notifications out of the
    // next.
    engine = FakeEngine();
    waveSet = FakeWaveSet();
    group->EventFlags = 0;
    KeClearEvent(&statusEvent);
    StartAt(rate);
  }

  void Initialize() {
    // The controller gets a pointer into `rates`, so the vector must not change under it. The
    // start test reassigns `rates` only right before calling Initialize again.
    controller.Initialize(&engine, &waveSet, &asio, rates.data(), settings.get(),
                          {&serviceKey, kSlot});
  }

  // Returns std::nullopt when "DrvFreq" is absent.
  std::optional<DWORD> StoredRate() { return registry.ReadDword(kDevicePath, "DrvFreq"); }
  bool AsioToldOfRateChange() {
    // A notification counts only when both the rate flag is set and the status event is signaled.
    return (group->EventFlags & kAsioEventRateChanged) != 0 && KeReadStateEvent(&statusEvent) != 0;
  }

  sim::Machine machine;
  sim::Registry& registry = machine.service<sim::Registry>();
  std::u16string servicePathW = sim::Utf8ToUtf16(kServicePath);
  UNICODE_STRING serviceKey{};
  std::unique_ptr<CDriverState> settings = std::make_unique<CDriverState>();
  std::unique_ptr<CAsioGroup> group = std::make_unique<CAsioGroup>();
  KEVENT statusEvent;
  std::vector<UCHAR> rates = Announcing({44100, 48000, 96000});
  FakeEngine engine;
  FakeWaveSet waveSet;
  FakeAsio asio;
  CRateController controller;
};

struct StartCase {
  const char* what;
  std::vector<UCHAR> announced;
  ULONG engineRate;  // before the start
  std::optional<DWORD> stored;
  ULONG driverRate;
  std::optional<DWORD> storedAfter;
};

// A stored rate is kept if announced; otherwise the lowest announced rate is chosen and stored
// back, even when the engine already runs at it. With nothing stored, the lowest rate is stored
// only when it differs from the engine's. If nothing is announced, the engine's 44100 stays and a
// stored 96000 is left untouched.
const StartCase kStartCases[] = {
    {"stored rate announced", Announcing({44100, 48000, 96000}), 44100, 96000, 96000, 96000},
    {"stored 44100 not announced: the lowest announced, stored back",
     Announcing({48000, 96000}), 44100, 44100, 48000, 48000},
    {"stored 44100 not announced, the engine already at 48000: stored back all the same",
     Announcing({48000, 96000}), 48000, 44100, 48000, 48000},
    {"nothing stored: the lowest announced", Announcing({48000, 96000}), 44100, std::nullopt,
     48000, 48000},
    {"nothing stored, the engine's rate is the lowest: nothing to store",
     Announcing({44100, 48000}), 44100, std::nullopt, 44100, std::nullopt},
    {"unit announces nothing: the engine's rate stays, the stored one too", Announcing({}), 44100,
     96000, 44100, 96000},
};

TEST_F(RateControllerTest, StartsAtTheStoredRateOrTheLowestTheUnitAnnounces) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.what);
    // Clearing the registry keeps one case's "DrvFreq" from reaching the next.
    registry.Clear();
    registry.CreateKey(kServicePath);
    if (c.stored) registry.WriteDword(kDevicePath, "DrvFreq", *c.stored);
    engine = FakeEngine();
    engine.engineRate = c.engineRate;
    rates = c.announced;
    Initialize();

    EXPECT_EQ(controller.GetDriverRate(), c.driverRate);
    // The engine is always asked for the chosen rate, even when it already runs at it (44100 in
    // the fifth case).
    EXPECT_EQ(engine.requestedRate, c.driverRate);
    EXPECT_EQ(engine.engineRate, c.driverRate);
    EXPECT_EQ(controller.GetPendingRate(), 0u);
    EXPECT_EQ(StoredRate(), c.storedAfter);
  }
}

TEST_F(RateControllerTest, SavesTheDriverRateAtTeardown) {
  StartAt(48000);
  // Overwriting "DrvFreq" with 1 shows that SaveDriverRate writes the controller's 48000 rather
  // than leaving the stored value.
  registry.WriteDword(kDevicePath, "DrvFreq", 1);
  controller.SaveDriverRate();
  EXPECT_EQ(StoredRate(), 48000u);
}

// Which rates a settings-program request (IsRateSelectable) and an ASIO
// client (CanAsioUseRate) may choose, with the engine at 48 kHz.
struct AdmissionCase {
  const char* what;
  ULONG openStreams, heldStreams;
  bool asioActive, externalClock;
  ULONG rate;
  ULONG selectable, asioMay;
};

// Only announced rates pass when idle. An open wave stream or an external clock allows only the
// running 48000. A held stream blocks only ASIO, and active ASIO blocks only the settings program.
const AdmissionCase kAdmissionCases[] = {
    {"idle: any announced rate", 0, 0, false, false, 96000, 1, 1},
    {"idle: not announced", 0, 0, false, false, 32000, 0, 0},
    {"idle: unknown rate", 0, 0, false, false, 12345, 0, 0},
    {"wave stream open: another rate", 1, 0, false, false, 96000, 0, 0},
    {"wave stream open: the running rate", 1, 0, false, false, 48000, 1, 1},
    {"stream held, none open: only ASIO is pinned", 0, 1, false, false, 96000, 1, 0},
    {"ASIO active: the ASIO client itself may change it", 0, 0, true, false, 96000, 0, 1},
    {"external clock: another rate", 0, 0, false, true, 96000, 0, 0},
    {"external clock: the running rate", 0, 0, false, true, 48000, 1, 1},
};

TEST_F(RateControllerTest, WhatARequestMayChooseDependsOnWhoRuns) {
  StartAt(48000);
  for (const AdmissionCase& c : kAdmissionCases) {
    SCOPED_TRACE(c.what);
    waveSet.state.OpenStreams = c.openStreams;
    waveSet.state.HeldStreams = c.heldStreams;
    asio.active = c.asioActive;
    // ExternalClock is a plain field on the controller, set directly here.
    controller.ExternalClock = c.externalClock ? 1 : 0;
    EXPECT_EQ(controller.IsRateSelectable(c.rate), c.selectable);
    EXPECT_EQ(controller.CanAsioUseRate(c.rate), c.asioMay);
    // Only open wave streams or active ASIO make the rate in use; held streams and the external
    // clock do not.
    EXPECT_EQ(controller.IsRateInUse(), (c.openStreams > 0 || c.asioActive) ? 1u : 0u);
  }
}

TEST_F(RateControllerTest, WithoutAWaveSetNoWaveStreamCounts) {
  registry.WriteDword(kDevicePath, "DrvFreq", 48000);
  // With no wave set, no wave stream can be open, so an ASIO request for 96000 is applied to the
  // engine and the ASIO group is told.
  controller.Initialize(&engine, nullptr, &asio, rates.data(), settings.get(), {&serviceKey, kSlot});
  EXPECT_EQ(controller.IsWdmActive(), 0u);
  EXPECT_EQ(controller.CanAsioUseRate(96000), 1u);
  EXPECT_TRUE(controller.SelectRate(RateSelectAsio, 96000));
  EXPECT_EQ(engine.engineRate, 96000u);
  EXPECT_TRUE(AsioToldOfRateChange());
}

// One engine command 5..8 on a unit started at 48 kHz.
struct SelectCase {
  const char* what;
  ULONG command;
  ULONG rate;
  ULONG openStreams;
  bool asioActive, streaming, fsSyncOff;
  BOOLEAN result;
  ULONG driverRate, engineRate, pendingRate;
  bool rebuilt, asioTold;
};

// FsSyncOff holds back the rebuild only for an ASIO request. A request for the running rate
// returns TRUE without a rebuild or notification. A wave-stream rate refused by a streaming engine
// still becomes the driver rate and waits as pending, with the engine left at 48000. Command 3 is
// no rate command and returns FALSE.
const SelectCase kSelectCases[] = {
    {"settings program, idle", RateSelectSettings, 96000, 0, false, false, false,
     TRUE, 96000, 96000, 0, true, true},
    {"settings program, FsSyncOff does not hold it back", RateSelectSettings, 96000, 0, false,
     false, true, TRUE, 96000, 96000, 0, true, true},
    {"ASIO, FsSyncOff holds the wave subdevices back", RateSelectAsio, 96000, 0, true, false,
     true, TRUE, 96000, 96000, 0, false, true},
    {"ASIO without FsSyncOff", RateSelectAsio, 96000, 0, true, false, false,
     TRUE, 96000, 96000, 0, true, true},
    {"settings program while a wave stream runs at 48k", RateSelectSettings, 96000, 1, false,
     false, false, FALSE, 48000, 48000, 0, false, false},
    {"the running rate while a wave stream runs: nothing changes", RateSelectSettings, 48000, 1,
     false, false, false, TRUE, 48000, 48000, 0, false, false},
    {"reopened wave stream while ASIO runs", RateSelectWaveReopened, 96000, 0, true, false,
     false, FALSE, 48000, 48000, 0, false, false},
    {"wave stream rate while the engine streams: it waits", RateSelectWaveStream, 96000, 1,
     false, true, false, TRUE, 96000, 48000, 96000, false, false},
    {"wave stream rate the unit does not announce", RateSelectWaveStream, 32000, 0, false,
     false, false, FALSE, 48000, 48000, 0, false, false},
    {"not a rate command", 3, 96000, 0, false, false, false, FALSE, 48000, 48000, 0, false,
     false},
};

TEST_F(RateControllerTest, SelectRateChangesDriverRateEngineWaveSetAndAsio) {
  for (const SelectCase& c : kSelectCases) {
    SCOPED_TRACE(c.what);
    // Each case restarts at 48000 with fresh fakes, so its effects are measured from the same
    // state.
    RestartAt(48000);
    waveSet.state.OpenStreams = c.openStreams;
    asio.active = c.asioActive;
    engine.streaming = c.streaming;
    settings->Active.FsSyncOff = c.fsSyncOff ? 1 : 0;

    EXPECT_EQ(controller.SelectRate(c.command, c.rate), c.result);
    EXPECT_EQ(controller.GetDriverRate(), c.driverRate);
    // The stored rate follows the driver rate in every case, including a rate that is still
    // waiting.
    EXPECT_EQ(StoredRate(), c.driverRate);
    EXPECT_EQ(engine.engineRate, c.engineRate);
    EXPECT_EQ(controller.GetPendingRate(), c.pendingRate);
    // A case either rebuilds exactly once at its requested rate or not at all.
    EXPECT_EQ(waveSet.rebuilds, c.rebuilt ? std::vector<ULONG>{c.rate} : std::vector<ULONG>{});
    EXPECT_EQ(AsioToldOfRateChange(), c.asioTold);
  }
}

TEST_F(RateControllerTest, ARateTheStreamingEngineRefusedWaitsUntilItStops) {
  StartAt(48000);
  engine.streaming = true;
  // The streaming engine refuses 96000, so the rate waits as pending.
  ASSERT_TRUE(controller.SelectRate(RateSelectWaveStream, 96000));
  EXPECT_EQ(controller.GetPendingRate(), 96000u);

  // Going back to the running rate before the stop withdraws the wait.
  ASSERT_TRUE(controller.SelectRate(RateSelectWaveStream, 48000));
  EXPECT_EQ(controller.GetPendingRate(), 0u);
  // 96000 is requested again so the wait is back in place for the restarts below.
  ASSERT_TRUE(controller.SelectRate(RateSelectWaveStream, 96000));

  // A restart while still streaming keeps it waiting.
  EXPECT_TRUE(controller.ApplyPendingRate());
  EXPECT_EQ(engine.engineRate, 48000u);
  EXPECT_EQ(controller.GetPendingRate(), 96000u);

  // Once streaming stops, the pending rate reaches the engine and the driver rate, is cleared,
  // rebuilds the wave set once, and tells ASIO.
  engine.streaming = false;
  EXPECT_TRUE(controller.ApplyPendingRate());
  EXPECT_EQ(engine.engineRate, 96000u);
  EXPECT_EQ(controller.GetDriverRate(), 96000u);
  EXPECT_EQ(controller.GetPendingRate(), 0u);
  EXPECT_EQ(waveSet.rebuilds, std::vector<ULONG>{96000});
  EXPECT_TRUE(AsioToldOfRateChange());
}

TEST_F(RateControllerTest, ApplyPendingRateWithNothingPendingKeepsTheEngineRate) {
  StartAt(48000);
  // Nothing pending returns TRUE, with no rebuild and no notification.
  EXPECT_TRUE(controller.ApplyPendingRate());
  EXPECT_EQ(engine.engineRate, 48000u);
  EXPECT_EQ(controller.GetDriverRate(), 48000u);
  EXPECT_TRUE(waveSet.rebuilds.empty());
  EXPECT_FALSE(AsioToldOfRateChange());
}

// The engine changed its rate itself (the last client detached with another
// rate requested): a rate that was pending is held back by FsSyncOff like
// any client rate, one that was not is followed.
TEST_F(RateControllerTest, AnEngineRateChangeIsFollowedUnlessFsSyncOffHoldsAPendingOne) {
  struct Case {
    const char* what;
    bool pending;
    bool fsSyncOff;
    bool rebuilt;
  } cases[] = {
      {"pending, FsSyncOff", true, true, false},
      {"pending", true, false, true},
      {"not pending, FsSyncOff", false, true, true},
  };
  // In every case the engine's own change clears the pending rate, hands 96000 to the wave set and
  // tells ASIO. The rebuild is skipped only when a pending rate and FsSyncOff come together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestartAt(48000);
    settings->Active.FsSyncOff = c.fsSyncOff ? 1 : 0;
    if (c.pending) {
      // While the engine streams, the fake refuses 96000, so the select leaves it pending.
      // Streaming then stops before the engine changes rate itself.
      engine.streaming = true;
      ASSERT_TRUE(controller.SelectRate(RateSelectWaveStream, 96000));
      engine.streaming = false;
    }
    // The engine switches to 96000 on its own, without the controller asking.
    engine.engineRate = 96000;
    controller.OnEngineRateChanged();
    EXPECT_EQ(controller.GetPendingRate(), 0u);
    EXPECT_EQ(waveSet.pendingRate, 96000u);
    EXPECT_EQ(waveSet.rebuilds, c.rebuilt ? std::vector<ULONG>{96000} : std::vector<ULONG>{});
    EXPECT_TRUE(AsioToldOfRateChange());
  }
}

TEST_F(RateControllerTest, ReapplyWakesTheEngineAgainWhileItRunsAtAnotherRate) {
  StartAt(96000);
  // The engine is forced to 48000 while the driver rate stays 96000.
  engine.engineRate = 48000;
  engine.streaming = true;
  // The streaming engine refuses the reapplied 96000, so the controller signals a restart once.
  controller.ReapplyDriverRate();
  EXPECT_EQ(engine.requestedRate, 96000u);
  EXPECT_EQ(engine.restartSignals, 1);

  engine.streaming = false;
  // Idle, the fake accepts 96000 directly and no further restart is signaled.
  controller.ReapplyDriverRate();
  EXPECT_EQ(engine.engineRate, 96000u);
  EXPECT_EQ(engine.restartSignals, 1);
  EXPECT_TRUE(waveSet.rebuilds.empty());  // already registered at 96000
}

// The wave set records every requested rate; it is rebuilt only when
// registered at another rate with nothing open or held.
TEST_F(RateControllerTest, WaveSubdevicesAreRebuiltOnlyWhenFree) {
  struct Case {
    const char* what;
    WAVE_RATE_STATE state;
    bool rebuilt;
  } cases[] = {
      {"free, another rate", {0, 0, 48000, TRUE}, true},
      {"same rate", {0, 0, 96000, TRUE}, false},
      {"not registered yet", {0, 0, 48000, FALSE}, false},
      {"a stream open", {1, 0, 48000, TRUE}, false},
      {"a stream held", {0, 1, 48000, TRUE}, false},
  };
  // Each case calls RequestWaveRate(96000, TRUE) on a fresh wave set. The pending rate is always
  // recorded, but a rebuild happens only when the set is registered, nothing is open or held, and
  // the registered rate is not 96000.
  StartAt(48000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    waveSet = FakeWaveSet();
    waveSet.state = c.state;
    controller.RequestWaveRate(96000, TRUE);
    EXPECT_EQ(waveSet.pendingRate, 96000u);
    EXPECT_EQ(waveSet.rebuilds, c.rebuilt ? std::vector<ULONG>{96000} : std::vector<ULONG>{});
  }
}

TEST_F(RateControllerTest, TheAsioGroupIsToldOnlyWhenItsRateDiffers) {
  StartAt(48000);
  // 48000 equals the group's rate from StartAt, so neither the flag nor the event changes.
  controller.NotifyAsioRate(48000);
  EXPECT_EQ(group->EventFlags, 0u);
  EXPECT_EQ(KeReadStateEvent(&statusEvent), 0);

  controller.NotifyAsioRate(96000);
  EXPECT_TRUE(AsioToldOfRateChange());
  EXPECT_EQ(group->SampleRate, 48000u);  // the client sets the group rate itself

  asio.group = nullptr;
  // The event stays signaled from the previous call, so only the cleared flags can show whether a
  // call without a group does anything.
  group->EventFlags = 0;
  controller.NotifyAsioRate(96000);
  EXPECT_EQ(group->EventFlags, 0u);
}

}  // namespace
