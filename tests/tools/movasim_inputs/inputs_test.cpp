// The movasim program, run as a child process: input it refuses before the
// machine starts, the registry file a failed or interrupted run leaves as
// it was, and a capture that tshark reads with the day of the run and only
// the MIDI events that happened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/shell.h"

extern char** environ;

namespace {

using test_support::ReadFileBytes;
using test_support::Shell;
using test_support::WriteFileBytes;

constexpr int kExitInterrupted = 128 + SIGINT;

// A folder of the test's own, removed with what is in it.
class Folder {
 public:
  Folder() {
    std::string pattern = testing::TempDir() + "movasim-inputs-XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Outcome {
  int status = -1;  // the exit status; -1 when the program did not exit
  std::string out;
  std::string err;
};

class Program {
 public:
  Program(const Folder& folder, std::vector<std::string> args)
      : outPath_(folder.File("stdout")), errPath_(folder.File("stderr")) {
    args.insert(args.begin(), MOVASIM_PROGRAM);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  pid_t pid() const { return pid_; }
  Outcome Wait() {
    Outcome outcome;
    int raw = 0;
    if (pid_ > 0 && waitpid(pid_, &raw, 0) == pid_ && WIFEXITED(raw)) outcome.status = WEXITSTATUS(raw);
    pid_ = -1;
    outcome.out = ReadFileBytes(outPath_);
    outcome.err = ReadFileBytes(errPath_);
    return outcome;
  }

 private:
  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
};

Outcome Movasim(const Folder& folder, const std::vector<std::string>& args) {
  return Program(folder, args).Wait();
}

// tshark's fields of every frame that has them, one line per frame.
std::vector<std::string> TsharkFields(const std::string& pcap, const std::string& filter,
                                      const std::string& field) {
  int code = -1;
  const std::string text =
      Shell("tshark -r '" + pcap + "' -Y '" + filter + "' -T fields -e " + field + " 2>/dev/null", &code);
  EXPECT_EQ(code, 0) << "tshark could not read " << pcap;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The pcap file's records end where the file ends.
bool EndsOnARecord(const std::string& bytes) {
  size_t at = 24;
  while (at + 16 <= bytes.size()) {
    uint32_t included;
    std::memcpy(&included, bytes.data() + at + 8, sizeof included);
    at += 16 + included;
  }
  return bytes.size() >= 24 && at == bytes.size();
}

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A registry file as a person writes it (UTF-8): any save by the program
// would rewrite it as UTF-16.
const std::string kSettings =
    "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Movakern\\Parameters\\Common]\n"
    "\"BufSize2\"=dword:00000007\n";

TEST(MovasimRegistry, ARunThatFailsLeavesTheFileAsItWas) {
  Folder folder;
  const std::string settings = folder.File("settings.reg");
  const std::string lateScript = folder.File("late.txt");
  WriteFileBytes(lateScript, "1e12 09 90 3C 64\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    bool saved;
  } cases[] = {
      {{"midi", "send", "90", "3C", "64", "--unit", "fs"}, 3 /* no MIDI device at full speed */, false},
      {{"midi", "send"}, 2 /* nothing to send */, false},
      {{"midi", "send", "90", "--script", lateScript}, 2, false},
      {{"status", "--unit", "xs"}, 2, false},
      {{"status"}, 0, true},  // the file is saved when all went well
  };
  for (const Case& c : cases) {
    WriteFileBytes(settings, kSettings);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--registry", settings});
    Outcome run = Movasim(folder, args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args.back() << ": " << run.err;
    EXPECT_EQ(ReadFileBytes(settings) != kSettings, c.saved) << c.args[0] << " " << c.args.back();
  }
}

// Nothing is printed for a run whose results could not be kept.
TEST(MovasimOutputs, UnwritableOutputsAreRefusedBeforeTheRun) {
  Folder folder;
  struct Case {
    std::string option;
    std::string path;
    int reason;
  } cases[] = {
      {"--registry", folder.File("no-such-folder/settings.reg"), ENOENT},
      {"--registry", folder.path(), EISDIR},
      {"--pcap", folder.path(), EISDIR},
      {"--pcap", folder.File("no-such-folder/usb.pcap"), ENOENT},
  };
  for (const Case& c : cases) {
    Outcome run = Movasim(folder, {"status", c.option, c.path});
    EXPECT_EQ(run.status, 1) << c.option << " " << c.path;
    EXPECT_EQ(run.out, "") << c.option << " " << c.path;
    EXPECT_NE(run.err.find(c.path), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(std::strerror(c.reason)), std::string::npos) << run.err;
  }
}

TEST(MovasimMidiScript, TimesOutOfRangeAreRefusedBeforeTheRun) {
  Folder folder;
  for (const char* time : {"1e12", "1e300", "1e400"}) {
    const std::string script = folder.File("script.txt");
    WriteFileBytes(script, std::string("0 09 90 3C 64\n") + time + " 08 80 3C 00\n");
    Outcome run = Movasim(folder, {"midi", "send", "90", "--script", script});
    EXPECT_EQ(run.status, 2) << time;
    EXPECT_EQ(run.out, "") << time;
    EXPECT_NE(run.err.find("line 2"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("out of range"), std::string::npos) << run.err;
  }
}

// What a person sees of `midi send` in Wireshark: today's date, the note
// going out and its echo coming back, and no other events.
TEST(MovasimCapture, MidiSendShowsTheDateAndOnlyTheEventsThatHappened) {
  Folder folder;
  const std::string pcap = folder.File("midi.pcap");
  const double before = Now();
  Outcome run = Movasim(folder, {"midi", "send", "90", "3C", "64", "--pcap", pcap});
  const double after = Now();
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<std::string> times = TsharkFields(pcap, "frame", "frame.time_epoch");
  ASSERT_FALSE(times.empty());
  EXPECT_GE(std::stod(times.front()), before - 1);
  EXPECT_LE(std::stod(times.front()), after + 1);

  std::vector<std::string> events = TsharkFields(pcap, "usbaudio.midi.event", "usbaudio.midi.event");
  EXPECT_EQ(events, (std::vector<std::string>{"903c64", "903c64"})) << "sent, then echoed";
  EXPECT_TRUE(TsharkFields(pcap, "usbaudio.midi.padding", "frame.number").empty());
}

// Ctrl-C in the middle of a run: the capture ends on a whole record and
// reads, the registry file is not touched.
TEST(MovasimInterrupt, CtrlCLeavesAWholeCaptureAndTheRegistryAsItWas) {
  Folder folder;
  const std::string pcap = folder.File("stream.pcap");
  const std::string settings = folder.File("settings.reg");
  WriteFileBytes(settings, kSettings);
  Program program(folder, {"stream", "--seconds", "86400", "--pcap", pcap, "--registry", settings});
  ASSERT_GT(program.pid(), 0);
  // Until the streaming has written a good part of a megabyte.
  for (int i = 0; i < 600; ++i) {
    std::error_code notYet;
    const auto size = std::filesystem::file_size(pcap, notYet);
    if (!notYet && size > 512 * 1024) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(std::filesystem::file_size(pcap), 512u * 1024) << "the stream did not get going";
  kill(program.pid(), SIGINT);
  Outcome run = program.Wait();
  EXPECT_EQ(run.status, kExitInterrupted) << run.err;
  EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;

  EXPECT_TRUE(EndsOnARecord(ReadFileBytes(pcap)));
  int code = -1;
  const std::string text = Shell("tshark -r '" + pcap + "' -q 2>&1", &code);
  EXPECT_EQ(code, 0) << text;
  EXPECT_EQ(text.find("cut short"), std::string::npos) << text;
  EXPECT_EQ(ReadFileBytes(settings), kSettings);
}

}  // namespace
