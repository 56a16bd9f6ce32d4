// The MIDI pipes on the simulated unit: output sent in transfers of one
// maximum packet, the input reader's halt and recovery by the pipe worker,
// stops that cancel, and the transfer pools' allocation failures.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sim/pool.h"
#include "platform/sim/verifier.h"
#include "tests/driver/usb/usb_fixture.h"

namespace {

using sim::unit::kMidiInEndpoint;
using sim::unit::kMidiOutEndpoint;
using sim::unit::MidiPacket;

ULONG AsPacket(const MidiPacket& bytes) {
  // Packs the four bytes with byte 0 lowest. Byte 3 is widened to ULONG before the 24-bit shift,
  // because a uint8_t promotes to int and a value of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<ULONG>(bytes[3]) << 24;
}

// A note-on on cable 0 that differs for every i below 16384.
MidiPacket Note(unsigned i) {
  // The low 7 bits of i go into byte 2 and the next 7 bits into byte 3; for example, i = 300 gives
  // 44 and 2.
  return {0x09, 0x90, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>((i >> 7) & 0x7F)};
}

// Reads a pipe's fields as the driver does, under its lock.
template <typename Pipe, typename Read>
auto Locked(Pipe& pipe, Read read) {
  // Copies the field while the pipe lock is held and returns the copy after unlocking, so callers
  // never touch the pipe unlocked.
  pipe.LockPipe();
  auto value = read(pipe);
  pipe.UnlockPipe();
  return value;
}
LONG Halted(CMidiPipe& pipe) { return Locked(pipe, [](CMidiPipe& p) { return p.Halted; }); }
LONG HaltTicks(CMidiPipe& pipe) { return Locked(pipe, [](CMidiPipe& p) { return p.HaltTicks; }); }
LONG Stopping(CMidiPipe& pipe) { return Locked(pipe, [](CMidiPipe& p) { return p.Stopping; }); }
// The pipe's BOOL result is turned into bool by comparing against FALSE.
bool QueueEmpty(CMidiOutPipe& pipe) { return Locked(pipe, [](CMidiOutPipe& p) { return p.QueueEmpty() != FALSE; }); }
ULONG Queued(CMidiOutPipe& pipe) { return Locked(pipe, [](CMidiOutPipe& p) { return p.QueuedPackets(); }); }

// Collects every packet the reader delivers, in order of arrival.
class RecordingInputSide : public IMidiInputSide {
 public:
  VOID OnPacketsReceived(const ULONG* packets, ULONG count) override {
    std::lock_guard guard(lock_);
    // Appends under the same mutex that received() copies under, so the test never reads the
    // vector while a delivery appends to it.
    received_.insert(received_.end(), packets, packets + count);
  }
  std::vector<ULONG> received() const {
    std::lock_guard guard(lock_);
    return received_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<ULONG> received_;
};

class MidiPipeTest : public UsbDeviceTest {
 protected:
  // Installs the recording input side under the pipe lock, then runs 3 ms so the first read is on
  // the bus before a test arms a transfer failure.
  CUsbDevice& AttachRunning() {
    CUsbDevice& usb = Attach();
    EXPECT_TRUE(g_usbHost.pipesInstalled);
    usb.MidiIn.LockPipe();
    usb.MidiIn.InputSide = &input;
    usb.MidiIn.UnlockPipe();
    // Let the first read reach the bus (a few frames) before faults are
    // armed.
    machine.RunFor(3 * sim::kMillisecond);
    EXPECT_TRUE(usb.MidiIn.InFlight());
    return usb;
  }

  void Queue(CUsbDevice& usb, unsigned first, unsigned count) {
    usb.MidiOut.LockPipe();
    // Every packet of the batch is queued under one hold of the lock. OnQueueWritten is then
    // called once, after unlocking, for the whole batch.
    for (unsigned i = first; i < first + count; ++i) ASSERT_TRUE(usb.MidiOut.QueuePacket(AsPacket(Note(i))));
    usb.MidiOut.UnlockPipe();
    usb.MidiOut.OnQueueWritten();
  }

  static void Tick(CMidiPipe& pipe, CUsbDevice& usb, ULONG event, unsigned times) {
    // Calls the halt tick directly, `times` times, so tests choose the exact tick count instead of
    // waiting for the worker's timer.
    for (unsigned i = 0; i < times; ++i) pipe.CountHaltTick(&usb.PipeWorker, event);
  }

  // The reader's next transfer fails after delivering `first`.
  void HaltReaderAfter(CUsbDevice& usb, const MidiPacket& first, const MidiPacket& later) {
    Unit().FailNextTransfers(kMidiInEndpoint, 1);
    Unit().PlayMidiScript({{1000, first}, {200'000, later}});
    // Fails the test if the reader has not halted within 50 ms. Once halted, no read may be left
    // in flight.
    ASSERT_TRUE(machine.RunUntil([&] { return Halted(usb.MidiIn) != 0; }, 50 * sim::kMillisecond));
    EXPECT_FALSE(usb.MidiIn.InFlight());
  }

  RecordingInputSide input;
};

TEST_F(MidiPipeTest, QueuedOutputGoesOutOneMaximumPacketAtATime) {
  CUsbDevice& usb = AttachRunning();
  ASSERT_EQ(usb.MidiOutPipe.MaximumPacketSize, 512);
  Queue(usb, 0, 300);
  // Waits up to 100 ms until all 300 packets have reached the unit.
  ASSERT_TRUE(machine.RunUntil([&] { return Unit().ReceivedMidi().size() == 300; }, 100 * sim::kMillisecond));

  const auto received = Unit().ReceivedMidi();
  std::map<uint64_t, size_t> perTransfer;  // one bulk transfer per microframe
  for (size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(received[i].packet, Note(static_cast<unsigned>(i))) << i;
    // Groups the received packets by the microframe they arrived in; each group is one bulk
    // transfer.
    ++perTransfer[received[i].microframe];
  }
  std::vector<size_t> sizes;
  for (const auto& [microframe, packets] : perTransfer) sizes.push_back(packets);
  // A 512-byte maximum packet holds 128 four-byte MIDI packets, so 300 packets go out as 128 + 128
  // + 44.
  EXPECT_EQ(sizes, (std::vector<size_t>{128, 128, 44}));
  EXPECT_TRUE(QueueEmpty(usb.MidiOut));
  EXPECT_FALSE(usb.MidiOut.InFlight());
}

TEST_F(MidiPipeTest, OutputWrittenWhileThePipeIsStoppedIsDiscarded) {
  CUsbDevice& usb = AttachRunning();
  usb.MidiOut.LockPipe();
  // Setting the state directly under the lock makes the following Queue meet a stopped pipe.
  usb.MidiOut.PipeState = MidiPipeStopped;
  usb.MidiOut.UnlockPipe();
  Queue(usb, 0, 10);
  // The queue is already empty right after queuing, so the ten packets were dropped, not held for
  // later.
  EXPECT_TRUE(QueueEmpty(usb.MidiOut));
  machine.RunFor(5 * sim::kMillisecond);
  EXPECT_TRUE(Unit().ReceivedMidi().empty());
}

TEST_F(MidiPipeTest, AFailedOutputTransferHaltsTheSenderUntilTheWorkerRecoversIt) {
  CUsbDevice& usb = AttachRunning();
  Unit().FailNextTransfers(kMidiOutEndpoint, 1);
  Queue(usb, 0, 5);
  ASSERT_TRUE(machine.RunUntil([&] { return Halted(usb.MidiOut) != 0; }, 20 * sim::kMillisecond));
  // Halted: output accumulates and nothing is sent.
  Queue(usb, 5, 5);
  machine.RunFor(5 * sim::kMillisecond);
  // While halted, the five new packets stay queued and nothing reaches the unit.
  EXPECT_EQ(Queued(usb.MidiOut), 5u);
  EXPECT_TRUE(Unit().ReceivedMidi().empty());

  // Exactly the threshold number of ticks triggers the worker's recovery of the sender.
  Tick(usb.MidiOut, usb, kRecoverMidiOutEvent, kHaltTicksBeforeRecovery);
  ASSERT_TRUE(machine.RunUntil([&] { return Halted(usb.MidiOut) == 0; }, 20 * sim::kMillisecond));
  EXPECT_TRUE(QueueEmpty(usb.MidiOut));  // recovery drops what piled up
  // Recovery resets the tick count, and a new packet is then sent normally.
  EXPECT_EQ(HaltTicks(usb.MidiOut), 0);

  Queue(usb, 100, 1);
  ASSERT_TRUE(machine.RunUntil([&] { return Unit().ReceivedMidi().size() == 1; }, 20 * sim::kMillisecond));
  EXPECT_EQ(Unit().ReceivedMidi()[0].packet, Note(100));
}

TEST_F(MidiPipeTest, AFailedReadHaltsTheReaderAndTheHundredthTickRestartsIt) {
  CUsbDevice& usb = AttachRunning();
  const MidiPacket first = Note(1), later = Note(2);
  HaltReaderAfter(usb, first, later);
  EXPECT_EQ(input.received(), (std::vector<ULONG>{AsPacket(first)}));

  // One tick short of the threshold leaves the reader halted with 99 ticks counted.
  Tick(usb.MidiIn, usb, kRecoverMidiInEvent, kHaltTicksBeforeRecovery - 1);
  machine.RunFor(5 * sim::kMillisecond);
  EXPECT_NE(Halted(usb.MidiIn), 0);
  EXPECT_EQ(HaltTicks(usb.MidiIn), 99);

  Tick(usb.MidiIn, usb, kRecoverMidiInEvent, 1);
  // The final tick makes the worker restart the reader: it is unhalted with a read in flight, then
  // the later note arrives.
  ASSERT_TRUE(machine.RunUntil([&] { return Halted(usb.MidiIn) == 0 && usb.MidiIn.InFlight(); },
                               20 * sim::kMillisecond));
  EXPECT_EQ(HaltTicks(usb.MidiIn), 0);
  ASSERT_TRUE(machine.RunUntil([&] { return input.received().size() == 2; }, 300 * sim::kMillisecond));
  EXPECT_EQ(input.received(), (std::vector<ULONG>{AsPacket(first), AsPacket(later)}));
}

TEST_F(MidiPipeTest, StoppingTheReaderCancelsItsReadAndReturnsAfterTheCompletion) {
  CUsbDevice& usb = AttachRunning();
  WithPipeEvent(usb, [&] { usb.MidiIn.StopPipe(); });
  EXPECT_FALSE(usb.MidiIn.InFlight());
  EXPECT_EQ(usb.MidiIn.Pool.Slots[0].InUse, 0);
  // The stop leaves slot 0 free, with its URB completed as cancelled.
  EXPECT_EQ(usb.MidiIn.Pool.Slots[0].UrbAddress()->UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(Halted(usb.MidiIn), 0);  // a cancelled read is no fault
  EXPECT_EQ(Stopping(usb.MidiIn), 0);

  // Data sent while stopped waits for the next read.
  Unit().PlayMidiScript({{500, Note(7)}});
  machine.RunFor(5 * sim::kMillisecond);
  EXPECT_TRUE(input.received().empty());
  // Restarting issues a new read, which picks up the note the unit sent while the reader was
  // stopped.
  WithPipeEvent(usb, [&] { usb.MidiIn.StartPipe(); });
  ASSERT_TRUE(machine.RunUntil([&] { return input.received().size() == 1; }, 20 * sim::kMillisecond));
}

TEST_F(MidiPipeTest, AHaltedReaderOfAnUnpluggedUnitIsNeitherResetNorRestarted) {
  // Each default is the opposite of what is expected, so the test fails if the removal callback
  // never runs.
  struct {
    bool connected = true;
    LONG halted = 0;
    LONG ticks = 0;
    bool inFlight = true;
  } seen;
  g_usbHost.options.onSurpriseRemoval = [&](CUsbDevice& usb) {
    seen.connected = usb.IsPortConnected();
    // Ticks past the threshold, yet the checks below expect the halt to remain, the count to stay
    // at kHaltTicksBeforeRecovery and no read to start, because the port is disconnected.
    Tick(usb.MidiIn, usb, kRecoverMidiInEvent, kHaltTicksBeforeRecovery + 5);
    machine.RunFor(5 * sim::kMillisecond);  // the worker has run its recovery
    seen.halted = Halted(usb.MidiIn);
    seen.ticks = HaltTicks(usb.MidiIn);
    seen.inFlight = usb.MidiIn.InFlight();
  };
  CUsbDevice& usb = AttachRunning();
  HaltReaderAfter(usb, Note(1), Note(2));
  unit->Unplug();

  EXPECT_FALSE(seen.connected);
  EXPECT_NE(seen.halted, 0);
  EXPECT_EQ(seen.ticks, static_cast<LONG>(kHaltTicksBeforeRecovery));
  EXPECT_FALSE(seen.inFlight);
  EXPECT_EQ(g_usbHost.removals, 1);
}

// ---- Pools ---------------------------------------------------------------------

// Blocks of the USB layer's tag (freed requests are quarantined by the
// platform for a while, so they are checked through the slots instead).
size_t UsbBlocks(sim::Machine& machine) {
  const auto usage = machine.pool().liveByTag();
  // Counts the live blocks under the USB layer's tag, or 0 if none are live.
  const auto found = usage.find(sim::FormatTag(kUsbPoolTag));
  return found != usage.end() ? found->second.blocks : 0;
}

// Fails the first, second, ... allocation of `create` until it succeeds;
// every failure must leave the USB layer's block count where it was.
template <typename Create, typename Empty>
unsigned FailEachAllocation(sim::Machine& machine, Create create, Empty empty) {
  unsigned failures = 0;
  // The nth allocation from now fails, for n = 1, 2, … until create succeeds, with a cap of 199
  // attempts. Failing is switched off before the checks so they allocate normally.
  for (uint64_t n = 1; n < 200; ++n) {
    const size_t before = UsbBlocks(machine);
    machine.pool().FailNthAllocation(n);
    const bool created = create();
    machine.pool().StopFailing();
    if (created) break;
    ++failures;
    EXPECT_EQ(UsbBlocks(machine), before) << "allocation " << n;
    EXPECT_TRUE(empty()) << "allocation " << n;
  }
  return failures;
}

TEST_F(UsbDeviceTest, ABulkPoolWhoseAllocationFailsLeavesNothingAllocated) {
  CUsbDevice& usb = Attach();
  // A separate pipe, so that its pool can be created and freed without touching the device's own
  // running pipes.
  auto spare = std::make_unique<CMidiInPipe>();
  spare->Setup(&usb, &usb.MidiInPipe, nullptr);
  const CTransferSlot& slot = spare->Pool.Slots[0];
  const unsigned failures = FailEachAllocation(
      machine, [&] { return spare->CreatePool() != FALSE; },
      [&] { return slot.Request == nullptr && slot.Urb == nullptr && slot.BufferAddress == nullptr; });
  // After the failures, the successful create fills slot 0 with a request, a bulk transfer block
  // and a buffer of kMidiTransferBytes.
  EXPECT_GE(failures, 3u);  // request, transfer block, buffer
  EXPECT_NE(slot.Request, nullptr);
  EXPECT_EQ(slot.UrbSize, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  EXPECT_EQ(slot.BufferSize, kMidiTransferBytes);
  spare->FreePool();
}

TEST_F(UsbDeviceTest, IsochronousPoolsGetTheirBlocksAndContiguousBuffersOrNothing) {
  CUsbDevice& usb = Attach();
  auto pool = std::make_unique<ISO_POOL>();
  auto noUrbs = [&] {
    for (const CIsoSlot& slot : pool->Slots)
      if (slot.Request != nullptr || slot.Urb != nullptr) return false;
    return true;
  };
  auto noBuffers = [&] {
    for (const CIsoSlot& slot : pool->Slots)
      if (slot.BufferAddress != nullptr) return false;
    return true;
  };

  constexpr ULONG kMilliseconds = 4;
  // The failure count must be at least two for each of kIsoSlotsPerDirection slots, matching the
  // Request and Urb that noUrbs checks per slot.
  EXPECT_GE(FailEachAllocation(
                machine,
                [&] { return PrepareIsoPool(pool.get(), nullptr, usb.LowerDeviceObject, kMilliseconds, 4) != FALSE; },
                noUrbs),
            2u * kIsoSlotsPerDirection);
  for (const CIsoSlot& slot : pool->Slots) {
    // Eight packets per millisecond: 4 ms gives 32 packets, and a URB size of 152 + 12 × 32 = 536.
    EXPECT_EQ(slot.PacketCount, kMilliseconds * 8);
    EXPECT_EQ(slot.UrbSize, 152 + 12 * kMilliseconds * 8);
    EXPECT_EQ(slot.FrameBytes, 16u);
  }

  EXPECT_GE(FailEachAllocation(machine, [&] { return AllocateIsoBuffers(pool.get(), 81920 + 1) != FALSE; }, noBuffers),
            kIsoSlotsPerDirection);
  for (const CIsoSlot& slot : pool->Slots) {
    ASSERT_NE(slot.BufferAddress, nullptr);
    // 81921 bytes round up to 21 pages of 4096, which is 86016 = 81920 + 4096.
    EXPECT_EQ(slot.BufferSize, 81920u + 4096u);  // whole pages
    // Each buffer must end at or below 2^32 in physical memory.
    EXPECT_LE(static_cast<ULONGLONG>(MmGetPhysicalAddress(slot.BufferAddress).QuadPart) + slot.BufferSize,
              0x1'0000'0000ull);
  }

  // Slots are taken up to the pool's limit and released once each.
  pool->MaximumInUse = 2;
  CTransferSlot* a = AcquireSlot(pool.get());
  CTransferSlot* b = AcquireSlot(pool.get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(AcquireSlot(pool.get()), nullptr);
  ReleaseSlot(pool.get(), a);
  // The second release of the same slot does not decrement again, so InUseCount stays at 1.
  ReleaseSlot(pool.get(), a);
  EXPECT_EQ(pool->InUseCount, 1);
  ReleaseSlot(pool.get(), b);
  EXPECT_EQ(pool->InUseCount, 0);

  // After the URBs and then the buffers are released, both emptiness checks hold for every slot.
  ReleaseIsoPool(pool.get());
  FreeIsoBuffers(pool.get());
  EXPECT_TRUE(noUrbs());
  EXPECT_TRUE(noBuffers());
}

}  // namespace
