// What `movasim stream` reports: a unit whose crystal is off streams with
// no fault and the client frames the rate ratio gives; two units start on
// request boundaries of each other; a rig without a high-speed unit has
// nothing to stream.
#include <gtest/gtest.h>

#include "tools/movasim/stream.h"

namespace {

struct StreamRun {
  explicit StreamRun(std::vector<std::string> units) {
    sim::rig::RigOptions options;
    for (const auto& text : units) options.units.push_back(*sim::rig::ParseUnitSetup(text, nullptr));
    rig = std::make_unique<sim::rig::Rig>(options);
  }
  int Run(const movasim::StreamOptions& options) {
    std::string error;
    EXPECT_TRUE(rig->Start(&error)) << error;
    const int status = movasim::RunStream(*rig, options, &report, &message);
    EXPECT_TRUE(rig->Stop(&error)) << error;
    return status;
  }
  std::unique_ptr<sim::rig::Rig> rig;
  movasim::StreamReport report;
  std::string message;
};

TEST(Stream, AFastCrystalStreamsWithoutFaultsAtTheRateRatio) {
  StreamRun run({"hs:ppm=200"});
  movasim::StreamOptions options;
  options.seconds = 3;
  options.rate = 44100;
  ASSERT_EQ(run.Run(options), 0) << run.message;
  ASSERT_EQ(run.report.units.size(), 1u);
  const auto& unit = run.report.units[0];
  EXPECT_EQ(unit.mismatchedRequests, 0u);
  EXPECT_EQ(unit.underruns, 0u);
  EXPECT_EQ(unit.malformedPackets, 0u);
  EXPECT_EQ(unit.watchdogRestarts, 0u);
  EXPECT_NEAR(double(unit.clientFramesCaptured), unit.expectedCaptured, 1.0);
  EXPECT_NEAR(double(unit.clientFramesRendered), unit.expectedRendered, 1.0);
  // The patch bay's 1 kHz sine at half scale.
  EXPECT_NEAR(unit.toneLevelDbfs, -6.02, 0.1);
  EXPECT_NEAR(unit.toneFrequencyHz, 1000.0, 0.1);
  EXPECT_EQ(unit.minRequestFrames, 144u);  // 3 ms at 48 kHz, 5-7 frames per packet
  EXPECT_LE(unit.maxRequestFrames, 145u);

  const auto json = movasim::StreamReportJson(run.report);
  EXPECT_EQ(json["units"][0]["mismatched_requests"], 0);
  EXPECT_FALSE(json.contains("alignment")) << "one unit";
}

TEST(Stream, TwoUnitsStartAMultipleOfTheRequestLengthApart) {
  StreamRun run({"hs", "hs:ppm=-100"});
  movasim::StreamOptions options;
  options.seconds = 1;
  ASSERT_EQ(run.Run(options), 0) << run.message;
  ASSERT_EQ(run.report.units.size(), 2u);
  const auto json = movasim::StreamReportJson(run.report);
  EXPECT_EQ(json["alignment"]["multiple_of_request_ms"], true) << json["alignment"];
  for (const auto& unit : run.report.units) EXPECT_EQ(unit.underruns, 0u);
}

TEST(Stream, NoHighSpeedUnitNothingToStream) {
  StreamRun run({"fs"});
  EXPECT_EQ(run.Run({}), movasim::kExitDeviceMissing);
  EXPECT_EQ(run.message, "no high-speed unit to stream on");
}

}  // namespace
