// The ASIO driver's latency arithmetic: worked rows, and agreement with the
// kernel driver's ring leads over every level, the usual rates and buffer
// sizes around the request length.
#include "asio/latency_computation.h"

#include <gtest/gtest.h>

#include "driver/engine/latency.h"

namespace {

// One worked case: frames, rate and level go in, lead and offset are the expected results, and why
// carries the arithmetic, printed beside any failing check.
struct Row {
  ULONG frames, rate, level, lead, offset;
  const char* why;
};

TEST(AsioLatencyComputation, WorkedRows) {
  const Row rows[] = {
      {256, 48000, 5, 228, 179, "c = 144: x = (256/143 - 1) x 145 + 1 + 113 = 228; q = 2 x 145 - 256 + 1 + 144"},
  };
  for (const Row& row : rows) {
    AsioLatencyParts parts = {};
    ASSERT_TRUE(ComputeAsioLatency(row.frames, row.rate, row.level, &parts)) << row.why;
    EXPECT_EQ(parts.lead, row.lead) << row.why;
    EXPECT_EQ(parts.offset, row.offset) << row.why;
  }
}

TEST(AsioLatencyComputation, NothingIsComputedForAZeroSizeOrRate) {
  // Both parts start at 7 so the last two checks can show that a refused call writes nothing into
  // the output.
  AsioLatencyParts parts = {7, 7};
  EXPECT_FALSE(ComputeAsioLatency(0, 48000, 5, &parts));
  EXPECT_FALSE(ComputeAsioLatency(256, 0, 5, &parts));
  EXPECT_EQ(parts.lead, 7u);
  EXPECT_EQ(parts.offset, 7u);
}

TEST(AsioLatencyComputation, AgreesWithTheKernelDriversRingLeads) {
  for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 192000u}) {
    for (ULONG level = 0; level < 10; ++level) {
      // Sizes run from 16 to 4096 in steps of 16, which is 256 sizes per rate and level, so 5
      // rates x 10 levels give 12800 comparisons.
      for (ULONG frames = 16; frames <= 4096; frames += 16) {
        AsioLatencyParts parts = {};
        ULONG lead = 0, offset = 0;
        ASSERT_TRUE(ComputeAsioLatency(frames, rate, level, &parts));
        ASSERT_TRUE(AsioRingOffsets(frames, rate, level, &lead, &offset));
        // ASSERT rather than EXPECT, so the first disagreement ends the sweep instead of being
        // repeated across thousands of neighbouring sizes.
        ASSERT_EQ(parts.lead, lead) << frames << " frames, " << rate << " Hz, level " << level;
        ASSERT_EQ(parts.offset, offset) << frames << " frames, " << rate << " Hz, level " << level;
      }
    }
  }
}

}  // namespace
