// What `movasim settings --screenshot` shows: the settings dialog with the
// live unit's level and ASIO buffer text, in the language asked for, or the
// no-device dialog; the picture is written without a screen of our own.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/sim/window_face.h"
#include "tools/movasim/settings_session.h"

namespace {

// Builds a rig with the one unit the setup text names and a screenshot path under SCREENSHOT_DIR
// that carries the process id, so test processes running side by side write different files.
// PrepareSettingsRig runs before the Rig is constructed, so whatever it puts into the options is
// part of the rig.
struct SettingsRun {
  explicit SettingsRun(const char* unit) {
    sim::rig::RigOptions options;
    // ParseUnitSetup's result is dereferenced unchecked, so every setup text given here must
    // parse.
    options.units.push_back(*sim::rig::ParseUnitSetup(unit, nullptr));
    settings.screenshot = std::string(SCREENSHOT_DIR) + "/settings-" + std::to_string(getpid()) + ".png";
    movasim::PrepareSettingsRig(settings, &options);
    rig = std::make_unique<sim::rig::Rig>(options);
  }
  // Stop is an EXPECT and not an ASSERT, so it runs whatever RunSettings returns; the caller
  // checks the status and reads report and message afterwards.
  int Run() {
    std::string error;
    EXPECT_TRUE(rig->Start(&error)) << error;
    const int status = movasim::RunSettings(*rig, settings, &report, &message);
    EXPECT_TRUE(rig->Stop(&error)) << error;
    return status;
  }
  movasim::SettingsOptions settings;
  std::unique_ptr<sim::rig::Rig> rig;
  movasim::SettingsReport report;
  std::string message;
};

// Drawing needs either a display or the Xvfb binary, executable at that path; without one, every
// test here skips instead of failing.
bool CanDraw() { return sim::ui::WindowFace::DisplayAvailable() || access("/usr/bin/Xvfb", X_OK) == 0; }

TEST(SettingsCommand, TheScreenshotShowsTheLiveUnitsLevelAndAsioBuffer) {
  if (!CanDraw()) GTEST_SKIP() << "neither a display nor Xvfb";
  SettingsRun run("hs");
  ASSERT_EQ(run.Run(), 0) << run.message;
  EXPECT_TRUE(run.report.settingsDialog);
  EXPECT_EQ(run.report.title, "Tarvik Driver Settings");
  EXPECT_EQ(run.report.level, 5);
  EXPECT_EQ(run.report.asioText, "  256 samples ( 32000 Hz)");  // the lowest rate the unit announces
  EXPECT_EQ(run.report.driverLevel, 5u);
  sim::ui::RgbImage image;
  // Reading the PNG back proves a picture was written; only lower bounds on its size are checked,
  // not its pixels.
  ASSERT_TRUE(sim::ui::ReadPng(run.settings.screenshot, &image));
  EXPECT_GT(image.width, 300);
  EXPECT_GT(image.height, 200);
  unlink(run.settings.screenshot.c_str());
}

TEST(SettingsCommand, GermanTexts) {
  if (!CanDraw()) GTEST_SKIP() << "neither a display nor Xvfb";
  SettingsRun run("hs");
  run.settings.language = "de";
  ASSERT_EQ(run.Run(), 0) << run.message;
  EXPECT_EQ(run.report.title, "Tarvik Treibereinstellungen");
  EXPECT_EQ(run.report.asioText, "  256 Samples ( 32000 Hz)");
  unlink(run.settings.screenshot.c_str());
}

// A unit set up from "fs" gets the no-device dialog, yet RunSettings still returns 0 and the
// window keeps the same title.
TEST(SettingsCommand, WithoutAnAnsweringUnitTheNoDeviceDialogShows) {
  if (!CanDraw()) GTEST_SKIP() << "neither a display nor Xvfb";
  SettingsRun run("fs");
  ASSERT_EQ(run.Run(), 0) << run.message;
  EXPECT_FALSE(run.report.settingsDialog);
  EXPECT_EQ(run.report.title, "Tarvik Driver Settings");
  unlink(run.settings.screenshot.c_str());
}

}  // namespace
