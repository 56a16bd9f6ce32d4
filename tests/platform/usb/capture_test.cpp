// Captures of short runs, read back by tshark and record by record: what a
// cancelled request shows, the time stamps and the ids.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "tests/platform/usb/bus_fixture.h"
#include "tests/support/files.h"
#include "tests/support/shell.h"

namespace {

using namespace sim::unit;
using test_support::Shell;

// The fields of one pcap record of link type 220 that the tests look at.
struct Record {
  uint32_t seconds = 0;
  uint64_t id = 0;
  char type = 0;  // 'S' or 'C'
  uint8_t transfer = 0;
  uint8_t endpoint = 0;
  uint16_t bus = 0;
  int32_t status = 0;
  uint32_t length = 0;
  uint32_t captured = 0;
};

template <typename T>
T At(const std::string& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Every record, or a test failure when the file does not end on a record's end.
std::vector<Record> ReadCapture(const std::string& path) {
  const std::string bytes = test_support::ReadFileBytes(path);
  std::vector<Record> records;
  EXPECT_GE(bytes.size(), 24u);
  size_t at = 24;
  while (at + 16 <= bytes.size()) {
    const auto included = At<uint32_t>(bytes, at + 8);
    if (at + 16 + included > bytes.size()) break;
    Record record;
    record.seconds = At<uint32_t>(bytes, at);
    const size_t usbmon = at + 16;
    record.id = At<uint64_t>(bytes, usbmon);
    record.type = At<char>(bytes, usbmon + 8);
    record.transfer = At<uint8_t>(bytes, usbmon + 9);
    record.endpoint = At<uint8_t>(bytes, usbmon + 10);
    record.bus = At<uint16_t>(bytes, usbmon + 12);
    record.status = At<int32_t>(bytes, usbmon + 28);
    record.length = At<uint32_t>(bytes, usbmon + 32);
    record.captured = At<uint32_t>(bytes, usbmon + 36);
    records.push_back(record);
    at += 16 + included;
  }
  EXPECT_EQ(at, bytes.size()) << "the last record is cut short";
  return records;
}

uint32_t WallClockSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class CaptureTest : public BusTest {
 public:
  void SetUp() override {
    BusTest::SetUp();
    std::string error;
    ASSERT_TRUE(sim::usb::StartCapture(machine, path, &error)) << error;
  }
  void TearDown() override { std::filesystem::remove(path); }

  const std::string path = testing::TempDir() + "usb_bus_capture_" +
                           testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
};

TEST_F(CaptureTest, ACapturedRunIsDissectedByTshark) {
  sim::usb::Device& device = Attach();
  UnitPipes pipes = Configure(device.pdo());
  const uint8_t events[] = {0x09, 0x90, 0x3C, 0x64};
  RawTransfer write(device.pdo(), sizeof(URB), sizeof events);
  std::memcpy(write.buffer(), events, sizeof events);
  write.PrepareBulk(pipes.midiOut, sizeof events, 0);
  write.Submit();
  RawTransfer in(device.pdo(), GET_ISO_URB_SIZE(8), 8 * kIsoInMaxPacket);
  in.PrepareIso(pipes.isoIn, 8, kIsoInMaxPacket, true);
  in.Submit();
  ASSERT_TRUE(WaitFor(write));
  ASSERT_TRUE(WaitFor(in));
  sim::usb::StopCapture(machine);

  int code = -1;
  const std::string text = Shell("tshark -r '" + path + "' -V -x 2>&1", &code);
  ASSERT_EQ(code, 0) << text;
  EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
  EXPECT_NE(text.find("CONFIGURATION DESCRIPTOR"), std::string::npos);
  EXPECT_NE(text.find("URB_ISOCHRONOUS"), std::string::npos);
  // The MIDI bulk payload, bytes and meaning.
  EXPECT_NE(text.find("09 90 3c 64"), std::string::npos);
  EXPECT_NE(text.find("Note-on"), std::string::npos);
}

// A read the unit never answered carries no bytes: 512 zeros would decode
// as MIDI events that never happened.
TEST_F(CaptureTest, ACancelledBulkReadCompletesWithoutData) {
  sim::usb::Device& device = Attach();
  UnitPipes pipes = Configure(device.pdo());
  RawTransfer read(device.pdo(), sizeof(URB), 512);
  read.PrepareBulk(pipes.midiIn, 512, USBD_SHORT_TRANSFER_OK);
  ASSERT_EQ(read.Submit(), STATUS_PENDING);
  machine.RunFor(3 * sim::kMillisecond);
  IoCancelIrp(read.irp());
  ASSERT_TRUE(WaitFor(read));
  EXPECT_EQ(read.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u) << "bytes transferred";
  sim::usb::StopCapture(machine);

  std::vector<Record> bulkIn;
  for (const Record& record : ReadCapture(path))
    if (record.transfer == 3 && (record.endpoint & 0x80)) bulkIn.push_back(record);
  ASSERT_EQ(bulkIn.size(), 2u);
  EXPECT_EQ(bulkIn[0].type, 'S');
  EXPECT_EQ(bulkIn[0].length, 512u) << "asked for";
  EXPECT_EQ(bulkIn[1].type, 'C');
  EXPECT_EQ(bulkIn[1].id, bulkIn[0].id);
  EXPECT_EQ(bulkIn[1].status, -ENOENT) << "unlinked, as usbmon shows a cancelled URB";
  EXPECT_EQ(bulkIn[1].length, 0u);
  EXPECT_EQ(bulkIn[1].captured, 0u);
}

// A unit enumerated, two seconds, and a MIDI event sent.
void ShortRun(BusTest& bus) {
  sim::usb::Device& device = bus.Attach();
  UnitPipes pipes = BusTest::Configure(device.pdo());
  bus.machine.RunFor(2 * sim::kSecond);
  const uint8_t events[] = {0x09, 0x90, 0x3C, 0x64};
  RawTransfer write(device.pdo(), sizeof(URB), sizeof events);
  std::memcpy(write.buffer(), events, sizeof events);
  write.PrepareBulk(pipes.midiOut, sizeof events, 0);
  write.Submit();
  EXPECT_TRUE(bus.WaitFor(write));
  sim::usb::StopCapture(bus.machine);
}

// Wall-clock stamps, so a reader sees the day of the run; ids that pair
// each submission with its completion and come out the same in every run.
TEST_F(CaptureTest, RecordsCarryTheDateAndIdsThatRepeat) {
  const uint32_t before = WallClockSeconds();
  ShortRun(*this);
  const uint32_t after = WallClockSeconds();
  std::vector<Record> first = ReadCapture(path);
  ASSERT_FALSE(first.empty());
  EXPECT_GE(first.front().seconds, before);
  EXPECT_LE(first.front().seconds, after);
  EXPECT_GE(first.back().seconds, first.front().seconds + 2) << "simulated time moves the stamps";

  // The same run on a machine of another thread, beside the first, so its
  // requests live at other addresses.
  const std::string secondPath = path + ".second";
  std::thread([&] {
    struct : BusTest {
      void TestBody() override {}
    } second;
    second.SetUp();
    std::string error;
    ASSERT_TRUE(sim::usb::StartCapture(second.machine, secondPath, &error)) << error;
    ShortRun(second);
  }).join();
  std::vector<Record> again = ReadCapture(secondPath);
  std::filesystem::remove(secondPath);
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(again[i].id, first[i].id) << "record " << i;
    EXPECT_EQ(again[i].type, first[i].type) << "record " << i;
  }
}

TEST_F(CaptureTest, EveryControllerIsABusOfTheCapture) {
  Configure(Attach().pdo());
  sim::usb::Controller& later = sim::usb::CreateController(machine);
  Configure(later.Attach({}, u"RawUsb").pdo());
  sim::usb::StopCapture(machine);
  std::set<uint16_t> buses;
  for (const Record& record : ReadCapture(path)) buses.insert(record.bus);
  EXPECT_EQ(buses, (std::set<uint16_t>{1, 2}));
}

TEST(Capture, AFileThatCannotBeCreatedSaysWhy) {
  sim::Machine machine;
  std::string error;
  EXPECT_FALSE(sim::usb::StartCapture(machine, testing::TempDir(), &error));
  EXPECT_EQ(error, std::strerror(EISDIR));
  EXPECT_FALSE(sim::usb::StartCapture(machine, testing::TempDir() + "no-such-folder/usb.pcap", &error));
  EXPECT_EQ(error, std::strerror(ENOENT));
}

}  // namespace
