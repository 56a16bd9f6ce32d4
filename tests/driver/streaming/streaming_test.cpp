// The engine streaming on the rig: start-up, implicit feedback, failures.

#include "tests/driver/streaming/engine_fixture.h"

namespace enginetest {
namespace {

TEST_F(EngineTest, FirstClientStartsStreamingAndTheUnitHearsEveryMicroframe) {
  auto& unit = AttachUnit();
  CStreamEngine& engine = EngineOf(unit);
  TestClient client;
  ASSERT_TRUE(AttachClient(engine, client, 48000));
  EXPECT_EQ(engine.RunMode, 1);
  machine.RunFor(sim::kSecond);
  EXPECT_EQ(StartState(engine), 6);
  const auto counters = unit.unit().counters();
  EXPECT_EQ(counters.outUnderruns, 0u);
  EXPECT_EQ(counters.outMalformedPackets, 0u);
  EXPECT_GT(client.capture[0].captured, 47000u);
  EXPECT_GT(client.render[0].rendered, 47000u);
  DetachClient(engine, client);
  EXPECT_EQ(engine.RunMode, 0);
}

}  // namespace
}  // namespace enginetest
