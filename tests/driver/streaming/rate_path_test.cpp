// The sample rate end to end on the rig: the settings program's request
// through the control device, the engine worker's rate command, the rate a
// client starts the engine at, the frames the engine then hands its client
// per simulated second, the stored "DrvFreq" and the ASIO client's
// rate-change flag.
#include <optional>
#include <string>

#include "tests/driver/control/control_fixture.h"
#include "tests/driver/streaming/engine_fixture.h"

namespace enginetest {
namespace {

const std::string kDevice0Key =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Movakern\\Parameters\\Device0";

// One simulated second of steady streaming: the capture frames a client
// received and the microframes the unit went without an OUT packet.
struct SteadySecond {
  uint64_t captured;
  uint64_t underruns;
};

// The client gets the engine rate's frames per second, within one request
// (a cycle delivers whole requests), and the unit never starves.
void ExpectStreamingAt(const SteadySecond& second, ULONG rate) {
  EXPECT_NEAR(double(second.captured), double(rate), rate / 100.0) << "at " << rate << " Hz";
  EXPECT_EQ(second.underruns, 0u) << "at " << rate << " Hz";
}

class RatePath : public EngineTest {
 protected:
  // IOCTL_CLK_SET_DRIVER_RATE from user mode, as the settings program
  // sends it; TRUE when the driver took the rate.
  bool SetDriverRate(ULONG rate) {
    bool ok = false;
    rig.RunClient([&] {
      HANDLE device = controltest::OpenControlDevice(1);
      ASSERT_NE(device, INVALID_HANDLE_VALUE);
      ULONG record[2] = {0, rate};
      ok = controltest::CallDevice(device, IOCTL_CLK_SET_DRIVER_RATE, record, sizeof(record)).ok;
      CloseHandle(device);
    });
    return ok;
  }

  std::optional<DWORD> StoredRate() {
    return machine.service<sim::Registry>().ReadDword(kDevice0Key, "DrvFreq");
  }

  // Past the start-up. (Stopping leaves a few microframes without an OUT
  // packet before the interface is deselected; they are not counted here.)
  SteadySecond RunSteadySecond(sim::usb::Device& unit, TestClient& client) {
    machine.RunFor(sim::kSecond / 4);
    const uint64_t captured = client.capture[0].captured;
    const uint64_t underruns = unit.unit().counters().outUnderruns;
    machine.RunFor(sim::kSecond);
    return {client.capture[0].captured - captured, unit.unit().counters().outUnderruns - underruns};
  }

  static bool AsioToldOfRateChange() {
    return (DriverAsioGroup()->EventFlags & kAsioEventRateChanged) != 0;
  }
};

TEST_F(RatePath, TheFirstClientStartsTheEngineAtItsRateWhichBecomesTheDriverRate) {
  auto& unit = AttachUnit();
  CStreamEngine& engine = EngineOf(unit);
  TestClient client;
  ASSERT_TRUE(AttachClient(engine, client, 96000));
  EXPECT_EQ(engine.RateController.GetDriverRate(), 96000u);
  EXPECT_EQ(engine.RateController.EngineRate(), 96000u);
  EXPECT_EQ(StoredRate(), 96000u);
  ExpectStreamingAt(RunSteadySecond(unit, client), 96000);
  DetachClient(engine, client);
}

TEST_F(RatePath, ARateChosenWhileIdleIsTheRateTheEngineRunsAt) {
  auto& unit = AttachUnit();
  CStreamEngine& engine = EngineOf(unit);
  ASSERT_TRUE(SetDriverRate(88200));
  EXPECT_EQ(engine.RateController.EngineRate(), 88200u);
  EXPECT_EQ(StoredRate(), 88200u);
  EXPECT_TRUE(AsioToldOfRateChange());

  TestClient client;
  ASSERT_TRUE(AttachClient(engine, client, 88200));
  ExpectStreamingAt(RunSteadySecond(unit, client), 88200);
  DetachClient(engine, client);
}

// The engine keeps its rate while it streams; the chosen rate waits and
// the engine runs at it from the next start on.
TEST_F(RatePath, ARateChosenWhileStreamingWaitsForTheEngineToStop) {
  auto& unit = AttachUnit();
  CStreamEngine& engine = EngineOf(unit);
  TestClient first;
  ASSERT_TRUE(AttachClient(engine, first, 48000));
  DriverAsioGroup()->EventFlags = 0;

  ASSERT_TRUE(SetDriverRate(96000));
  EXPECT_EQ(engine.RateController.GetDriverRate(), 96000u);
  EXPECT_EQ(engine.RateController.EngineRate(), 48000u);
  EXPECT_EQ(engine.RateController.GetPendingRate(), 96000u);
  EXPECT_FALSE(AsioToldOfRateChange());
  ExpectStreamingAt(RunSteadySecond(unit, first), 48000);

  DetachClient(engine, first);
  EXPECT_EQ(engine.RunMode, 0);
  EXPECT_EQ(engine.RateController.EngineRate(), 96000u);
  EXPECT_EQ(engine.RateController.GetPendingRate(), 0u);
  EXPECT_TRUE(AsioToldOfRateChange());

  TestClient second;
  ASSERT_TRUE(AttachClient(engine, second, 96000));
  EXPECT_EQ(engine.RunMode, 1);
  ExpectStreamingAt(RunSteadySecond(unit, second), 96000);
  DetachClient(engine, second);
}

TEST_F(RatePath, ARateTheUnitDoesNotAnnounceLeavesTheStreamingEngineAlone) {
  sim::rig::UnitSetup setup;
  setup.rateMask = 0x14;  // 48 and 96 kHz
  auto& unit = AttachUnit(setup);
  CStreamEngine& engine = EngineOf(unit);
  TestClient client;
  ASSERT_TRUE(AttachClient(engine, client, 48000));
  EXPECT_FALSE(SetDriverRate(44100));
  EXPECT_EQ(engine.RateController.GetDriverRate(), 48000u);
  EXPECT_EQ(engine.RateController.GetPendingRate(), 0u);
  ExpectStreamingAt(RunSteadySecond(unit, client), 48000);
  DetachClient(engine, client);
  EXPECT_EQ(engine.RateController.EngineRate(), 48000u);
}

}  // namespace
}  // namespace enginetest
