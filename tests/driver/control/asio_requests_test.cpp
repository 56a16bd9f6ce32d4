// The ASIO requests as the ASIO driver sends them, from a user-mode client
// in a process of its own: buffer sizes, the shared block's probe, lock and
// map, events and the group, and what the kernel does when the client dies,
// lets go abruptly or loses its unit.
#include <mmsystem.h>

#include <functional>

#include "driver/core/driver_globals.h"
#include "platform/sim/address_space.h"
#include "sim/unit/tarvik_unit.h"
#include "tests/driver/control/control_fixture.h"
#include "tests/support/asio_test_client.h"

namespace controltest {
namespace {

using asiotest::AsioTestClient;
using asiotest::ClientThread;

class AsioRequests : public ControlDeviceTest {
 protected:
  std::vector<const char*> UnitSetups() const override { return {"hs"}; }

  CAsioService& Service() { return Context(kHighSpeed)->Engine.Asio; }
  CAsioGroup& Group() { return *DriverAsioGroup(); }

  // On the client's own ASIO thread: register with that thread, create
  // buffers, start; then `then`. Returns once the thread ended.
  void StreamOnAsioThread(AsioTestClient& client, const std::function<void()>& then) {
    ClientThread asioThread([&] {
      asioThread.WaitForGo();
      ASSERT_EQ(client.RegisterEvents(asioThread.handle()), 0u);
      ASSERT_EQ(client.CreateBuffers(256), 0u);
      ASSERT_EQ(client.Start(), 0u);
      then();
    });
    asioThread.Join();
  }

  // The settings' buffer level and sample container, written while nothing
  // streams so they become active at once.
  void SetLevel(ULONG level, ULONG container = 0) {
    SETTINGS_RECORD record = RecordOf(GetSettings());
    record.BufSize2 = level;
    record.AsioSampleContainer = container;
    SetSettings(record);
  }
};

TEST_F(AsioRequests, BufferSizeFollowsTheGroupRateAndTheBufferLevel) {
  struct Case {
    ULONG rate, level, frames;
  } cases[] = {
      {44100, 5, 256},   // the 48 kHz row
      {48000, 0, 48},
      {96000, 9, 4096},  // 2048 doubled
      {192000, 2, 256},
      {384000, 3, 768},
      {705600, 5, 2400},  // (705600 x 34 + 9999) / 10000 = 2400, a multiple of 16
      {705600, 0, 2400},  // above 384 kHz the level plays no part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, level " + std::to_string(c.level));
    SetLevel(c.level);
    rig->RunClient([&] {
      AsioTestClient client(kHighSpeed);
      ASSERT_TRUE(client.Open());
      ASIO_RATE_RECORD rate = {0, c.rate, 1};
      ASSERT_EQ(client.Request(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate)), 0u);
      const ASIO_BUFFER_SIZE_RECORD size = client.BufferSize();
      EXPECT_EQ(size.Minimum, c.frames);
      EXPECT_EQ(size.Maximum, c.frames);
      EXPECT_EQ(size.Preferred, c.frames);
      EXPECT_EQ(size.Granularity, 0u);
    });
  }
}

TEST_F(AsioRequests, SamplePositionIsThePublishedPairOnTheCallersClock) {
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ASSERT_EQ(client.CreateBuffers(256), 0u);
    ASSERT_EQ(client.Start(), 0u);
    const DWORD opened = timeGetTime();
    Sleep(7);
    // The caller's clock equals the kernel's: the published time as is.
    ASIO_SAMPLE_POSITION_RECORD same = client.SamplePosition(timeGetTime());
    EXPECT_EQ(same.SlotIndex, 0u);
    EXPECT_EQ(same.SlotTimeMs, opened);
    // A clock 1000 ms ahead sees the time 1000 ms later.
    ASIO_SAMPLE_POSITION_RECORD ahead = client.SamplePosition(timeGetTime() + 1000);
    EXPECT_EQ(ahead.SlotTimeMs, opened + 1000);
  });
}

TEST_F(AsioRequests, ASecondRegistrationIsRefusedAndTheFirstKeepsItsEvents) {
  rig->RunClient([&] {
    AsioTestClient first(kHighSpeed);
    ASSERT_TRUE(first.Open());
    ASSERT_EQ(first.RegisterEvents(nullptr), 0u);
    EXPECT_NE(first.registration().StatusEventObject, 0u);
    EXPECT_NE(first.registration().DeviceGoneObject, 0u);

    // The same client again, and a second driver object on the unit.
    EXPECT_EQ(first.RegisterEvents(nullptr), DWORD(ERROR_INVALID_PARAMETER));
    AsioTestClient second(kHighSpeed);
    ASSERT_TRUE(second.Open());
    EXPECT_EQ(second.RegisterEvents(nullptr), DWORD(ERROR_INVALID_PARAMETER));
    // Without the status event it is still one device-gone event too many.
    EXPECT_EQ(second.RegisterEvents(nullptr, false), DWORD(ERROR_INVALID_PARAMETER));
  });
  // Each client let go of what it held; nothing is left registered.
  EXPECT_EQ(Group().StatusEvent, nullptr);
  EXPECT_EQ(Service().DeviceGoneEvent, nullptr);
}

TEST_F(AsioRequests, RegistrationWithABadHandleKeepsNothing) {
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ASIO_EVENT_RECORD record = {};
    record.StatusFlag = 1;
    record.StatusEvent = reinterpret_cast<ULONG_PTR>(client.statusEvent());
    record.DeviceGoneEvent = reinterpret_cast<ULONG_PTR>(client.device());  // not an event
    EXPECT_EQ(client.Request(IOCTL_ASIO_REGISTER_EVENTS, &record, sizeof(record)),
              DWORD(ERROR_INVALID_PARAMETER));
    // The status event taken on the way was given back: a proper
    // registration succeeds.
    EXPECT_EQ(client.RegisterEvents(nullptr), 0u);
  });
  EXPECT_EQ(Group().StatusEvent, nullptr);
}

TEST_F(AsioRequests, GroupCloseStopsTheGroupWithoutAnyMember) {
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ASIO_OPEN_RECORD open = {0, 0, 1, 0, reinterpret_cast<ULONG_PTR>(client.switchEvent())};
    ASSERT_EQ(client.Request(IOCTL_ASIO_OPEN, &open, sizeof(open)), 0u);
    EXPECT_EQ(Group().Running, 1u);
    ASIO_CLOSE_RECORD close = {0, 1, 0};
    EXPECT_EQ(client.Request(IOCTL_ASIO_CLOSE, &close, sizeof(close)), 0u);
  });
  EXPECT_EQ(Group().Running, 0u);
  EXPECT_EQ(Group().Started, 0u);
  EXPECT_EQ(Group().SwitchEvent, nullptr);
}

TEST_F(AsioRequests, AMemberNeedsBuffersAndTheGroupAnEvent) {
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ASIO_OPEN_RECORD member = {};
    EXPECT_EQ(client.Request(IOCTL_ASIO_OPEN, &member, sizeof(member)), DWORD(ERROR_INVALID_PARAMETER));
    ASIO_OPEN_RECORD group = {0, 0, 1, 0, reinterpret_cast<ULONG_PTR>(client.device())};
    EXPECT_EQ(client.Request(IOCTL_ASIO_OPEN, &group, sizeof(group)), DWORD(ERROR_INVALID_PARAMETER));
  });
  EXPECT_EQ(Group().Running, 0u);
}

// The kernel sees the client's own memory: what one side writes the other
// reads, in both record layouts.
TEST_F(AsioRequests, CreateBuffersMapsTheClientsBlockFromBothKindsOfProcess) {
  for (bool thirtyTwoBit : {false, true}) {
    SCOPED_TRACE(thirtyTwoBit ? "32-bit process, 20-byte record" : "64-bit process, 32-byte record");
    rig->RunClient(
        [&] {
          AsioTestClient client(kHighSpeed, thirtyTwoBit);
          ASSERT_TRUE(client.Open());
          ASSERT_EQ(client.CreateBuffers(256), 0u);
          if (thirtyTwoBit) {
            EXPECT_LT(reinterpret_cast<ULONG_PTR>(client.block()), ULONG_PTR{1} << 31);
          }
          CAsioService& asio = Service();
          ASSERT_NE(asio.Block, nullptr);
          EXPECT_NE(static_cast<void*>(asio.Block), static_cast<void*>(client.block()))
              << "the kernel uses its own system mapping";
          EXPECT_EQ(asio.BufferFrames, 256u);
          EXPECT_EQ(asio.RingFrames, 256u * 64);
          asio.Block->kernelPosition = 1234;
          EXPECT_EQ(client.block()->kernelPosition, 1234u);
          // Ring k of the kernel is ring k of the client.
          client.OutputRing(3)[5] = 0x5A;
          EXPECT_EQ(asio.RenderEndpoints[3].Begin[5], 0x5A);
          EXPECT_EQ(asio.CaptureEndpoints[0].Begin,
                    reinterpret_cast<PUCHAR>(asio.Block) + sizeof(AsioSharedBlock));
          ASSERT_EQ(client.DisposeBuffers(), 0u);
          EXPECT_EQ(asio.Block, nullptr);
          EXPECT_EQ(asio.BlockMdl, nullptr);
        },
        thirtyTwoBit);
  }
}

TEST_F(AsioRequests, ABadBlockFailsAndLeavesNoDescriptor) {
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    sim::UserAddressSpace& space = sim::UserAddressSpace::Current();
    const ULONG ringFrames = 256 * 64;
    const ULONG needed = sizeof(AsioSharedBlock) + ringFrames * 2 * 14;
    auto* block = static_cast<uint8_t*>(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, needed));
    ASSERT_NE(block, nullptr);
    *reinterpret_cast<ULONG*>(block) = sizeof(AsioSharedBlock);
    auto* readOnly = static_cast<uint8_t*>(VirtualAlloc(nullptr, needed, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY));
    ASSERT_NE(readOnly, nullptr);
    uint8_t notUserMemory[64] = {};
    struct Case {
      const char* what;
      ULONGLONG address;
      ULONG length;
    } cases[] = {
        {"memory that is not the caller's", reinterpret_cast<ULONG_PTR>(notUserMemory), needed},
        {"a range past the allocation", reinterpret_cast<ULONG_PTR>(block), needed + 0x10000},
        {"read-only memory", reinterpret_cast<ULONG_PTR>(readOnly), needed},
        {"no address", 0, needed},
        {"rings that do not fit the length", reinterpret_cast<ULONG_PTR>(block), needed - 1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASIO_CREATE_BUFFERS_RECORD record = {0, 256, ringFrames, 0, c.address, c.length, 0};
      EXPECT_EQ(client.Request(IOCTL_ASIO_CREATE_BUFFERS, &record, sizeof(record)),
                DWORD(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(Service().BlockMdl, nullptr);
      EXPECT_EQ(space.lockCount(), 0u);
      EXPECT_EQ(space.systemViewCount(), 0u);
    }
    // A header size that leaves the rings outside the block.
    *reinterpret_cast<ULONG*>(block) = 0x1000;
    ASIO_CREATE_BUFFERS_RECORD record = {0, 256, ringFrames, 0, reinterpret_cast<ULONG_PTR>(block), needed, 0};
    EXPECT_EQ(client.Request(IOCTL_ASIO_CREATE_BUFFERS, &record, sizeof(record)),
              DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(space.lockCount(), 0u);
    GlobalFree(block);
    VirtualFree(readOnly, 0, MEM_RELEASE);
  });
}

TEST_F(AsioRequests, ASettingsWriteRaisesTheResetFlagOnce) {
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ASSERT_EQ(client.RegisterEvents(nullptr), 0u);
    ASSERT_EQ(client.CreateBuffers(256), 0u);
    ASSERT_EQ(client.Start(), 0u);
    EXPECT_EQ(client.FetchEventFlags(), 0u);

    SETTINGS_RECORD record = {};
    std::vector<uint8_t> wire(sizeof(SETTINGS_RECORD) + 4);
    ASSERT_EQ(client.Request(IOCTL_DEV_GET_SETTINGS, wire.data(), DWORD(wire.size())), 0u);
    std::memcpy(&record, wire.data(), sizeof(record));
    record.BufSize2 = record.BufSize2 == 5 ? 6 : 5;
    std::memcpy(wire.data(), &record, sizeof(record));
    ASSERT_EQ(client.Request(IOCTL_DEV_SET_SETTINGS, wire.data(), DWORD(wire.size())), 0u);

    EXPECT_EQ(WaitForSingleObject(client.statusEvent(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(client.FetchEventFlags(), ULONG{kAsioEventReset});
    EXPECT_EQ(client.FetchEventFlags(), 0u) << "fetching clears the flags";
  });
}

TEST_F(AsioRequests, AGroupRateChangeRaisesTheRateFlagOnlyWhenTheRateChanges) {
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ASSERT_EQ(client.RegisterEvents(nullptr), 0u);
    ASIO_RATE_RECORD same = {0, client.SampleRate(), 1};
    ASSERT_EQ(client.Request(IOCTL_ASIO_SET_SAMPLE_RATE, &same, sizeof(same)), 0u);
    EXPECT_EQ(client.FetchEventFlags(), 0u);
    ASIO_RATE_RECORD other = {0, 96000, 1};
    ASSERT_EQ(client.Request(IOCTL_ASIO_SET_SAMPLE_RATE, &other, sizeof(other)), 0u);
    EXPECT_EQ(WaitForSingleObject(client.statusEvent(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(client.FetchEventFlags(), ULONG{kAsioEventRateChanged});
    EXPECT_EQ(client.SampleRate(), 96000u);
  });
}

// The small requests, each answered into its own record.
TEST_F(AsioRequests, SmallRequestsAnswerIntoTheirRecords) {
  SetLevel(0, 1);
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ASSERT_EQ(client.ChangeRate(48000), 0u);
    EXPECT_EQ(client.SampleSize(), 4u) << "the settings ask for 32-bit samples";

    // Engine and bus at 48 kHz, identity filters (delay 3), level 0:
    // output 3 + 48 + (2 x 1 x 48000 + 500) / 1000 = 147; input 49 + 3 = 52.
    ASIO_LATENCY_RECORD latency = {};
    ASSERT_EQ(client.Request(IOCTL_ASIO_GET_LATENCIES, &latency, sizeof(latency)), 0u);
    EXPECT_EQ(latency.InputLatency, 52u);
    EXPECT_EQ(latency.OutputLatency, 147u);

    // Client values are kept for the client, with the size report beside.
    ASIO_CLIENT_INFO_RECORD info = {0, {1, 48000}};
    ASSERT_EQ(client.Request(IOCTL_ASIO_SET_CLIENT_INFO, &info, sizeof(info)), 0u);
    ASSERT_EQ(client.CreateBuffers(64), 0u);
    ASIO_CLIENT_INFO_RECORD read = {};
    ASSERT_EQ(client.Request(IOCTL_ASIO_GET_CLIENT_INFO, &read, sizeof(read)), 0u);
    EXPECT_EQ(read.ClientValues[0], 1u);
    EXPECT_EQ(read.ClientValues[1], 48000u);
    EXPECT_EQ(read.BufferFrames, 64u);
    EXPECT_EQ(read.Preferred, 48u) << "the table's size at 48 kHz, level 0";

    ULONG clockFlag = 0xEEEEEEEE;
    ASSERT_EQ(client.Request(IOCTL_ASIO_GET_CLOCK_FLAG, &clockFlag, sizeof(clockFlag)), 0u);
    EXPECT_EQ(clockFlag, 0u);

    ASIO_VALUE_RECORD sync = {0, 1};
    ASSERT_EQ(client.Request(IOCTL_ASIO_SYNC_BUS_TIME, &sync, sizeof(sync)), 0u);
    EXPECT_NE(Service().BusTimeOffset, 0) << "bus frames counted from the bus start";
    sync.Value = 0;
    ASSERT_EQ(client.Request(IOCTL_ASIO_SYNC_BUS_TIME, &sync, sizeof(sync)), 0u);
    EXPECT_EQ(Service().BusTimeOffset, 0);

    ASIO_VENDOR_VALUE_RECORD vendor = {0, 0x1234, 0};
    ASSERT_EQ(client.Request(IOCTL_ASIO_SEND_VENDOR_VALUE, &vendor, sizeof(vendor)), 0u);
  });
  const std::vector<sim::unit::VendorRequest> sent = rig->units()[0]->unit().VendorRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value, 0x1234);
}

// The client's ASIO thread sets everything up and ends without closing
// anything: the kernel's watcher lets go of all of it.
TEST_F(AsioRequests, TheWatcherCleansUpAfterAClientWhoseThreadEnded) {
  const LONG references = Context(kHighSpeed)->ReferenceCount;
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    StreamOnAsioThread(client, [] {});
    // The watcher runs once the thread is gone.
    Sleep(10);
    CAsioService& asio = Service();
    EXPECT_EQ(asio.Block, nullptr);
    EXPECT_EQ(asio.BlockMdl, nullptr);
    EXPECT_EQ(asio.CurrentCycleState(), AsioCycleIdle);
    EXPECT_EQ(asio.DeviceGoneEvent, nullptr);
    EXPECT_EQ(asio.StatusEvent, nullptr);
    EXPECT_EQ(asio.WatchedThread, nullptr);
    EXPECT_EQ(Group().Running, 0u);
    EXPECT_EQ(Group().SwitchEvent, nullptr);
    EXPECT_EQ(Group().StatusEvent, nullptr);
    EXPECT_EQ(Group().Members[0].Record, nullptr);
    EXPECT_EQ(sim::UserAddressSpace::Current().lockCount(), 0u);
    // The device handle is the only reference the client still holds.
    EXPECT_EQ(Context(kHighSpeed)->ReferenceCount, references + 1);
    // Already released: the client's own requests change nothing now.
    EXPECT_EQ(client.UnregisterEvents(), 0u);
  });
  EXPECT_EQ(Context(kHighSpeed)->ReferenceCount, references);
}

// An unregister stops the watcher: the client's later death changes
// nothing.
TEST_F(AsioRequests, UnregisterStopsTheWatcher) {
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    ClientThread asioThread([&] {
      asioThread.WaitForGo();
      ASSERT_EQ(client.RegisterEvents(asioThread.handle()), 0u);
      EXPECT_NE(Service().WatchedThread, nullptr);
      EXPECT_EQ(client.UnregisterEvents(), 0u);
      EXPECT_EQ(Service().WatchedThread, nullptr);
      EXPECT_EQ(client.CreateBuffers(256), 0u);
    });
    asioThread.Join();
    Sleep(10);
    EXPECT_NE(Service().Block, nullptr) << "no watcher was left to clean up";
  });
}

// The process lets go of its handle mid-stream and its thread ends: the
// mapping stays valid until the watcher unmaps it, and nothing leaks (the
// rig's verifier checks at unload).
TEST_F(AsioRequests, AClientClosingItsHandleMidStreamLeaksNothing) {
  const LONG references = Context(kHighSpeed)->ReferenceCount;
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    StreamOnAsioThread(client, [&] { client.CloseDevice(); });
    Sleep(10);
    EXPECT_EQ(Service().BlockMdl, nullptr);
    EXPECT_EQ(sim::UserAddressSpace::Current().lockCount(), 0u);
  });
  EXPECT_EQ(Context(kHighSpeed)->ReferenceCount, references);
}

// A second unit keeps the driver loaded when the client lets go of the
// first from its own thread.
class AsioRemoval : public AsioRequests {
 protected:
  std::vector<const char*> UnitSetups() const override { return {"hs", "hs"}; }
};

// The unit goes while the client streams: the client hears of it through
// its device-gone event, the removal has already let go of its block and
// events, every later request is refused before any handler runs (the
// ASIO driver's own letting go included), and a replugged unit serves a
// new client.
TEST_F(AsioRemoval, UnplugMidStreamTellsTheClientAndAReplugServesANewOne) {
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    StreamOnAsioThread(client, [&] {
      rig->units()[0]->Unplug();
      EXPECT_EQ(WaitForSingleObject(client.deviceGoneEvent(), 0), WAIT_OBJECT_0);
      EXPECT_EQ(sim::UserAddressSpace::Current().lockCount(), 0u) << "the block was let go at removal";
      // STATUS_DELETE_PENDING, also for the ASIO driver's device-gone handling.
      EXPECT_EQ(client.CreateBuffers(256), DWORD(ERROR_ACCESS_DENIED));
      EXPECT_EQ(client.Start(), DWORD(ERROR_ACCESS_DENIED));
      EXPECT_EQ(client.DisposeBuffers(), DWORD(ERROR_ACCESS_DENIED));
      EXPECT_EQ(client.UnregisterEvents(), DWORD(ERROR_ACCESS_DENIED));
      client.CloseDevice();
    });
  });
  EXPECT_EQ(Group().SwitchEvent, nullptr);
  EXPECT_EQ(Group().Members[0].Record, nullptr);

  std::string error;
  rig->Attach(*sim::rig::ParseUnitSetup("hs", &error));
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    EXPECT_EQ(client.RegisterEvents(nullptr), 0u);
    EXPECT_EQ(client.CreateBuffers(256), 0u);
    EXPECT_EQ(client.Start(), 0u);
  });
}

// The unit goes, then the client dies without a word: the removal already
// let go of what the client gave the kernel, so the driver unloads at the
// client's last handle with no thread of its own left behind.
TEST_F(AsioRemoval, AClientDyingAfterItsUnitWentLeavesNothingBehind) {
  rig->RunClient([&] {
    AsioTestClient client(kHighSpeed);
    ASSERT_TRUE(client.Open());
    StreamOnAsioThread(client, [&] {
      rig->units()[0]->Unplug();
      EXPECT_EQ(WaitForSingleObject(client.deviceGoneEvent(), 0), WAIT_OBJECT_0);
      EXPECT_EQ(Service().WatchedThread, nullptr) << "the watcher ended with the unit";
      EXPECT_EQ(Service().DeviceGoneEvent, nullptr);
      EXPECT_EQ(Service().StatusEvent, nullptr);
    });
  });
  std::string error;
  EXPECT_TRUE(rig->Stop(&error)) << error;
}

}  // namespace
}  // namespace controltest
