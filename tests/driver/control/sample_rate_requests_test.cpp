// The sample-rate group from user mode: the rate a unit starts at and its
// "DrvFreq", the status record, choosing a rate (refused when the unit does
// not announce it, or when the unit has no engine running), and which rates
// are selectable.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/driver/control/control_fixture.h"
#include "tests/support/asio_test_client.h"

namespace controltest {
namespace {

const std::string kDevice0Key =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Movakern\\Parameters\\Device0";

constexpr uint8_t kFill = 0xEE;

class SampleRateRequests : public ControlDeviceTest {
 protected:
  // A high-speed unit announcing 48 and 96 kHz (rate bits 2 and 4) whose
  // stored rate it does not announce, and a full-speed one.
  std::vector<const char*> UnitSetups() const override { return {"hs:rates=0x14", "fs"}; }
  void BeforeStart() override { Registry().WriteDword(kDevice0Key, "DrvFreq", 44100); }

  // One request with a record of `length` bytes whose input field at +4
  // is `input`.
  std::vector<uint8_t> Request(int unit, ULONG code, size_t length, ULONG input = 0,
                               UserReply* replyOut = nullptr) {
    // Room for the input field in any case; the driver sees `length` bytes.
    std::vector<uint8_t> record(std::max<size_t>(length, 8), kFill);
    std::memcpy(record.data() + 4, &input, sizeof(input));
    record.resize(length);
    return SendRecord(unit, code, std::move(record), replyOut);
  }

  ULONG DriverRate(int unit = kHighSpeed) {
    return UlongAt(Request(unit, IOCTL_CLK_GET_DRIVER_RATE, 8), 4);
  }
  ULONG ActiveRate(int unit = kHighSpeed) {
    return UlongAt(Request(unit, IOCTL_CLK_GET_ACTIVE_RATE, 8), 4);
  }
  // The status of a rate change request.
  UserReply SetDriverRate(ULONG rate, int unit = kHighSpeed) {
    UserReply reply{};
    Request(unit, IOCTL_CLK_SET_DRIVER_RATE, 8, rate, &reply);
    return reply;
  }
};

TEST_F(SampleRateRequests, AStoredRateTheUnitDoesNotAnnounceGivesWayToTheLowestItDoes) {
  EXPECT_EQ(DriverRate(), 48000u);
  EXPECT_EQ(ActiveRate(), 48000u);
  EXPECT_EQ(UlongAt(Request(kHighSpeed, IOCTL_CLK_GET_DRIVER_RATE_COMPAT, 8), 4), 48000u);
  EXPECT_EQ(Registry().ReadDword(kDevice0Key, "DrvFreq"), 48000u);
}

TEST_F(SampleRateRequests, StatusRecord) {
  std::vector<uint8_t> status = Request(kHighSpeed, IOCTL_CLK_GET_STATUS, 20);
  EXPECT_EQ(UlongAt(status, 0), 0xEEEEEEEEu);  // not part of the answer
  EXPECT_EQ(UlongAt(status, 4), 48000u);
  EXPECT_EQ(UlongAt(status, 8), 48000u);
  EXPECT_EQ(status[12], 0);  // internal clock
  EXPECT_EQ(status[13], 0);
  EXPECT_EQ(status[14], kFill);
  EXPECT_EQ(status[15], kFill);
  EXPECT_EQ(UlongAt(status, 16), 0u);  // nothing streams

  EXPECT_EQ(UlongAt(Request(kHighSpeed, IOCTL_CLK_GET_ASIO_ACTIVE, 4), 0), 0u);
  EXPECT_EQ(UlongAt(Request(kHighSpeed, IOCTL_CLK_GET_WDM_ACTIVE, 4), 0), 0u);
}

TEST_F(SampleRateRequests, AnAnnouncedRateIsChosenStoredAndTakenByTheIdleEngine) {
  UserReply reply = SetDriverRate(96000);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.returned, 8u);
  EXPECT_EQ(DriverRate(), 96000u);
  EXPECT_EQ(ActiveRate(), 96000u);
  EXPECT_EQ(Registry().ReadDword(kDevice0Key, "DrvFreq"), 96000u);

  // Choosing the rate it already has changes nothing and succeeds.
  EXPECT_TRUE(SetDriverRate(96000).ok);
  EXPECT_EQ(DriverRate(), 96000u);
}

TEST_F(SampleRateRequests, RatesTheUnitDoesNotAnnounceAreRefused) {
  for (ULONG rate : {44100u, 32000u, 0u, 12345u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(rate);
    UserReply reply = SetDriverRate(rate);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DriverRate(), 48000u);
    EXPECT_EQ(ActiveRate(), 48000u);
  }
  EXPECT_EQ(Registry().ReadDword(kDevice0Key, "DrvFreq"), 48000u);
}

TEST_F(SampleRateRequests, SelectableRatesOfAnIdleUnit) {
  struct Case {
    ULONG rate;
    ULONG selectable;
  } cases[] = {
      {48000, 1}, {96000, 1}, {44100, 0} /* not announced */, {192000, 0}, {12345, 0}, {0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    std::vector<uint8_t> record = Request(kHighSpeed, IOCTL_CLK_IS_RATE_SELECTABLE, 12, c.rate);
    EXPECT_EQ(UlongAt(record, 4), c.rate);  // the input stays
    EXPECT_EQ(UlongAt(record, 8), c.selectable);
  }
}

// While an ASIO client streams at 48 kHz the settings program may only
// choose that rate: another is refused and changes nothing, the running one
// succeeds without a change. Once the client stops any announced rate goes.
TEST_F(SampleRateRequests, WhileAnAsioClientStreamsOnlyItsRateIsSelectable) {
  rig->RunClient([&] {
    asiotest::AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ASSERT_EQ(client.ChangeRate(48000), 0u);
    ASSERT_EQ(client.RegisterEvents(nullptr), 0u);
    ASSERT_EQ(client.CreateBuffers(256), 0u);
    ASSERT_EQ(client.Start(), 0u);
    Sleep(20);
    client.FetchEventFlags();  // the client's own rate change

    ULONG active = 0;
    ASSERT_EQ(client.Request(IOCTL_CLK_GET_ASIO_ACTIVE, &active, sizeof(active)), 0u);
    EXPECT_EQ(active, 1u);
    ULONG status[5] = {};
    ASSERT_EQ(client.Request(IOCTL_CLK_GET_STATUS, status, sizeof(status)), 0u);
    EXPECT_EQ(status[4], 1u) << "in use";
    ULONG selectable[3] = {0, 96000, 0};
    ASSERT_EQ(client.Request(IOCTL_CLK_IS_RATE_SELECTABLE, selectable, sizeof(selectable)), 0u);
    EXPECT_EQ(selectable[2], 0u);

    ULONG other[2] = {0, 96000};
    EXPECT_EQ(client.Request(IOCTL_CLK_SET_DRIVER_RATE, other, sizeof(other)),
              DWORD(ERROR_INVALID_HANDLE));
    ULONG running[2] = {0, 48000};
    EXPECT_EQ(client.Request(IOCTL_CLK_SET_DRIVER_RATE, running, sizeof(running)), 0u);
    CRateController& rates = Context(kHighSpeed)->Engine.RateController;
    EXPECT_EQ(rates.GetDriverRate(), 48000u);
    EXPECT_EQ(rates.EngineRate(), 48000u);
    EXPECT_EQ(rates.GetPendingRate(), 0u);
    EXPECT_EQ(client.FetchEventFlags() & kAsioEventRateChanged, 0u);

    ASSERT_EQ(client.Stop(), 0u);
    ASSERT_EQ(client.Request(IOCTL_CLK_GET_ASIO_ACTIVE, &active, sizeof(active)), 0u);
    EXPECT_EQ(active, 0u);
    EXPECT_EQ(client.Request(IOCTL_CLK_SET_DRIVER_RATE, other, sizeof(other)), 0u);
    EXPECT_EQ(rates.EngineRate(), 96000u);
  });
}

// A full-speed unit runs no engine worker: its rate can be read but not
// chosen. It has no link, so a kernel caller asks.
TEST_F(SampleRateRequests, AFullSpeedUnitReportsItsRateButCannotChangeIt) {
  PDEVICE_OBJECT device = ControlDevice(kFullSpeed);
  ASSERT_NE(device, nullptr);
  std::vector<uint8_t> record(8, 0);
  ASSERT_EQ(SendKernelRequest(device, IOCTL_CLK_GET_DRIVER_RATE, record.data(), 8).status,
            STATUS_SUCCESS);
  const ULONG rate = UlongAt(record, 4);
  EXPECT_NE(rate, 0u);

  const ULONG other = rate == 48000 ? 96000 : 48000;
  std::memcpy(record.data() + 4, &other, sizeof(other));
  EXPECT_EQ(SendKernelRequest(device, IOCTL_CLK_SET_DRIVER_RATE, record.data(), 8).status,
            STATUS_INVALID_HANDLE);
  ASSERT_EQ(SendKernelRequest(device, IOCTL_CLK_GET_DRIVER_RATE, record.data(), 8).status,
            STATUS_SUCCESS);
  EXPECT_EQ(UlongAt(record, 4), rate);
}

// A record too short for its code never reaches the controller.
TEST_F(SampleRateRequests, AShortRateChangeIsRefusedBeforeItIsTried) {
  UserReply reply{};
  std::vector<uint8_t> record(7, 0);
  const ULONG rate = 96000;
  std::memcpy(record.data() + 4, &rate, 3);
  rig->RunClient([&] {
    HANDLE device = OpenControlDevice(kHighSpeed);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    reply = CallDevice(device, IOCTL_CLK_SET_DRIVER_RATE, record.data(), DWORD(record.size()));
    CloseHandle(device);
  });
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(DriverRate(), 48000u);
}

}  // namespace
}  // namespace controltest
