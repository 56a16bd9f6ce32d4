// Removal: open handles keep the context, control requests after removal
// began are refused before any handler runs, a request inside its handler is
// waited for, an open filter holds the remove request back, query remove
// while busy.

#include <windows.h>

#include <atomic>
#include <thread>
#include <memory>
#include <vector>

#include <ksmedia.h>

#include "common/control_codes.h"
#include "common/settings_record.h"
#include "platform/sim/dispatcher.h"
#include "platform/sim/ks_client.h"
#include "tests/driver/device/device_fixture.h"

namespace devicetest {
namespace {

using RemovalTest = DeviceTest;

const char16_t kControlPath[] = u"\\\\.\\Movakern001";

HANDLE OpenControl() {
  return CreateFileW(reinterpret_cast<LPCWSTR>(kControlPath), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

TEST_F(RemovalTest, OpenHandleKeepsTheContextUntilItsClose) {
  sim::usb::Device& unit = Attach();
  ASSERT_NE(ContextOf(unit), nullptr);
  // Keeps the driver loaded past the last close, which runs on a client
  // thread.
  Attach();
  HANDLE first = INVALID_HANDLE_VALUE;
  sim::SimulatedThread open(machine, [&] { first = OpenControl(); });
  open.Join();
  ASSERT_NE(first, INVALID_HANDLE_VALUE);

  unit.Unplug();
  EXPECT_EQ(LiveContexts(), 2u);
  EXPECT_TRUE(InNamespace(ControlDeviceName(1)));

  HANDLE second = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  BOOL closed = FALSE;
  sim::SimulatedThread late(machine, [&] {
    second = OpenControl();
    error = GetLastError();
    closed = CloseHandle(first);
  });
  late.Join();
  EXPECT_EQ(second, INVALID_HANDLE_VALUE) << "new opens are refused after removal";
  EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));  // STATUS_DELETE_PENDING
  EXPECT_TRUE(closed);
  EXPECT_EQ(LiveContexts(), 1u);
  EXPECT_FALSE(InNamespace(ControlDeviceName(1)));
  EXPECT_FALSE(InNamespace(ControlLinkName(1)));
}

constexpr uint64_t kMillisecond = 10'000;
constexpr uint8_t kFill = 0x5A;
// Holds any record of the table.
constexpr DWORD kRecordRoom = 4096;

BOOL Call(HANDLE device, ULONG code, void* record, DWORD length) {
  DWORD returned = 0;
  return DeviceIoControl(device, code, record, length, record, length, &returned, nullptr);
}

// Sends every known code and one unknown code on `device`; each must be
// refused with STATUS_DELETE_PENDING (ERROR_ACCESS_DENIED) and leave the
// caller's record as it was.
void ExpectEveryCodeRefused(HANDLE device) {
  std::vector<ULONG> codes;
  for (const CONTROL_CODE_INFO& info : kControlCodeTable) codes.push_back(info.Code);
  codes.push_back(0x222000);
  for (ULONG code : codes) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code);
    std::vector<uint8_t> record(kRecordRoom, kFill);
    EXPECT_FALSE(Call(device, code, record.data(), kRecordRoom));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(record, std::vector<uint8_t>(kRecordRoom, kFill));
  }
}

struct RemovalCase {
  const char* what;
  void (*remove)(sim::Machine&, sim::usb::Device&);
};

class HeldAcrossRemovalTest : public DeviceTest, public testing::WithParamInterface<RemovalCase> {};

// One unit, so the last close unloads the driver from the client's thread.
TEST_P(HeldAcrossRemovalTest, EveryCodeIsRefusedAndTheLastCloseUnloadsTheDriver) {
  sim::usb::Device& unit = Attach();
  HANDLE handle = INVALID_HANDLE_VALUE;
  sim::SimulatedThread open(machine, [&] { handle = OpenControl(); });
  open.Join();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);

  GetParam().remove(machine, unit);
  EXPECT_EQ(LiveContexts(), 1u);

  BOOL closed = FALSE;
  sim::SimulatedThread client(machine, [&] {
    ExpectEveryCodeRefused(handle);
    closed = CloseHandle(handle);
  });
  client.Join();
  EXPECT_TRUE(closed);
  EXPECT_EQ(LiveContexts(), 0u);
  EXPECT_FALSE(sim::PnpManager::Of(machine).IsLoaded(sim::rig::kServiceName));
}

INSTANTIATE_TEST_SUITE_P(
    Removal, HeldAcrossRemovalTest,
    testing::Values(RemovalCase{"Unplug", [](sim::Machine&, sim::usb::Device& unit) { unit.Unplug(); }},
                    RemovalCase{"OrdinaryRemoval",
                                [](sim::Machine& machine, sim::usb::Device& unit) {
                                  ASSERT_EQ(sim::PnpManager::Of(machine).RemoveDevice(unit.pdo()),
                                            STATUS_SUCCESS);
                                }}),
    [](const testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.what); });

// A settings write that changes nothing re-applies the MIDI setting under
// the unit's pipe event; holding that event parks the request inside its
// handler. Removal then waits for it, and refuses the requests that come
// meanwhile.
TEST_F(RemovalTest, ARequestInsideItsHandlerIsWaitedForAndLaterOnesAreRefused) {
  sim::usb::Device& unit = Attach();
  CDeviceContext* context = ContextOf(unit);
  ASSERT_NE(context, nullptr);
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::vector<uint8_t> settings(sizeof(SETTINGS_RECORD) + 4);
  sim::SimulatedThread open(machine, [&] {
    handle = OpenControl();
    EXPECT_TRUE(Call(handle, IOCTL_DEV_GET_SETTINGS, settings.data(), DWORD(settings.size())));
  });
  open.Join();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);

  KEVENT& pipeEvent = context->UsbDevice.PipeEvent;
  KeWaitForSingleObject(&pipeEvent, Executive, KernelMode, FALSE, nullptr);
  std::atomic<bool> requestDone{false};
  BOOL requestOk = FALSE;
  sim::SimulatedThread request(machine, [&] {
    requestOk = Call(handle, IOCTL_DEV_SET_SETTINGS, settings.data(), DWORD(settings.size()));
    requestDone = true;
  });
  machine.RunFor(kMillisecond);  // until the request waits for the pipe event
  std::atomic<bool> removed{false};
  sim::SimulatedThread removal(machine, [&] {
    EXPECT_EQ(sim::PnpManager::Of(machine).RemoveDevice(unit.pdo()), STATUS_SUCCESS);
    removed = true;
  });
  machine.RunFor(kMillisecond);
  EXPECT_FALSE(requestDone);
  EXPECT_FALSE(removed) << "removal must wait for the request inside its handler";

  sim::SimulatedThread late(machine, [&] {
    uint8_t record[4] = {};
    EXPECT_FALSE(Call(handle, IOCTL_DEV_IS_HIGH_SPEED, record, sizeof(record)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  });
  late.Join();

  KeSetEvent(&pipeEvent, IO_NO_INCREMENT, FALSE);
  request.Join();
  removal.Join();
  EXPECT_TRUE(requestOk);
  EXPECT_TRUE(removed);
  sim::SimulatedThread close(machine, [&] { EXPECT_TRUE(CloseHandle(handle)); });
  close.Join();
  EXPECT_FALSE(sim::PnpManager::Of(machine).IsLoaded(sim::rig::kServiceName));
}

// Unplugged with a MIDI output stream running: the stack is surprise-removed
// at once, control requests are refused, and the remove request (the
// teardown) waits until the application closes its stream and filter.
TEST_F(RemovalTest, AnOpenMidiFilterHoldsTheRemoveBackUntilItCloses) {
  sim::usb::Device& unit = Attach();
  PDEVICE_OBJECT pdo = unit.pdo();
  std::unique_ptr<sim::KsFilter> filter;
  ASSERT_EQ(sim::KsFilter::Open(machine, u"Midi1-1", &filter), STATUS_SUCCESS);
  std::vector<uint8_t> format = sim::KsMidiFormat();
  std::unique_ptr<sim::KsMidiPin> pin;
  ASSERT_EQ(sim::KsMidiPin::Create(*filter, 0, format.data(), ULONG(format.size()), &pin,
                                   sim::KsMidiPinOptions{4096}),
            STATUS_SUCCESS);
  ASSERT_EQ(pin->SetState(KSSTATE_RUN), STATUS_SUCCESS);
  const uint8_t noteOn[] = {0x90, 0x40, 0x7F};
  EXPECT_EQ(pin->Write(noteOn, sizeof(noteOn)), sizeof(noteOn));
  HANDLE control = INVALID_HANDLE_VALUE;
  sim::SimulatedThread open(machine, [&] { control = OpenControl(); });
  open.Join();
  ASSERT_NE(control, INVALID_HANDLE_VALUE);

  unit.Unplug();
  auto& pnp = sim::PnpManager::Of(machine);
  EXPECT_EQ(pnp.FindNode(pdo)->state, sim::PnpManager::NodeState::SurpriseRemoved);
  EXPECT_EQ(ContextOf(unit)->State(), DeviceSurpriseRemoved);
  sim::SimulatedThread refused(machine, [&] { ExpectEveryCodeRefused(control); });
  refused.Join();
  EXPECT_EQ(pin->Write(noteOn, sizeof(noteOn)), sizeof(noteOn)) << "the stream still takes bytes";

  pin.reset();
  EXPECT_EQ(pnp.FindNode(pdo)->state, sim::PnpManager::NodeState::SurpriseRemoved);
  filter.reset();
  EXPECT_EQ(pnp.FindNode(pdo)->state, sim::PnpManager::NodeState::Removed);
  EXPECT_EQ(LiveContexts(), 1u) << "the control handle still holds the context";
  sim::SimulatedThread close(machine, [&] { EXPECT_TRUE(CloseHandle(control)); });
  close.Join();
  EXPECT_FALSE(pnp.IsLoaded(sim::rig::kServiceName));
}

// A client keeps sending every code while the unit is unplugged under it:
// each request gets its group's answer until removal begins and
// STATUS_DELETE_PENDING from then on; its close then unloads the driver.
TEST_F(RemovalTest, UnplugWhileRequestsAreInFlight) {
  sim::usb::Device& unit = Attach();
  HANDLE handle = INVALID_HANDLE_VALUE;
  sim::SimulatedThread open(machine, [&] { handle = OpenControl(); });
  open.Join();
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);

  uint64_t answered = 0;
  sim::SimulatedThread client(machine, [&] {
    for (size_t i = 0;; ++i) {
      const CONTROL_CODE_INFO& info = kControlCodeTable[i % kControlCodeCount];
      std::vector<uint8_t> record(kRecordRoom, 0);
      if (!Call(handle, info.Code, record.data(), kRecordRoom) && GetLastError() == ERROR_ACCESS_DENIED) break;
      ++answered;
    }
    ExpectEveryCodeRefused(handle);
    EXPECT_TRUE(CloseHandle(handle));
  });
  unit.Unplug();
  client.Join();
  EXPECT_EQ(LiveContexts(), 0u);
  EXPECT_FALSE(sim::PnpManager::Of(machine).IsLoaded(sim::rig::kServiceName));
  RecordProperty("answered before the unplug", static_cast<int>(answered));
}

// The unit is unplugged while its start runs, a little later each time:
// the start ends (working, inert or failed) against the vanished unit, the
// surprise removal follows it, the driver unloads and the machine's
// teardown finds nothing left.
TEST(UnplugDuringStartTest, TheRemovalFollowsTheStartAndLeavesNothing) {
  for (int spins : {0, 100, 1000, 10000, 100000}) {
    SCOPED_TRACE(testing::Message() << spins << " spins after the start began");
    sim::Machine machine;
    auto& pnp = sim::PnpManager::Of(machine);
    ASSERT_EQ(pnp.LoadDriver(sim::rig::kServiceName, DriverEntry, nullptr), STATUS_SUCCESS);
    sim::usb::Controller& controller = sim::usb::CreateController(machine);
    sim::SimulatedThread unplugger(machine, [&] {
      while (pnp.nodes().empty()) std::this_thread::yield();
      for (int i = 0; i < spins; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
      controller.devices().front()->Unplug();
    });
    controller.Attach({}, sim::rig::kServiceName);
    unplugger.Join();
    EXPECT_EQ(pnp.nodes().front().state, sim::PnpManager::NodeState::Removed);
    EXPECT_FALSE(pnp.IsLoaded(sim::rig::kServiceName));
  }
}

TEST_F(RemovalTest, RemovalWithoutHandlesFreesTheContext) {
  sim::usb::Device& unit = Attach();
  ASSERT_NE(ContextOf(unit), nullptr);
  ASSERT_EQ(sim::PnpManager::Of(machine).RemoveDevice(unit.pdo()), STATUS_SUCCESS);
  EXPECT_EQ(LiveContexts(), 0u);
  EXPECT_FALSE(InNamespace(ControlDeviceName(1)));
  EXPECT_FALSE(InNamespace(ControlLinkName(1)));
}

struct BusyCase {
  const char* what;
  LONG* (*field)(CDeviceContext*);
};

class QueryRemoveTest : public DeviceTest, public testing::WithParamInterface<BusyCase> {};

TEST_P(QueryRemoveTest, IsRefusedWhileBusyAndGrantedOnceIdle) {
  sim::usb::Device& unit = Attach();
  CDeviceContext* context = ContextOf(unit);
  ASSERT_NE(context, nullptr);
  LONG* busy = GetParam().field(context);

  InterlockedExchange(busy, 1);
  EXPECT_EQ(sim::PnpManager::Of(machine).RemoveDevice(unit.pdo()), STATUS_DEVICE_BUSY);
  EXPECT_EQ(ContextOf(unit), context);
  EXPECT_EQ(context->State(), DeviceWorking);

  InterlockedExchange(busy, 0);
  EXPECT_EQ(sim::PnpManager::Of(machine).RemoveDevice(unit.pdo()), STATUS_SUCCESS);
  EXPECT_EQ(LiveContexts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Activity, QueryRemoveTest,
    testing::Values(
        BusyCase{"MidiOutputStream", [](CDeviceContext* c) { return &c->UsbDevice.MidiOut.OpenStreams; }},
        BusyCase{"MidiInputStream", [](CDeviceContext* c) { return &c->UsbDevice.MidiIn.OpenStreams; }},
        BusyCase{"EngineRunning", [](CDeviceContext* c) { return &c->Engine.RunMode; }}),
    [](const testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace devicetest
