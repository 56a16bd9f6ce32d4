#include "driver/engine/latency.h"

#include <gtest/gtest.h>

#include "driver/core/driver_state.h"

namespace {

class DefaultTable : public testing::Test {
 protected:
  DEVICE_LATENCY_ROW table[kDeviceLatencyRows];
  void SetUp() override { std::copy(g_DefaultLatencyTable, g_DefaultLatencyTable + 10, table); }
};

TEST_F(DefaultTable, DeviceLatencySplitsBetweenTheDirections) {
  EXPECT_EQ(InputDeviceLatency(table, 48000), 49u);               // ceil(97 / 2)
  EXPECT_EQ(OutputLatency(table, 48000, 0) - (96000 + 500) / 1000, 48u);  // floor(97 / 2)
  EXPECT_EQ(OutputLatency(table, 44100, 5), 576u);  // 44.1 × 3 ms × 4 requests = 529, + floor(94 / 2)
  EXPECT_EQ(InputDeviceLatency(table, 12345), 0u);
  EXPECT_EQ(OutputLatency(table, 12345, 0), (12345u * 2 + 500) / 1000);
}

TEST_F(DefaultTable, LoadedOffsetChangesTheInputShare) {
  table[2].Frames = 100;  // "As48" = 100
  EXPECT_EQ(InputDeviceLatency(table, 48000), 50u);
}

TEST_F(DefaultTable, LookupStopsAtTheZeroRow) {
  table[1].Rate = 0;
  EXPECT_EQ(DeviceLatencyFrames(table, 32000), 90u);
  EXPECT_EQ(DeviceLatencyFrames(table, 48000), 0u);
}

TEST_F(DefaultTable, AsioLatenciesAtEqualRates) {
  ULONG in = 0, out = 0;
  AsioLatencies(table, 48000, 48000, 48000, 0, &in, &out);
  EXPECT_EQ(out, 147u);  // 3 + 48 + 96
  EXPECT_EQ(in, 52u);    // (49 + 3) * 480 / 480
}

TEST_F(DefaultTable, AsioLatenciesRoundTheInputUp) {
  // 44100 clients: D = 17 both ways; r = 441, q = 480.
  ULONG in = 0, out = 0;
  AsioLatencies(table, 44100, 48000, 44100, 5, &in, &out);
  EXPECT_EQ(in, 61u);  // x = 66 * 441 / 480 = 60, y = 73, +1 for the remainder
  EXPECT_EQ(out, 17u + 44100u * 48 / 48000 + (4 * 3 * 44100 + 500) / 1000);
}

TEST(BufferLevelTables, ValuesAndClampAboveNine) {
  // Milliseconds per request and requests in flight, by buffer level.
  const ULONG t1[] = {1, 1, 1, 1, 2, 3, 3, 4, 5, 10};
  const ULONG t2[] = {2, 3, 3, 4, 4, 4, 4, 4, 5, 7};
  for (ULONG level = 0; level < 10; ++level) {
    EXPECT_EQ(RequestMilliseconds(level), t1[level]);
    EXPECT_EQ(RequestsInFlight(level), t2[level]);
  }
  EXPECT_EQ(RequestMilliseconds(12), 10u);
  EXPECT_EQ(RequestsInFlight(0xFFFFFFFF), 7u);
}

struct RingCase {
  ULONG buffer, rate, level, lead, offset;
};

// Expected values worked through by hand from the rule, with c = rate × the
// level's request milliseconds / 1000 frames per request, e = c + 1,
// g = c − 1 and x3 = rate × 11 / 44100 at the levels with the extra
// allowance (1 to 4), else 0.
const RingCase kRingCases[] = {
    // Buffer shorter than a request: lead a·⌊(a + c)/a⌋ − c + 1, offset
    // 2c + x3 − a·⌊e/a⌋ + 2.
    {32, 48000, 5, 17 /* c 144: 32·5 − 144 + 1 */, 162 /* 288 − 32·4 + 2 */},
    {100, 44100, 5, 69 /* c 132: 100·2 − 132 + 1 */, 166 /* 264 − 100 + 2 */},
    {87, 44100, 4, 87 /* c 88: 87·2 − 88 + 1 */, 102 /* 176 + 11 − 87 + 2 */},
    // Buffer longer than a request: lead h = ⌊frac(a/g)·e⌋ + a − c + 2,
    // folded to a − l with l = h − a + 1 once h reaches a; offset
    // e·⌊(a + c − 2)/g⌋ + x3 + c + l − a + 1.
    {64, 48000, 0, 35, 83 /* c 48: 49·2 + 48 − 64 + 1 */},
    {256, 48000, 5, 228, 179 /* c 144: 145·2 + 144 − 256 + 1 */},
    {512, 44100, 9, 145, 814 /* c 441: 442·2 + 441 − 512 + 1 */},
    {1024, 192000, 2, 903, 374 /* c 192: 193·6 + 47 + 192 − 1024 + 1 */},
    {200, 48000, 4, 116, 199 /* c 96: 97·3 + 11 + 96 − 200 + 1 */},
    {285, 48000, 5, 283 /* h 286, l 2: 285 − 2 */, 152 /* c 144: 145·2 + 144 + 2 − 285 + 1 */},
    // Buffer of exactly one request (a = c): lead a + 1 folds to a − 2,
    // offset 2a + 5 + x3.
    {144, 48000, 5, 142, 293 /* 288 + 5 */},
    {48, 48000, 0, 46, 101 /* 96 + 5 */},
    {48, 48000, 1, 46, 112 /* 96 + 5 + 11 */},
    {44, 44100, 1, 42, 104 /* 88 + 5 + 11 */},
    {96, 96000, 0, 94, 197 /* 192 + 5 */},
    {96, 48000, 4, 94, 208 /* 192 + 5 + 11 */},
};

class AsioRingOffsetsTable : public testing::TestWithParam<RingCase> {};

TEST_P(AsioRingOffsetsTable, LeadAndOffset) {
  const RingCase& c = GetParam();
  ULONG lead = 0, offset = 0;
  ASSERT_TRUE(AsioRingOffsets(c.buffer, c.rate, c.level, &lead, &offset));
  EXPECT_EQ(lead, c.lead);
  EXPECT_EQ(offset, c.offset);
}

INSTANTIATE_TEST_SUITE_P(Branches, AsioRingOffsetsTable, testing::ValuesIn(kRingCases));

TEST(AsioRingOffsets, ZeroBufferOrRateFailsAndLeavesTheOutputs) {
  ULONG lead = 7, offset = 8;
  EXPECT_FALSE(AsioRingOffsets(0, 48000, 5, &lead, &offset));
  EXPECT_FALSE(AsioRingOffsets(256, 0, 5, &lead, &offset));
  // One frame per request would divide by zero further on.
  EXPECT_FALSE(AsioRingOffsets(256, 1500, 0, &lead, &offset));
  EXPECT_EQ(lead, 7u);
  EXPECT_EQ(offset, 8u);
}

}  // namespace
