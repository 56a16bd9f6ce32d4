// `movasim midi send` and `midi receive`: their hex, file and script
// input, the unit they choose, and what the program prints for bytes echoed
// by the unit or packets the unit plays.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/tools/movasim/run_movasim.h"
#include "tools/movasim/exit_status.h"
#include "tools/movasim/midi_messages.h"
#include "tools/movasim/midi_send.h"

namespace {

using movasim::testing::RunMovasim;

// A file of the test's own that is gone when it ends.
class TempFile {
 public:
  // The process id in the name keeps parallel test processes from sharing a file. The bytes are
  // written in binary mode, so values such as 0xF0 reach the file unchanged.
  TempFile(const std::string& name, const std::string& bytes)
      : path_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))) {
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // Removes the file when the object goes out of scope, including after a failed ASSERT.
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

TEST(MidiHexBytes, OneByteInHexPerText) {
  std::string error;
  // Each text gives one byte of one or two hex digits, with an optional 0x or 0X prefix in any
  // case. For example, "0" and "00" both give 0x00.
  auto bytes = movasim::ParseHexBytes({"90", "3c", "0x7F", "0XfF", "0", "00"}, &error);
  ASSERT_TRUE(bytes) << error;
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0x90, 0x3C, 0x7F, 0xFF, 0x00, 0x00}));

  // Rejected texts: empty, three digits, a non-hex digit, a bare prefix, a sign, an inner space,
  // and a value above FF. Each follows a good "90", so the error must quote the bad text, not the
  // first one.
  for (const char* bad : {"", "100", "G0", "0x", "-1", "9 0", "0x100"}) {
    EXPECT_FALSE(movasim::ParseHexBytes({"90", bad}, &error)) << bad;
    EXPECT_NE(error.find(std::string("\"") + bad + "\""), std::string::npos) << error;
  }
}

TEST(MidiScript, LinesGiveTimedPackets) {
  // Blank lines and # comments are skipped, leading spaces and tabs are allowed, and each line
  // holds a time in milliseconds followed by four hex bytes.
  std::istringstream text(
      "# a note and its end\n"
      "\n"
      "0 09 90 3C 64\n"
      "  12.5\t08 80 3C 00   # released\n"
      "1000 0F F8 00 00\n");
  std::string error;
  auto script = movasim::ParseMidiScript(text, &error);
  ASSERT_TRUE(script) << error;
  ASSERT_EQ(script->size(), 3u);
  // Milliseconds become microseconds: 12.5 gives 12'500 and 1000 gives 1'000'000.
  EXPECT_EQ((*script)[0].atMicroseconds, 0u);
  EXPECT_EQ((*script)[1].atMicroseconds, 12'500u);
  EXPECT_EQ((*script)[2].atMicroseconds, 1'000'000u);
  // The packet keeps the line's four bytes in order, from the 08 code byte to the last data byte.
  EXPECT_EQ((*script)[1].packet, (sim::unit::MidiPacket{0x08, 0x80, 0x3C, 0x00}));
}

TEST(MidiScript, BadLinesAreNamed) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"0 09 90 3C 64\nsoon 09 90 3C 64\n", "line 2: \"soon\""},
      {"-1 09 90 3C 64\n", "line 1: \"-1\""},
      {"5ms 09 90 3C 64\n", "line 1: \"5ms\""},
      {"0 09 90 3C\n", "line 1: a packet is four bytes, found 3"},
      {"\n\n0 09 90 3C 64 00\n", "line 3: a packet is four bytes, found 5"},
      {"0 09 90 3C 164\n", "line 1: \"164\""},
      // Later than a run should wait, or past what a double holds.
      {"0 09 90 3C 64\n1e12 08 80 3C 00\n", "line 2: \"1e12\" is out of range"},
      {"1e400 09 90 3C 64\n", "line 1: \"1e400\" is out of range"},
  };
  for (const Case& c : cases) {
    std::istringstream text(c.text);
    std::string error;
    EXPECT_FALSE(movasim::ParseMidiScript(text, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// "sent" is the input, "wire" the four-byte packets, and "received" the unit's echo. With running
// status, 3C 00 still goes out as 09 90 3C 00, and the echo shows the full 90 3C 00. The six-byte
// system exclusive message travels as a start packet (04) and an end packet with three bytes (07).
TEST(MidiSend, JsonShowsThePacketsOnTheWireAndTheEcho) {
  struct Case {
    std::vector<std::string> bytes;
    const char* json;
  } cases[] = {
      {{"90", "3C", "64", "3C", "00"},
       R"({"unit": 0, "sent": "90 3C 64 3C 00", "wire": ["09 90 3C 64", "09 90 3C 00"],
           "received": "90 3C 64 90 3C 00"})"},
      {{"F0", "7E", "7F", "09", "01", "F7"},
       R"({"unit": 0, "sent": "F0 7E 7F 09 01 F7", "wire": ["04 F0 7E 7F", "07 09 01 F7"],
           "received": "F0 7E 7F 09 01 F7"})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"midi", "send"};
    args.insert(args.end(), c.bytes.begin(), c.bytes.end());
    args.push_back("--json");
    auto run = RunMovasim(args);
    ASSERT_EQ(run.status, movasim::kExitOk) << run.err;
    // Both sides are parsed before comparing, so spacing and key order do not matter.
    EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json::parse(c.json)) << run.out;
  }
}

TEST(MidiSend, TextNamesEachPart) {
  auto run = RunMovasim({"midi", "send", "C0", "05", "--unit", "hs"});
  ASSERT_EQ(run.status, movasim::kExitOk) << run.err;
  // Labels are padded to one column. A two-byte program change travels as 0C C0 05 with a 00 pad
  // byte.
  EXPECT_EQ(run.out, "unit:     0\nsent:     C0 05\nwire:     0C C0 05 00\nreceived: C0 05\n");
}

// Every unit registers its MIDI device under the same name; the one used
// is the chosen unit's own, and that unit is the one watched.
TEST(MidiSend, UsesTheMidiDeviceOfTheUnitItWatches) {
  struct Case {
    std::vector<std::string> args;
    unsigned unit;
  } cases[] = {
      {{"--unit", "fs", "--unit", "hs"}, 1},
      {{"--unit", "hs:no-config", "--unit", "hs"}, 1},
      {{"--unit", "hs", "--unit", "hs", "--unit-index", "1"}, 1},
      {{"--unit", "hs", "--unit", "fs", "--unit", "hs", "--unit-index", "2"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"midi", "send", "90", "3C", "64", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = RunMovasim(args);
    ASSERT_EQ(run.status, movasim::kExitOk) << run.err;
    nlohmann::json expected = nlohmann::json::parse(
        R"({"sent": "90 3C 64", "wire": ["09 90 3C 64"], "received": "90 3C 64"})");
    expected["unit"] = c.unit;
    EXPECT_EQ(nlohmann::json::parse(run.out), expected) << run.out;
  }
}

TEST(MidiSend, FileSendsItsBytesWhole) {
  // A system exclusive dump longer than a command line takes as hex.
  std::string dump(1, char(0xF0));
  // i % 0x80 keeps every data byte in 00..7F, so no status byte falls inside the message.
  for (int i = 0; i < 60'000; ++i) dump += char(i % 0x80);
  dump += char(0xF7);
  TempFile file("midi_dump.syx", dump);
  auto run = RunMovasim({"midi", "send", "--file", file.path(), "--json"});
  ASSERT_EQ(run.status, movasim::kExitOk) << run.err;
  const nlohmann::json json = nlohmann::json::parse(run.out);
  const std::vector<uint8_t> bytes(dump.begin(), dump.end());
  const std::string hex = movasim::HexString(bytes.data(), bytes.size());
  EXPECT_EQ(json["sent"], hex);
  EXPECT_EQ(json["received"], hex);
  // 60'002 bytes at three a packet round up: (60'002 + 2) / 3 = 20'001 packets.
  EXPECT_EQ(json["wire"].size(), (dump.size() + 2) / 3) << "three bytes a packet";
}

TEST(MidiSend, ScriptPlaysPacketsFromTheUnitInsteadOfTheEcho) {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("midi_script_" + std::to_string(getpid()) + ".txt");
  {
    std::ofstream file(path);
    file << "0 09 90 3C 64\n"
            "2 19 90 3C 64  # another cable\n"
            "4.5 08 80 3C 00\n";
  }
  // With a script, "received" holds what the unit plays from it instead of the echo. The packet on
  // the other cable (19) is left out, leaving 90 3C 64 and 80 3C 00.
  auto run = RunMovasim({"midi", "send", "B0", "07", "7F", "--script", path.string(), "--json"});
  // The file is removed before the assertions, so a failure does not leave it behind.
  std::filesystem::remove(path);
  ASSERT_EQ(run.status, movasim::kExitOk) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out),
            nlohmann::json::parse(R"({"unit": 0, "sent": "B0 07 7F", "wire": ["0B B0 07 7F"],
                                      "received": "90 3C 64 80 3C 00"})"));
}

TEST(MidiSend, RefusesWhatItCannotSend) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Each case must fail with its status, have the message somewhere in stderr, and print nothing
    // on stdout.
    const char* message;
  } cases[] = {
      {{"midi", "send", "9G"}, movasim::kExitUsage, "\"9G\""},
      {{"midi", "send"}, movasim::kExitUsage, "nothing to send"},
      {{"midi", "send", "90", "--script", "/nonexistent/script"}, movasim::kExitUsage,
       "/nonexistent/script"},
      {{"midi", "send", "--file", "/nonexistent/dump.syx"}, movasim::kExitUsage, "/nonexistent/dump.syx"},
      {{"midi", "send", "90", "3C", "64", "--file", "/dev/null"}, movasim::kExitUsage, "excludes"},
      // What the driver would hold back or drop without a word.
      {{"midi", "send", "90", "3C"}, movasim::kExitUsage,
       "movasim: midi send: the message 90 3C is incomplete: 1 more data byte expected; nothing was sent\n"},
      {{"midi", "send", "80"}, movasim::kExitUsage, "the message 80 is incomplete: 2 more data bytes expected"},
      {{"midi", "send", "90", "3C", "64", "3C"}, movasim::kExitUsage, "the message 3C is incomplete"},
      {{"midi", "send", "90", "3C", "80", "3C", "00"}, movasim::kExitUsage, "the message 90 3C is incomplete"},
      {{"midi", "send", "3C", "64"}, movasim::kExitUsage, "3C follows no status byte"},
      {{"midi", "send", "F0", "7E", "7F"}, movasim::kExitUsage, "the system exclusive message F0 7E 7F has no F7"},
      {{"midi", "send", "F7"}, movasim::kExitUsage, "F7 ends no system exclusive message"},
      {{"midi", "send", "F4"}, movasim::kExitUsage, "F4 is an undefined status byte"},
      // Units without a MIDI device say why.
      {{"midi", "send", "90", "3C", "64", "--unit", "fs"}, movasim::kExitDeviceMissing,
       "movasim: midi send: no unit has a MIDI device; unit 0: full speed"},
      {{"midi", "send", "90", "3C", "64", "--unit", "fs", "--unit", "hs", "--unit-index", "0"},
       movasim::kExitDeviceMissing, "movasim: midi send: unit 0 has no MIDI device: full speed"},
      {{"midi", "send", "90", "3C", "64", "--unit", "hs:no-config", "--unit-index", "0"},
       movasim::kExitDeviceMissing, "unit 0 has no MIDI device: the unit refused its configuration"},
      {{"midi", "send", "90", "3C", "64", "--unit", "hs", "--unit", "hs", "--unit", "hs", "--unit", "hs",
        "--unit", "hs", "--unit-index", "4"},
       movasim::kExitDeviceMissing, "unit 4 has no MIDI device: over the driver's limit of four units"},
      {{"midi", "send", "90", "3C", "64", "--unit-index", "1"}, movasim::kExitDeviceMissing,
       "there is no unit 1 (units count from 0; 1 attached)"},
      {{"midi", "receive", "--seconds", "0.01", "--unit", "fs"}, movasim::kExitDeviceMissing,
       "movasim: midi receive: no unit has a MIDI device"},
  };
  for (const Case& c : cases) {
    // Incomplete cases: 90 3C needs one more data byte and 80 needs two. In 90 3C 64 3C, running
    // status leaves 3C unfinished, and in 90 3C 80 the new status byte cuts off 90 3C.
    auto run = RunMovasim(c.args);
    EXPECT_EQ(run.status, c.status) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.message;
  }
}

// Running-status repeats come out without their status byte. Real-time bytes (F8, FE) come out at
// once as their own message, even inside another message or a system exclusive one, which then
// excludes them. System common messages come out by their own lengths: F2 with two data bytes, F6
// with none, F3 with one.
TEST(MidiMessages, ReaderCutsTheStreamWhereTheDriverDoes) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* why;
    Bytes stream;
    std::vector<Bytes> messages;
  } cases[] = {
      {"running status", {0x90, 0x3C, 0x64, 0x3E, 0x64}, {{0x90, 0x3C, 0x64}, {0x3E, 0x64}}},
      {"one data byte", {0xC0, 0x05, 0x06, 0xD0, 0x10}, {{0xC0, 0x05}, {0x06}, {0xD0, 0x10}}},
      {"real-time inside a message", {0x90, 0xF8, 0x3C, 0x64}, {{0xF8}, {0x90, 0x3C, 0x64}}},
      {"system exclusive", {0xF0, 0x7E, 0xFE, 0x01, 0xF7}, {{0xFE}, {0xF0, 0x7E, 0x01, 0xF7}}},
      {"system common ends running status", {0xF2, 0x01, 0x02, 0xF6, 0xF3, 0x01},
       {{0xF2, 0x01, 0x02}, {0xF6}, {0xF3, 0x01}}},
  };
  for (const Case& c : cases) {
    movasim::MidiMessageReader reader;
    std::vector<Bytes> messages;
    for (uint8_t byte : c.stream)
      if (auto message = reader.Take(byte)) messages.push_back(*message);
    EXPECT_EQ(messages, c.messages) << c.why;
    // After each stream, no problem is reported and nothing is left pending.
    EXPECT_EQ(reader.problem(), "") << c.why;
    EXPECT_EQ(reader.Unfinished(), "") << c.why;
  }
}

// The two packets at 20 ms carry one system exclusive message, so four packets give three
// messages.
TEST(MidiReceive, DumpsWhatTheUnitPlaysWithTimes) {
  TempFile script("midi_receive_script.txt",
                  "0 09 90 3C 64\n"
                  "12.5 08 80 3C 00\n"
                  "20 04 F0 7E 7F\n"
                  "20 07 09 01 F7\n");
  auto run = RunMovasim({"midi", "receive", "--seconds", "0.05", "--script", script.path(), "--json"});
  ASSERT_EQ(run.status, movasim::kExitOk) << run.err;
  const nlohmann::json json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["unit"], 0);
  const auto& messages = json["messages"];
  ASSERT_EQ(messages.size(), 3u) << json;
  const struct {
    double scriptedMs;
    const char* bytes;
  } expected[] = {{0, "90 3C 64"}, {12.5, "80 3C 00"}, {20, "F0 7E 7F 09 01 F7"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i]["bytes"], expected[i].bytes);
    // Read at the first poll after the packet came in over the bulk pipe.
    const double ms = messages[i]["time_ms"].get<double>();
    // Each time must be later than the scripted time and at most 5 ms after it, because messages
    // are read at the first poll after the packet arrives.
    EXPECT_GT(ms, expected[i].scriptedMs) << messages[i];
    EXPECT_LE(ms, expected[i].scriptedMs + 5) << messages[i];
  }

  auto text = RunMovasim({"midi", "receive", "--seconds", "0.05", "--script", script.path()});
  ASSERT_EQ(text.status, movasim::kExitOk) << text.err;
  // A line a message: its time in seconds, then its bytes. The time is that
  // of its own run's poll, so it is checked against the script, not the JSON run.
  double seconds = 0;
  char bytes[32] = {};
  // Reads the first line only: a time in seconds, two spaces, then up to 31 characters of hex
  // digits and spaces. The scanset stops at the newline.
  ASSERT_EQ(std::sscanf(text.out.c_str(), "%lf  %31[0-9A-F ]", &seconds, bytes), 2) << text.out;
  EXPECT_STREQ(bytes, "90 3C 64") << text.out;
  EXPECT_GT(seconds, 0.0) << text.out;
  // The first message is scripted at 0 ms, so its poll time must fall in (0, 0.005] seconds.
  EXPECT_LE(seconds, 0.005) << text.out;
}

}  // namespace
