// What `movasim status` reports: a line per attached unit with its devices
// or why it has none, the control devices that open and their answers,
// readable and with one key style.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "tools/movasim/status.h"

namespace {

using movasim::Json;

// True when the JSON array holds exactly the string `name`; whole Json values are compared, so a
// partial name does not count.
bool Lists(const Json& names, const char* name) {
  return std::find(names.begin(), names.end(), Json(name)) != names.end();
}

// Parses each unit setup (the result is dereferenced as given), starts a rig with those units, and
// collects the status while they are attached. The rig is then stopped, and the status is returned
// even if Start or Stop reported an error.
Json StatusOf(const std::vector<const char*>& units) {
  sim::rig::RigOptions options;
  for (const char* unit : units) options.units.push_back(*sim::rig::ParseUnitSetup(unit, nullptr));
  sim::rig::Rig rig(options);
  std::string error;
  EXPECT_TRUE(rig.Start(&error)) << error;
  Json status = movasim::CollectStatus(rig);
  EXPECT_TRUE(rig.Stop(&error)) << error;
  return status;
}

// The full-speed unit has a control device but no link, so only the first
// one answers.
TEST(Status, AHighSpeedAndAFullSpeedUnit) {
  Json status = StatusOf({"hs", "fs"});
  const Json& names = status["namespace"];
  EXPECT_TRUE(Lists(names, "\\Device\\Movakern001")) << names;
  EXPECT_TRUE(Lists(names, "\\DosDevices\\Movakern001")) << names;
  EXPECT_TRUE(Lists(names, "\\Device\\Movakern002")) << names;
  EXPECT_FALSE(Lists(names, "\\DosDevices\\Movakern002")) << names;

  // "devices" lists only the control devices that opened, so a high-speed plus full-speed pair
  // gives one entry.
  ASSERT_EQ(status["devices"].size(), 1u) << status["devices"];
  const Json& first = status["devices"][0];
  EXPECT_EQ(first["path"], "\\\\.\\Movakern001");
  EXPECT_EQ(first["high_speed"], 1);
  EXPECT_EQ(first["outputs"], 4);
  EXPECT_EQ(first["inputs"], 10);
  EXPECT_EQ(first["firmware"], "1.00");
  EXPECT_EQ(first["settings"]["buffer_level"], 5);

  std::string text = movasim::FormatStatusText(status);
  EXPECT_NE(text.find("Control device \\\\.\\Movakern001:"), std::string::npos) << text;
  EXPECT_NE(text.find("buffer level"), std::string::npos) << text;
}

// The rate list every unit shows when its setup gives no rates.
constexpr const char* kAllRates = "rates=32000,44100,48000,88200,96000,176400,192000,352800,384000";

TEST(Status, EveryUnitHasALineWithItsDevicesOrWhyItHasNone) {
  struct Case {
    std::vector<const char*> units;
    std::vector<std::string> lines;
  } cases[] = {
      {{"hs", "fs", "hs:no-config"},
       {"unit 0: high speed, HCD0 address 1, firmware 1.00, " + std::string(kAllRates) +
            " ppm=0, control \\\\.\\Movakern001, MIDI Midi1-1",
        "unit 1: full speed, HCD0 address 2, firmware 1.00, " + std::string(kAllRates) +
            " ppm=0, control \\Device\\Movakern002 (full speed: the control device has no link, no audio or MIDI "
            "device)",
        "unit 2: high speed, HCD0 address 3, firmware 1.00, " + std::string(kAllRates) +
            " ppm=0 (the unit refused its configuration: no control, audio or MIDI device)"}},
      // The unit's own facts; a second controller numbers its bus anew.
      {{"hs:rates=0x7:ppm=-12.5:bcd=0x0102", "hs:controller=1"},
       {"unit 0: high speed, HCD0 address 1, firmware 1.02, rates=32000,44100,48000 ppm=-12.5, control "
        "\\\\.\\Movakern001, MIDI Midi1-1",
        "unit 1: high speed, HCD1 address 1, firmware 1.00, " + std::string(kAllRates) +
            " ppm=0, control \\\\.\\Movakern002, MIDI Midi1-1"}},
  };
  for (const Case& c : cases) {
    const std::string text = movasim::FormatStatusText(StatusOf(c.units));
    std::string expected = "Units:\n";
    for (const std::string& line : c.lines) expected += "  " + line + "\n";
    // Only the "Units:" block at the start of the text is compared, by cutting the text to the
    // expected length. The device and registry sections after it may say anything. As the second
    // case shows, the rates value works as a bit mask in kAllRates order: 0x7 gives
    // 32000,44100,48000.
    EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
  }
}

// Five units against a limit of four: all five are listed, but only four devices exist, and the
// fifth says why it has none.
TEST(Status, AFifthUnitIsOverTheDriversLimit) {
  const Json status = StatusOf({"hs", "hs", "hs", "hs", "hs"});
  ASSERT_EQ(status["units"].size(), 5u);
  EXPECT_EQ(status["devices"].size(), 4u);
  const Json& fifth = status["units"][4];
  EXPECT_EQ(fifth["control_device"], nullptr);
  EXPECT_EQ(fifth["midi_device"], nullptr);
  EXPECT_EQ(fifth["missing"], "over the driver's limit of four units: no control, audio or MIDI device");
  // The fourth unit is the last within the limit and gets Movakern004.
  EXPECT_EQ(status["units"][3]["control_device"], "\\\\.\\Movakern004");
}

// A lone full-speed unit opens no control device, so the text points to the unit lines instead.
TEST(Status, NoDeviceOpensAndTheUnitLinesSayWhy) {
  const std::string text = movasim::FormatStatusText(StatusOf({"fs"}));
  EXPECT_NE(text.find("No control device opens; the unit lines say why.\n"), std::string::npos) << text;
}

// Keys in snake_case everywhere but in the registry, whose value names are
// the driver's; no words of the record's layout in the text.
TEST(Status, OneKeyStyleAndNoInternalWords) {
  const Json status = StatusOf({"hs", "fs", "hs:rates=0x5"});
  // Walks objects and arrays recursively. The function is a std::function so the lambda can call
  // itself; the path `at` names where a bad key was found.
  std::function<void(const Json&, const std::string&)> check = [&](const Json& value, const std::string& at) {
    if (!value.is_object() && !value.is_array()) return;
    for (const auto& [key, item] : value.items()) {
      // For arrays, items() gives index strings as keys, so only object keys are style-checked.
      if (value.is_object()) {
        EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::islower(c) || std::isdigit(c) || c == '_'; }))
            << at << "/" << key;
        // The "registry" key itself is checked, but its contents are not, since they hold the
        // driver's own value names.
        if (key == "registry") continue;
      }
      check(item, at + "/" + key);
    }
  };
  check(status, "");

  const std::string full = movasim::FormatStatusText(status);
  // Keeps the text before the registry section; if "Registry:" is absent, find gives npos and the
  // whole text is kept.
  const std::string text = full.substr(0, full.find("Registry:"));
  for (const char* word : {"settings result", "MinusKHz", "Reserved", "RateTable", "BufSize2"})
    EXPECT_EQ(text.find(word), std::string::npos) << word << " in\n" << text;
}

TEST(Status, LatencyLinesForTheRatesTheUnitAnnounces) {
  // With rates=0x5, bits 0 and 2 are set, so 32000 and 48000 get latency lines and 44100 does not.
  const std::string text = movasim::FormatStatusText(StatusOf({"hs:rates=0x5"}));
  EXPECT_NE(text.find("latency at 32000 Hz"), std::string::npos) << text;
  EXPECT_NE(text.find("latency at 48000 Hz"), std::string::npos) << text;
  EXPECT_EQ(text.find("latency at 44100 Hz"), std::string::npos) << text;
}

}  // namespace
