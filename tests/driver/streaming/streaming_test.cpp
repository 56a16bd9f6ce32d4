// The engine streaming on the rig: request geometry, start-up, implicit
// feedback against a crystal that is off, gaps, failures and recovery.

#include "tests/driver/streaming/engine_fixture.h"

namespace enginetest {
namespace {

using sim::unit::kIsoInEndpoint;

constexpr ULONG kOutFrameBytes = 16;
constexpr ULONG kInFrameBytes = 40;

struct GeometryCase {
  ULONG level;
  ULONG packets;   // 8 x T1
  ULONG requests;  // T2
  ULONG frames;    // 48 x T1 per OUT request at 0 ppm
};

class GeometryTest : public EngineTest, public testing::WithParamInterface<GeometryCase> {};

// Streaming keeps T2 IN requests of 8 x T1 packets in flight, and as many
// OUT requests, each answering an IN request of 6 frames per packet.
TEST_P(GeometryTest, RequestsFollowTheBufferLevel) {
  const GeometryCase c = GetParam();
  auto& unit = AttachUnit();
  SetBufferLevel(c.level);
  CStreamEngine& engine = EngineOf(unit);
  TestClient client;
  ASSERT_TRUE(AttachClient(engine, client, 48000));

  // Completions run at the end of a bus frame; half a frame later nothing
  // is being completed or resubmitted, so the requests in flight hold still.
  machine.RunFor(200 * sim::kMillisecond + sim::kMillisecond / 2);
  ASSERT_EQ(StartState(engine), 6);
  const auto in = InFlight(engine.InStream);
  const auto out = InFlight(engine.OutStream);
  ASSERT_EQ(in.size(), c.requests);
  ASSERT_EQ(out.size(), c.requests);
  for (const auto* transfer : in) {
    EXPECT_EQ(transfer->NumberOfPackets, c.packets);
    EXPECT_EQ(transfer->TransferFlags, ULONG{USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN});
  }
  for (const auto* transfer : out) {
    ASSERT_EQ(transfer->NumberOfPackets, c.packets);
    EXPECT_EQ(transfer->TransferBufferLength, c.frames * kOutFrameBytes);
    for (ULONG k = 0; k < c.packets; ++k) EXPECT_EQ(transfer->IsoPacket[k].Length, 6 * kOutFrameBytes);
  }
  const auto statistics = Statistics(engine);
  EXPECT_EQ(statistics.MinRequestFrames, c.frames);
  EXPECT_EQ(statistics.MaxRequestFrames, c.frames);
  DetachClient(engine, client);
}

INSTANTIATE_TEST_SUITE_P(BufferLevels, GeometryTest,
                         testing::Values(GeometryCase{0, 8, 2, 48}, GeometryCase{5, 24, 4, 144},
                                         GeometryCase{9, 80, 7, 480}),
                         [](const auto& info) { return "Level" + std::to_string(info.param.level); });

// Implicit feedback: every OUT request carries its IN request's frames, so
// the unit's DAC neither starves nor overflows however far its crystal is
// off, and the clients see exactly the rate ratio.
class FeedbackTest : public EngineTest, public testing::WithParamInterface<double> {};

TEST_P(FeedbackTest, OutFollowsInForAMinuteAtAnyCrystalError) {
  sim::rig::UnitSetup setup;
  setup.ppm = GetParam();
  auto& unit = AttachUnit(setup);
  unit.unit().TapOutput(0);
  CStreamEngine& engine = EngineOf(unit);
  TestClient client;
  ASSERT_TRUE(AttachClient(engine, client, 44100));
  // Half a frame past the minute no completion is running, so the engine's
  // figures and the client's counts are read at one and the same point.
  machine.RunFor(60 * sim::kSecond + sim::kMillisecond / 2);

  const auto statistics = Statistics(engine);
  const auto counters = unit.unit().counters();
  EXPECT_EQ(statistics.MismatchedRequests, 0u);
  EXPECT_EQ(statistics.BusFramesOut, statistics.BusFramesIn);
  EXPECT_EQ(statistics.BrokenEvents, 0u);
  EXPECT_EQ(counters.outUnderruns, 0u);
  EXPECT_EQ(counters.outMalformedPackets, 0u);
  EXPECT_EQ(counters.outOverflowFrames, 0u);
  EXPECT_EQ(unit.unit().TapUnderruns(0), 0u);
  // 60 s at 48 kHz off by ppm; the engine frames follow 44100 / 48000 of
  // the bus frames, within one frame.
  const double expectedBus = 60 * 48000 * (1 + GetParam() * 1e-6);
  EXPECT_NEAR(double(statistics.BusFramesIn), expectedBus, 48000 * 0.05);
  const double ratio = 44100.0 / 48000.0;
  EXPECT_NEAR(double(client.capture[0].captured), double(statistics.BusFramesIn) * ratio, 1.0);
  EXPECT_NEAR(double(client.render[0].rendered), double(statistics.BusFramesOut) * ratio, 1.0);
  EXPECT_EQ(client.capture[0].captured, statistics.CaptureEngineFrames);
  DetachClient(engine, client);
}

INSTANTIATE_TEST_SUITE_P(CrystalErrors, FeedbackTest, testing::Values(-200.0, 0.0, 200.0),
                         [](const auto& info) {
                           return info.param < 0 ? std::string("Minus200ppm")
                                                 : info.param > 0 ? "Plus200ppm" : "Exact";
                         });

// A packet below half the nominal six frames is a gap; data after a gap
// means frames were lost, and the streams stop feeding until the watchdog.
struct ShortPacketCase {
  unsigned framesLeft;
  bool breaks;
};

class ShortPacketTest : public EngineTest, public testing::WithParamInterface<ShortPacketCase> {};

TEST_P(ShortPacketTest, AShortPacketFollowedByDataBreaksTheStream) {
  TestClient client;
  auto [unit, engine] = StreamTo(client);

  unit.unit().ShortenNextInPackets(kIsoInEndpoint, 1, GetParam().framesLeft);
  machine.RunFor(40 * sim::kMillisecond);  // less than the watchdog's 80 ms
  EXPECT_EQ(engine.StreamBroken, GetParam().breaks ? 1 : 0);
  if (GetParam().breaks) {
    EXPECT_TRUE(InFlight(engine.InStream).empty()) << "no IN request after the break";
  }
  DetachClient(engine, client);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortPacketTest,
                         testing::Values(ShortPacketCase{2, true}, ShortPacketCase{3, false}),
                         [](const auto& info) { return std::to_string(info.param.framesLeft) + "Frames"; });

// Captured frames of one cycle, from capture endpoint 0's point of view.
class CycleRecorder : public CountingEndpoint {
 public:
  struct Cycle {
    ULONG frames = 0;
    ULONG silentCalls = 0;
    ULONG calls = 0;
    std::vector<ULONG> perCall;
  };
  VOID BeginCycle() override { cycles_.emplace_back(); }
  VOID CaptureWrite(const FLOAT* source, ULONG frames, ULONG stride) override {
    if (cycles_.empty()) return;
    Cycle& cycle = cycles_.back();
    cycle.frames += frames;
    cycle.calls += 1;
    cycle.perCall.push_back(frames);
    bool silent = true;
    for (ULONG i = 0; i < frames; ++i) silent = silent && source[i * stride / sizeof(FLOAT)] == 0.0f;
    if (silent) ++cycle.silentCalls;
  }
  const std::vector<Cycle>& cycles() const { return cycles_; }

 private:
  std::vector<Cycle> cycles_;
};

TEST_F(EngineTest, EmptyInPacketsAreFilledWithSilenceAndAnsweredWithAsManyFrames) {
  auto& unit = AttachUnit();
  unit.unit().PatchInput(0, sim::unit::WhiteNoise{7, 0.5});
  CStreamEngine& engine = EngineOf(unit);
  TestClient client;
  CycleRecorder recorder;
  client.map.Capture[0] = &recorder;
  ASSERT_TRUE(AttachClient(engine, client, 48000));
  machine.RunFor(100 * sim::kMillisecond);
  const auto before = Statistics(engine);

  // Three requests' worth of empty packets cover at least two whole requests.
  unit.unit().ShortenNextInPackets(kIsoInEndpoint, 3 * 24, 0);
  machine.RunFor(40 * sim::kMillisecond);
  const auto after = Statistics(engine);
  EXPECT_EQ(engine.StreamBroken, 1) << "data after the gap";

  int emptyRequests = 0;
  for (const auto& cycle : recorder.cycles()) {
    if (cycle.calls != 24 || cycle.silentCalls != 24) continue;
    ++emptyRequests;
    // 47952 / 8000 frames per packet: 5, plus 1 on nearly every packet.
    for (ULONG frames : cycle.perCall) EXPECT_TRUE(frames == 5 || frames == 6) << frames;
    EXPECT_GE(cycle.frames, 24u * 5 + 23);
    EXPECT_LE(cycle.frames, 24u * 6);
  }
  EXPECT_GE(emptyRequests, 2);
  EXPECT_EQ(after.FilledPackets - before.FilledPackets, 3u * 24);
  EXPECT_EQ(after.MismatchedRequests, 0u) << "every OUT carried its IN request's frames";
  EXPECT_EQ(after.BusFramesOut, after.BusFramesIn);
  DetachClient(engine, client);
}

TEST_F(EngineTest, AFailedInRequestBreaksTheStreamUntilTheWatchdogRestartsIt) {
  TestClient client;
  auto [unit, engine] = StreamTo(client);
  unit.unit().FailNextTransfers(kIsoInEndpoint, 1);
  machine.RunFor(40 * sim::kMillisecond);
  EXPECT_EQ(engine.StreamBroken, 1);
  EXPECT_EQ(Statistics(engine).Restarts, 0u);

  // 100 ticks of 0.8 ms and more after the break.
  machine.RunFor(200 * sim::kMillisecond);
  const auto statistics = Statistics(engine);
  EXPECT_EQ(statistics.Restarts, 1u);
  EXPECT_EQ(engine.StreamBroken, 0);
  EXPECT_EQ(engine.RunMode, 1);
  EXPECT_EQ(StartState(engine), 6);
  const ULONGLONG cycles = statistics.InRequests;
  machine.RunFor(100 * sim::kMillisecond);
  EXPECT_GT(Statistics(engine).InRequests, cycles) << "streaming again";
  DetachClient(engine, client);
}

TEST_F(EngineTest, WithoutClientsABrokenStreamIsNotRestarted) {
  TestClient client;
  auto [unit, engine] = StreamTo(client);
  unit.unit().FailNextTransfers(kIsoInEndpoint, 1);
  machine.RunFor(20 * sim::kMillisecond);
  ASSERT_EQ(engine.StreamBroken, 1);
  DetachClient(engine, client);
  machine.RunFor(300 * sim::kMillisecond);
  EXPECT_EQ(engine.WatchdogCount, 0);
  EXPECT_EQ(Statistics(engine).Restarts, 0u);
  EXPECT_EQ(engine.RunMode, 0);
  EXPECT_TRUE(InFlight(engine.InStream).empty());
  EXPECT_TRUE(InFlight(engine.OutStream).empty());
}

// The rig's stop checks that the removal left no pool, IRP or thread.
TEST_F(EngineTest, UnplugWhileStreamingStopsCleanly) {
  TestClient client;
  auto [unit, engine] = StreamTo(client);
  unit.Unplug();
  machine.RunFor(100 * sim::kMillisecond);
}

TEST_F(EngineTest, NothingIsAllocatedWhileStreaming) {
  auto& unit = AttachUnit();
  CStreamEngine& engine = EngineOf(unit);
  TestClient client;
  ASSERT_TRUE(AttachClient(engine, client, 44100));
  const uint64_t allocations = machine.pool().allocationCount();
  machine.RunFor(2 * sim::kSecond);
  EXPECT_EQ(machine.pool().allocationCount(), allocations);
  EXPECT_GT(Statistics(engine).InRequests, 600u);
  DetachClient(engine, client);
}

// A unit started while another streams aligns its requests to the
// partner's, whatever millisecond it starts at.
class AlignmentTest : public EngineTest, public testing::WithParamInterface<int> {};

TEST_P(AlignmentTest, ASecondUnitStartsAMultipleOfT1AfterTheFirst) {
  auto& first = AttachUnit();
  auto& second = AttachUnit();
  CStreamEngine& a = EngineOf(first);
  CStreamEngine& b = EngineOf(second);
  TestClient clientA, clientB;
  ASSERT_TRUE(AttachClient(a, clientA, 48000));
  machine.RunFor(100 * sim::kMillisecond + GetParam() * sim::kMillisecond);
  ASSERT_EQ(StartState(a), 6);
  ASSERT_TRUE(AttachClient(b, clientB, 48000));
  machine.RunFor(200 * sim::kMillisecond);
  ASSERT_EQ(StartState(b), 6);

  const ULONG t1 = 3;  // level 5
  const auto* inA = DriverSettings()->InRecord(a.ControlIndex);
  const auto* inB = DriverSettings()->InRecord(b.ControlIndex);
  // Frame numbers wrap at 32 bits: compare signed distances.
  auto distance = [](ULONG a, ULONG b) { return static_cast<LONG>(a - b); };
  EXPECT_EQ(distance(inB->BaseFrame, inA->LastFrame) % LONG{t1}, 0);
  EXPECT_EQ(distance(inB->LastFrame, inA->LastFrame) % LONG{t1}, 0);
  EXPECT_EQ(Statistics(b).BrokenEvents, 0u);
  EXPECT_EQ(second.unit().counters().outUnderruns, 0u);
  DetachClient(b, clientB);
  DetachClient(a, clientA);
}

INSTANTIATE_TEST_SUITE_P(StartOffsets, AlignmentTest, testing::Values(0, 1, 2),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

}  // namespace
}  // namespace enginetest
