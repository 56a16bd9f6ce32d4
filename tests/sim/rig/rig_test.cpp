// The rig as tools and end-to-end tests use it: unit setups from the command
// line, units on the controllers they name, the registry file carried from
// one run to the next, and a clean stop. Most cases load a stand-in USB
// function driver under Movakern's service name, so they test the rig and
// not the driver; the last group runs Movakern itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <set>

#include <windows.h>

#include "platform/sim/io_manager.h"
#include "platform/sim/pnp.h"
#include "platform/sim/registry.h"
#include "sim/rig/rig.h"
#include "tests/platform/usb/raw_client.h"
#include "tests/support/files.h"

namespace {

using sim::rig::ParseUnitSetup;
using sim::rig::Rig;
using sim::rig::RigOptions;
using sim::rig::UnitSetup;
using test_support::ReadFileBytes;
using test_support::WriteFileBytes;

// Each row gives a setup text and the fields it must produce. Fields the text does not mention
// keep their defaults: no rate mask, no bcd override, ppm 0, controller 0, and configuration
// accepted. Rates and bcd take hex with "0x" or decimal, so 0x0102 and 258 give the same value.
// Ppm takes a sign and a fraction. The last row chains five modifiers after the speed, each
// separated by a colon.
TEST(UnitSetups, GoodSetupsGiveTheirUnits) {
  struct Case {
    const char* text;
    bool fullSpeed;
    std::optional<uint16_t> rateMask;
    double ppm;
    std::optional<uint16_t> bcd;
    unsigned controller;
    bool refuse;
  } cases[] = {
      {"hs", false, {}, 0.0, {}, 0, false},
      {"fs", true, {}, 0.0, {}, 0, false},
      {"hs:rates=0x1ff", false, 0x1FF, 0.0, {}, 0, false},
      {"hs:rates=4", false, 4, 0.0, {}, 0, false},
      {"hs:rates=0", false, 0, 0.0, {}, 0, false},
      {"hs:ppm=50", false, {}, 50.0, {}, 0, false},
      {"hs:ppm=-12.5", false, {}, -12.5, {}, 0, false},
      {"hs:ppm=+1000", false, {}, 1000.0, {}, 0, false},
      {"hs:bcd=0x0102", false, {}, 0.0, 0x0102, 0, false},
      {"hs:bcd=258", false, {}, 0.0, 258, 0, false},
      {"fs:controller=7", true, {}, 0.0, {}, 7, false},
      {"hs:no-config", false, {}, 0.0, {}, 0, true},
      {"hs:controller=1:rates=0x7:ppm=20:bcd=0x1234:no-config", false, 0x7, 20.0, 0x1234, 1, true},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<UnitSetup> setup = ParseUnitSetup(c.text, &error);
    // ASSERT ends the loop at the first refused text, so the field checks below never dereference
    // an empty optional.
    ASSERT_TRUE(setup) << c.text << ": " << error;
    EXPECT_EQ(setup->fullSpeed, c.fullSpeed) << c.text;
    EXPECT_EQ(setup->rateMask, c.rateMask) << c.text;
    // Doubles are compared exactly here, which works because 50, -12.5, 1000 and 20 are all exact
    // in binary.
    EXPECT_EQ(setup->ppm, c.ppm) << c.text;
    EXPECT_EQ(setup->bcdDevice, c.bcd) << c.text;
    EXPECT_EQ(setup->controller, c.controller) << c.text;
    EXPECT_EQ(setup->refuseConfiguration, c.refuse) << c.text;
  }
}

// The rows mark the edges of each field. Rates must fit nine bits: 0x1ff passes and 0x200 fails.
// Ppm fails above 1000, as with 1000.5. Bcd must fit 16 bits. Controller 7 passes and 8 fails. The
// speed must be lowercase. A field given twice is refused.
TEST(UnitSetups, BadSetupsAreRefusedNamingTheBadPart) {
  struct Case {
    const char* text;
    const char* named;  // what the message must quote
  } cases[] = {
      {"", "\"\""},
      {"xs", "\"xs\""},
      {"HS", "\"HS\""},
      {"hs:", "empty modifier"},
      {"hs::ppm=5", "empty modifier"},
      {"hs:volume=3", "\"volume=3\""},
      {"hs:rates", "\"rates\""},
      {"hs:rates=", "\"rates=\""},
      {"hs:rates=0x200", "\"rates=0x200\""},
      {"hs:rates=0x", "\"rates=0x\""},
      {"hs:rates=12abc", "\"rates=12abc\""},
      {"hs:rates=-1", "\"rates=-1\""},
      {"hs:ppm=fast", "\"ppm=fast\""},
      {"hs:ppm=1000.5", "\"ppm=1000.5\""},
      {"hs:ppm=nan", "\"ppm=nan\""},
      {"hs:bcd=0x10000", "\"bcd=0x10000\""},
      {"hs:controller=8", "\"controller=8\""},
      {"hs:controller=one", "\"controller=one\""},
      {"hs:no-config=1", "\"no-config=1\""},
      {"hs:ppm=5:ppm=6", "\"ppm\" given twice"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseUnitSetup(c.text, &error)) << c.text;
    // The check searches the message instead of comparing it whole, so the wording may change as
    // long as it quotes the bad part. For the empty text, that part is a pair of quotes with
    // nothing between them.
    EXPECT_NE(error.find(c.named), std::string::npos) << c.text << " gave: " << error;
  }
}

std::string TempPath(const char* name) {
  // The process id in the name keeps test processes that share the temp directory apart, e.g.
  // "<tmp>/rig-4242-fresh.reg" for pid 4242.
  return ::testing::TempDir() + "/rig-" + std::to_string(getpid()) + "-" + name;
}

// A file of that name in the test's directory, gone when the test ends.
class TempFile {
 public:
  // Removing at construction as well as destruction means each test starts with no file of that
  // name, even if one was left behind. std::filesystem::remove also takes an empty directory, as
  // the outputs test creates.
  explicit TempFile(const char* name) : path_(TempPath(name)) { std::filesystem::remove(path_); }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Both the registry file text and the Registry read/write calls use this one key, so a value
// loaded from the file is found at the same path.
constexpr char kCommonKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Movakern\\Parameters\\Common";

// A registry file with one of the driver's settings in it.
const std::string kBufSize2Is7 = "Windows Registry Editor Version 5.00\r\n\r\n[" + std::string(kCommonKey) +
                                 "]\r\n\"BufSize2\"=dword:00000007\r\n";

sim::Registry& RegistryOf(Rig& rig) { return rig.machine().service<sim::Registry>(); }

// Starts the rig, runs `during` on it and stops it, both cleanly.
void RunCleanly(const RigOptions& options, const std::function<void(Rig&)>& during = nullptr) {
  // A failed ASSERT here returns only from this helper. Callers wrap it in ASSERT_NO_FATAL_FAILURE
  // when their own test must stop as well.
  Rig rig(options);
  std::string error;
  ASSERT_TRUE(rig.Start(&error)) << error;
  if (during) during(rig);
  ASSERT_TRUE(rig.Stop(&error)) << error;
}

RigOptions MovakernOptions(std::vector<const char*> units) {
  RigOptions options;
  // Each text must be a valid setup, because the result is dereferenced unchecked. driverEntry
  // keeps its RigOptions default, which the tests using this helper expect to bring up Movakern's
  // devices.
  for (const char* text : units) options.units.push_back(*ParseUnitSetup(text, nullptr));
  return options;
}

RigOptions StandInOptions(std::vector<const char*> units) {
  RigOptions options = MovakernOptions(units);
  // The same units, but the entry loaded under the service name is RawClientEntry.
  options.driverEntry = RawClientEntry;
  return options;
}

TEST(RigLifecycle, UnitsLandOnTheControllersTheyNameAndLeaveAtStop) {
  Rig rig(StandInOptions({"hs:bcd=0x0102", "fs:controller=2"}));
  std::string error;
  ASSERT_TRUE(rig.Start(&error)) << error;

  auto controllers = sim::usb::Controllers(rig.machine());
  // Naming controller=2 makes the rig create controllers 0 through 2. That gives three
  // controllers, with controller 1 left empty.
  ASSERT_EQ(controllers.size(), 3u) << "controllers up to the highest index named";
  ASSERT_EQ(rig.units().size(), 2u);
  EXPECT_EQ(controllers[0]->devices(), std::vector<sim::usb::Device*>{rig.units()[0]});
  EXPECT_TRUE(controllers[1]->devices().empty());
  EXPECT_EQ(controllers[2]->devices(), std::vector<sim::usb::Device*>{rig.units()[1]});
  EXPECT_FALSE(rig.units()[0]->unit().fullSpeed());
  EXPECT_TRUE(rig.units()[1]->unit().fullSpeed());
  std::vector<uint8_t> descriptor = rig.units()[0]->unit().deviceDescriptor();
  // bcdDevice sits at bytes 12 and 13 of a USB device descriptor, low byte first. So "bcd=0x0102"
  // reads back as 0x02 | 0x01 << 8.
  EXPECT_EQ(descriptor[12] | descriptor[13] << 8, 0x0102);
  for (sim::usb::Device* unit : rig.units()) EXPECT_EQ(unit->startStatus(), STATUS_SUCCESS);

  ASSERT_TRUE(rig.Stop(&error)) << error;
  // Stop removes both units, so the raw client records two removals.
  EXPECT_EQ(g_rawClient.removals, 2);
  EXPECT_FALSE(sim::PnpManager::Of(rig.machine()).IsLoaded(sim::rig::kServiceName));
}

TEST(RigLifecycle, ClientsRunInProcessesOfTheirOwnWhileTimeMoves) {
  Rig rig(StandInOptions({"hs"}));
  std::string error;
  ASSERT_TRUE(rig.Start(&error)) << error;
  struct Seen {
    PEPROCESS process = nullptr;
    bool is32Bit = false;
  };
  // runClient returns what the body saw from inside the process that RunClient gave it.
  auto runClient = [&](bool is32Bit) {
    Seen seen;
    rig.RunClient(
        [&] {
          // This sleep runs on the machine's virtual clock, so Now() advances by exactly 20 ms
          // while RunClient waits for the body.
          Sleep(20);
          seen.process = PsGetCurrentProcess();
          seen.is32Bit = seen.process->is32Bit;
        },
        is32Bit);
    return seen;
  };
  uint64_t before = rig.machine().Now();
  Seen first = runClient(false);
  EXPECT_EQ(rig.machine().Now() - before, 20 * sim::kMillisecond) << "virtual time moved while the rig waited";
  Seen second = runClient(true);
  // Each RunClient call gets a new process. It is neither the machine's own user process nor the
  // process of the previous call.
  EXPECT_NE(first.process, &rig.machine().objects().userProcess());
  EXPECT_NE(first.process, second.process);
  EXPECT_FALSE(first.is32Bit);
  EXPECT_TRUE(second.is32Bit);
  ASSERT_TRUE(rig.Stop(&error)) << error;
}

// Kept global so the test can free the block after Stop has reported it.
PVOID g_leakedBlock = nullptr;

NTSTATUS LeakingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  // Allocates 16 bytes that nothing frees, then continues into RawClientEntry so the units start
  // as usual.
  g_leakedBlock = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, 'kaeL');
  return RawClientEntry(driver, registryPath);
}

TEST(RigLifecycle, PoolTheDriverLeavesBehindFailsTheStop) {
  RigOptions options = StandInOptions({"hs"});
  options.driverEntry = LeakingEntry;
  Rig rig(options);
  std::string error;
  ASSERT_TRUE(rig.Start(&error)) << error;
  // Stop fails and its message names the pool tag and the number of blocks still allocated.
  EXPECT_FALSE(rig.Stop(&error));
  EXPECT_NE(error.find("pool leak: 'Leak' 1 blocks"), std::string::npos) << error;
  ExFreePool(g_leakedBlock);  // so the machine's own check at teardown passes
}

TEST(RigRegistry, AFileIsLoadedAtStartAndSavedBackAtStop) {
  TempFile file("round-trip.reg");
  WriteFileBytes(file.path(), kBufSize2Is7);
  RigOptions options = StandInOptions({"hs"});
  options.registryFile = file.path();
  // The second Rig reads the same file, so it sees the loaded value and the change only if Stop
  // wrote the whole registry back. ASSERT_NO_FATAL_FAILURE skips that second run when the first
  // failed.
  ASSERT_NO_FATAL_FAILURE(RunCleanly(options, [](Rig& rig) {
    sim::Registry& registry = RegistryOf(rig);
    EXPECT_EQ(registry.ReadDword(kCommonKey, "BufSize2"), 7u);
    registry.WriteDword(kCommonKey, "FsSyncOff", 1);
  }));
  RunCleanly(options, [](Rig& next) {
    sim::Registry& registry = RegistryOf(next);
    EXPECT_EQ(registry.ReadDword(kCommonKey, "BufSize2"), 7u);
    EXPECT_EQ(registry.ReadDword(kCommonKey, "FsSyncOff"), 1u) << "a change made during the run was saved";
  });
}

TEST(RigRegistry, AMissingFileIsCreatedAtStop) {
  TempFile file("fresh.reg");
  RigOptions options = StandInOptions({"hs"});
  options.registryFile = file.path();
  ASSERT_NO_FATAL_FAILURE(RunCleanly(options));
  EXPECT_TRUE(std::filesystem::exists(file.path()));
}

TEST(RigRegistry, AMalformedFileStopsTheStartAndIsLeftAsItWas) {
  TempFile file("malformed.reg");
  const std::string bytes = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\r\n";
  WriteFileBytes(file.path(), bytes);
  {
    RigOptions options = StandInOptions({"hs"});
    options.registryFile = file.path();
    Rig rig(options);
    std::string error;
    EXPECT_FALSE(rig.Start(&error));
    EXPECT_NE(error.find(file.path() + ":3"), std::string::npos) << error;
    // Stop after a failed Start must still succeed, and it must write nothing to the file.
    EXPECT_TRUE(rig.Stop(&error)) << error;
  }
  EXPECT_EQ(ReadFileBytes(file.path()), bytes);
}

// A run that fails keeps its changes out of the file: it stays as it was,
// byte for byte, even in a form the rig would not write (UTF-8).
TEST(RigRegistry, AFailedRunLeavesTheFileAsItWas) {
  // Two ways a run fails: the caller passes Registry::Keep to Stop, or it asks for Save but Stop
  // finds a leak. In both cases the BufSize2 change to 3 must not reach the file.
  struct Case {
    const char* name;
    sim::DriverEntryRoutine entry;
    Rig::Registry onStop;
  } cases[] = {
      {"the caller's run failed", nullptr, Rig::Registry::Keep},
      {"the stop found a leak", LeakingEntry, Rig::Registry::Save},
  };
  for (const Case& c : cases) {
    TempFile file("kept.reg");
    WriteFileBytes(file.path(), kBufSize2Is7);
    RigOptions options = StandInOptions({"hs"});
    options.registryFile = file.path();
    // A null entry keeps StandInOptions' RawClientEntry.
    if (c.entry != nullptr) options.driverEntry = c.entry;
    Rig rig(options);
    std::string error;
    ASSERT_TRUE(rig.Start(&error)) << error;
    RegistryOf(rig).WriteDword(kCommonKey, "BufSize2", 3);
    // Stop's result is ignored because in the leak case it fails by design. Only the file contents
    // matter here.
    rig.Stop(&error, c.onStop);
    // The leaked block is freed before the next case, so the machine's teardown check does not
    // trip.
    if (c.entry == LeakingEntry) ExFreePool(g_leakedBlock);
    EXPECT_EQ(ReadFileBytes(file.path()), kBufSize2Is7) << c.name;
  }
}

// Output files that could not be written stop the start with the reason,
// before any unit runs.
TEST(RigOutputs, UnwritableOutputsStopTheStartWithTheReason) {
  TempFile folder("outputs");
  std::filesystem::create_directory(folder.path());
  struct Case {
    std::string registryFile;
    std::string pcapFile;
    // An errno value whose strerror text must appear in the error.
    int reason;
  } cases[] = {
      {TempPath("no-such-folder/settings.reg"), "", ENOENT},
      {folder.path(), "", EISDIR},
      {"", folder.path(), EISDIR},
      {"", TempPath("no-such-folder/traffic.pcap"), ENOENT},
  };
  for (const Case& c : cases) {
    RigOptions options = StandInOptions({"hs"});
    options.registryFile = c.registryFile;
    options.pcapFile = c.pcapFile;
    Rig rig(options);
    std::string error;
    EXPECT_FALSE(rig.Start(&error)) << c.registryFile << c.pcapFile;
    // Each case sets only one of the two paths, so joining them yields just the offending path.
    EXPECT_NE(error.find(c.registryFile + c.pcapFile), std::string::npos) << error;
    EXPECT_NE(error.find(std::strerror(c.reason)), std::string::npos) << error;
    // No units means the rig refused before creating any unit.
    EXPECT_TRUE(rig.units().empty()) << error;
  }
}

TEST(RigCapture, EveryControllersTrafficGoesToTheCaptureFile) {
  TempFile file("traffic.pcap");
  // Two units on controllers 0 and 1.
  RigOptions options = MovakernOptions({"hs", "hs:controller=1"});  // a driver that talks to its units
  options.pcapFile = file.path();
  ASSERT_NO_FATAL_FAILURE(RunCleanly(options));
  const std::string bytes = ReadFileBytes(file.path());
  std::set<uint16_t> buses;
  // A pcap file begins with a 24-byte global header. Each record that follows has a 16-byte header
  // whose bytes 8 to 11 give the included length. The loop requires 16 + 14 bytes, so the two-byte
  // bus field at offset 12 of the packet data is in range.
  for (size_t at = 24; at + 16 + 14 <= bytes.size();) {
    uint32_t included;
    uint16_t bus;
    std::memcpy(&included, bytes.data() + at + 8, sizeof included);
    std::memcpy(&bus, bytes.data() + at + 16 + 12, sizeof bus);  // the usbmon header's bus number
    buses.insert(bus);
    // Skips the record header plus the captured bytes to reach the next record.
    at += 16 + included;
  }
  EXPECT_EQ(buses, (std::set<uint16_t>{1, 2})) << "controller n is bus n + 1";
}

bool InNamespace(sim::Machine& machine, const std::u16string& name) {
  // Both names go through IoManager::Canonical and are then compared character by character with
  // towupper, so case does not matter. The size check first keeps std::equal within both strings.
  std::u16string wanted = sim::IoManager::Canonical(name);
  for (const std::u16string& entry : sim::IoManager::Of(machine).ListNamespace()) {
    std::u16string canonical = sim::IoManager::Canonical(entry);
    if (canonical.size() == wanted.size() &&
        std::equal(canonical.begin(), canonical.end(), wanted.begin(),
                   [](char16_t a, char16_t b) { return std::towupper(a) == std::towupper(b); }))
      return true;
  }
  return false;
}

TEST(RigWithMovakern, OneHighSpeedUnitStartsWithItsControlDeviceAndStopsCleanly) {
  Rig rig(MovakernOptions({"hs"}));
  std::string error;
  ASSERT_TRUE(rig.Start(&error)) << error;
  EXPECT_EQ(rig.units().at(0)->startStatus(), STATUS_SUCCESS);
  // One unit under Movakern creates the device object and its DosDevices link, both numbered 001.
  EXPECT_TRUE(InNamespace(rig.machine(), u"\\Device\\Movakern001"));
  EXPECT_TRUE(InNamespace(rig.machine(), u"\\DosDevices\\Movakern001"));
  ASSERT_TRUE(rig.Stop(&error)) << error;
  EXPECT_FALSE(sim::PnpManager::Of(rig.machine()).IsLoaded(sim::rig::kServiceName));
  EXPECT_FALSE(InNamespace(rig.machine(), u"\\Device\\Movakern001"));
}

TEST(RigWithMovakern, AHandleAClientLeftOpenIsClosedWhenItsProcessEnds) {
  Rig rig(MovakernOptions({"hs"}));
  std::string error;
  ASSERT_TRUE(rig.Start(&error)) << error;
  HANDLE device = INVALID_HANDLE_VALUE;
  rig.RunClient([&] {
    // The handle is opened inside the client process and never closed. Stop still has to succeed,
    // so ending that process must close the handle.
    device = CreateFileW(u"\\\\.\\Movakern001", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  });
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(rig.Stop(&error)) << error;
}

TEST(RigWithMovakern, TheSettingsTheDriverSavesAtRemovalReachTheFile) {
  TempFile file("movakern.reg");
  WriteFileBytes(file.path(), kBufSize2Is7);
  RigOptions options = MovakernOptions({"hs"});
  options.registryFile = file.path();
  ASSERT_NO_FATAL_FAILURE(RunCleanly(options));
  RunCleanly(options, [](Rig& next) {
    sim::Registry& registry = RegistryOf(next);
    EXPECT_EQ(registry.ReadDword(kCommonKey, "BufSize2"), 7u);
    // The file held only BufSize2, so reading AsioSmaller as 0 in the second run shows the driver
    // wrote it at removal and Stop saved it to the file.
    EXPECT_EQ(registry.ReadDword(kCommonKey, "AsioSmaller"), 0u) << "written by the driver at removal";
  });
}

}  // namespace
