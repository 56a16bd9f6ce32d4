// The host controller's frame clock and its transfer schedule: queuing,
// isochronous ASAP placement, moving packets each microframe, completion,
// cancellation and unplugging. Control requests are control_requests.cpp.

#include "platform/usb/host_controller.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "platform/sim/io_manager.h"
#include "platform/sim/pnp.h"
#include "platform/usb/bus_driver.h"
#include "platform/usb/driver_keys.h"
#include "platform/usb/transfer_state.h"
#include <usbdlib.h>

namespace sim::usb {
namespace {

// A late ASAP request starts this many frames after the frame in progress.
constexpr uint64_t kAsapLeadFrames = 3;
// Upper bound on an isochronous request's NumberOfPackets, and also on how many frames ahead an
// explicit StartFrame may lie.
constexpr ULONG kMaxIsoPackets = 1024;

// Completes a request the schedule did not queue, with the URB's status
// (when there is a URB) and the request's status derived from it.
NTSTATUS CompleteUnqueued(PIRP irp, PURB urb, USBD_STATUS status) {
  // Without a URB the status argument is ignored: SubmitUrb passes 0 for a missing or truncated
  // URB, and the request still fails with STATUS_INVALID_PARAMETER.
  if (urb != nullptr) urb->UrbHeader.Status = status;
  irp->IoStatus.Status = urb != nullptr ? NtStatusFromUsbd(status) : STATUS_INVALID_PARAMETER;
  irp->IoStatus.Information = 0;
  // The status is read before completion because the IRP belongs to its owner again once
  // IoCompleteRequest returns.
  const NTSTATUS result = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return result;
}

}  // namespace

// Success, cancellation and a vanished device keep their meaning, and malformed-request statuses
// become STATUS_INVALID_PARAMETER; everything else, stalls, halts and transaction errors included,
// becomes STATUS_UNSUCCESSFUL.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status) {
  switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_BAD_START_FRAME:
    case USBD_STATUS_BUFFER_TOO_SMALL:
    case USBD_STATUS_INTERFACE_NOT_FOUND: return STATUS_INVALID_PARAMETER;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// ---- devices ----------------------------------------------------------------

AttachedUnit::AttachedUnit(HostController& controller, const sim::unit::UnitConfig& config,
                           uint8_t address)
    : controller_(controller),
      unit_(std::make_unique<sim::unit::TarvikUnit>(config)),
      address_(address),
      configurationDescriptor_(unit_->configurationDescriptor()) {
  // Every pipe's queue head is initialized, including those past pipeCount_, so each list is valid
  // from construction on.
  for (auto& pipe : pipes_) InitializeListHead(&pipe.queue);
  // One pipe per endpoint address, whichever settings it appears in.
  const auto* configuration =
      reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configurationDescriptor_.data());
  // Holds the number of the most recent interface descriptor, so each endpoint is credited to the
  // interface it follows.
  UCHAR interface = 0;
  // Walks the configuration descriptor from its start, resuming each search just past the
  // descriptor last returned, until the parser returns null.
  for (PVOID at = configurationDescriptor_.data();;) {
    auto* descriptor = USBD_ParseDescriptors(configurationDescriptor_.data(),
                                             configuration->wTotalLength, at, -1);
    if (descriptor == nullptr) break;
    at = reinterpret_cast<PUCHAR>(descriptor) + descriptor->bLength;
    if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE)
      interface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(descriptor)->bInterfaceNumber;
    if (descriptor->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
    const UCHAR address = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(descriptor)->bEndpointAddress;
    bool known = false;
    // An endpoint address already seen in an earlier alternate setting keeps its first pipe and
    // that pipe's interface number.
    for (size_t i = 0; i < pipeCount_; ++i) known |= pipes_[i].address == address;
    // Addresses beyond kMaxPipes distinct ones are dropped; only address and interface are set
    // here, and the pipe keeps its defaults for the rest.
    if (known || pipeCount_ == kMaxPipes) continue;
    pipes_[pipeCount_].address = address;
    pipes_[pipeCount_].interface = interface;
    ++pipeCount_;
  }
}

// Reads the atomic gone_ flag without taking the schedule lock.
bool AttachedUnit::connected() const { return controller_.IsConnected(*this); }
void AttachedUnit::Unplug() { controller_.Unplug(*this); }

// ---- controller -------------------------------------------------------------

HostController::HostController(Machine& machine, unsigned index, std::u16string name,
                               uint32_t startFrame, PDRIVER_OBJECT hubDriver, UsbmonCapture& capture)
    : machine_(machine),
      index_(index),
      name_(std::move(name)),
      startFrame_(startFrame),
      epoch_(machine.Now()),
      hubDriver_(hubDriver),
      capture_(capture) {
  // The notification timer is made periodic by StartClockLocked; the DPC carries this controller
  // as its context.
  KeInitializeSpinLock(&scheduleLock_);
  KeInitializeTimerEx(&frameTimer_, NotificationTimer);
  KeInitializeDpc(&frameDpc_, FrameDpc, this);
}

HostController::~HostController() = default;

// Whole milliseconds since epoch_, counted on from startFrame_: startFrame_ 100 and 2.5 ms elapsed
// give frame 102. It reads no guarded state, so it needs no lock.
uint64_t HostController::CurrentFrame() const {
  return startFrame_ + (machine_.Now() - epoch_) / kMillisecond;
}

Device& HostController::Attach(const sim::unit::UnitConfig& config, const std::u16string& service,
                               const std::function<void(sim::unit::TarvikUnit&)>& prepare) {
  // Addresses follow attach order from 1, so the third unit attached gets address 3; devices_ is
  // only appended to here.
  auto owned = std::make_unique<AttachedUnit>(*this, config,
                                              static_cast<uint8_t>(devices_.size() + 1));
  AttachedUnit& device = *owned;
  NTSTATUS status = CreatePdo(hubDriver_, &device, &device.pdo_);
  // The throw comes before the unit joins devices_, so the unique_ptr frees it.
  if (!NT_SUCCESS(status)) throw std::runtime_error("cannot create the unit's device object");
  DeviceInfo& info = InfoOf(device.pdo_);
  // Address 2 on controller index 0 gives Port_#2.Hub_#1.
  info.location = "Port_#" + std::to_string(device.address()) + ".Hub_#" + std::to_string(index_ + 1);
  // May be empty when the registry refuses; the path is stored as is and handed to
  // ReleaseDriverKey on unplug.
  info.driverKeyPath = AssignDriverKey(machine_, config.serialNumber);

  KIRQL irql;
  KeAcquireSpinLock(&scheduleLock_, &irql);
  // The unit learns the current frame's first microframe before the DPC can see it, so its
  // microframe count starts at attach time.
  TellUnitLocked(device, CurrentFrame() * 8);
  devices_.push_back(std::move(owned));
  KeReleaseSpinLock(&scheduleLock_, irql);

  // Runs without the lock, after the unit is on the schedule and before PnP is told of the
  // arrival.
  if (prepare) prepare(*device.unit_);
  // The arrival result is only recorded for startStatus(); a failure does not undo the attach.
  device.startStatus_ = PnpManager::Of(machine_).DeviceArrived(device.pdo_, service);
  return device;
}

// A snapshot of raw pointers; devices_ keeps ownership of the units.
std::vector<Device*> HostController::devices() {
  KIRQL irql;
  KeAcquireSpinLock(&scheduleLock_, &irql);
  std::vector<Device*> result;
  for (auto& device : devices_) result.push_back(device.get());
  KeReleaseSpinLock(&scheduleLock_, irql);
  return result;
}

bool HostController::IsConnected(const AttachedUnit& device) const {
  // The acquire pairs with the release stores in Unplug and Shutdown that set gone_.
  return !device.gone_.load(std::memory_order_acquire);
}

void HostController::Unplug(AttachedUnit& device) {
  DoneList done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&scheduleLock_, &irql);
  // The exchange lets only the call that flipped gone_ go on to PnP removal; a repeated Unplug
  // just flushes again.
  const bool wasConnected = !device.gone_.exchange(true, std::memory_order_acq_rel);
  // Pending transfers on every pipe fail with DEVICE_GONE; they are gathered under the lock and
  // completed after it is released.
  for (size_t i = 0; i < device.pipeCount_; ++i)
    FlushQueue(device, device.pipes_[i], USBD_STATUS_DEVICE_GONE, &done);
  KeReleaseSpinLock(&scheduleLock_, irql);
  CompleteAll(&done);
  if (!wasConnected || device.pdo_ == nullptr) return;

  PnpManager::Of(machine_).SurpriseRemoveDevice(device.pdo_);
  // The key path is read from the device's info, so the key is released while the device object
  // still exists.
  ReleaseDriverKey(machine_, InfoOf(device.pdo_).driverKeyPath);
  // A function driver that is still attached keeps the object until teardown.
  if (device.pdo_->AttachedDevice == nullptr) {
    // Clearing pdo_ makes Shutdown skip this unit.
    IoDeleteDevice(device.pdo_);
    device.pdo_ = nullptr;
  }
}

// PnP removal runs first, without the schedule lock, for units still connected; a failed orderly
// remove falls back to surprise removal.
void HostController::Shutdown() {
  for (auto& device : devices_) {
    // Units that were unplugged were already surprise-removed by Unplug.
    if (device->pdo_ == nullptr || device->gone_) continue;
    const auto* node = PnpManager::Of(machine_).FindNode(device->pdo_);
    if (node != nullptr && node->state != PnpManager::NodeState::Removed &&
        !NT_SUCCESS(PnpManager::Of(machine_).RemoveDevice(device->pdo_)))
      PnpManager::Of(machine_).SurpriseRemoveDevice(device->pdo_);
  }
  DoneList done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&scheduleLock_, &irql);
  for (auto& device : devices_) {
    // Every unit is marked gone, so later submissions fail at once with DEVICE_GONE.
    device->gone_.store(true, std::memory_order_release);
    for (size_t i = 0; i < device->pipeCount_; ++i)
      FlushQueue(*device, device->pipes_[i], USBD_STATUS_DEVICE_GONE, &done);
  }
  // Cancelling under the lock stops further expiries, and clearing clockRunning_ makes a DPC
  // already waiting for the lock run no frames.
  KeCancelTimer(&frameTimer_);
  clockRunning_ = false;
  KeReleaseSpinLock(&scheduleLock_, irql);
  CompleteAll(&done);
  // With the lock released, a queued DPC is removed and any running one is waited for, so none
  // touches the controller afterwards.
  KeRemoveQueueDpc(&frameDpc_);
  KeFlushQueuedDpcs();
  for (auto& device : devices_) {
    // Objects that a function driver still holds survive this pass; the rest are deleted.
    if (device->pdo_ != nullptr && device->pdo_->AttachedDevice == nullptr) {
      IoDeleteDevice(device->pdo_);
      device->pdo_ = nullptr;
    }
  }
}

// ---- clock ------------------------------------------------------------------

void HostController::StartClockLocked() {
  // Idempotent; SubmitTransfer calls it for every request it queues.
  if (clockRunning_) return;
  clockRunning_ = true;
  // The frame in progress is the first one to run, once it has ended.
  nextFrame_ = CurrentFrame();
  // That frame's end in machine time: startFrame_ 100 and nextFrame_ 102 give epoch_ plus 3 ms.
  const uint64_t frameEnd = epoch_ + (nextFrame_ - startFrame_ + 1) * kMillisecond;
  LARGE_INTEGER due;
  // A negative due time is relative, so the first expiry lands at the frame's end and later ones
  // follow at the 1 ms period.
  due.QuadPart = -static_cast<LONGLONG>(frameEnd - machine_.Now());
  KeSetTimerEx(&frameTimer_, due, 1, &frameDpc_);
}

VOID HostController::FrameDpc(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<HostController*>(context)->RunEndedFrames();
}

// DISPATCH_LEVEL, from the frame timer's DPC.
void HostController::RunEndedFrames() {
  DoneList done;
  InitializeListHead(&done);
  // The DPC already runs at DISPATCH_LEVEL, so the AtDpcLevel variant is used.
  KeAcquireSpinLockAtDpcLevel(&scheduleLock_);
  const uint64_t current = CurrentFrame();
  // Catches up on every frame that has ended since the last run: nextFrame_ 10 and current 13 run
  // frames 10 to 12, eight microframes each, over all units in attach order. The loop stops early
  // when the last queued transfer leaves and clears clockRunning_.
  for (; clockRunning_ && nextFrame_ < current; ++nextFrame_)
    for (uint64_t microframe = nextFrame_ * 8; microframe < (nextFrame_ + 1) * 8; ++microframe)
      for (auto& device : devices_) RunMicroframe(*device, microframe, &done);
  KeReleaseSpinLockFromDpcLevel(&scheduleLock_);
  CompleteAll(&done);
}

void HostController::TellUnitLocked(AttachedUnit& device, uint64_t microframe) {
  // A late DPC in real-time mode may run frames the unit has passed; it
  // then keeps its own, later microframe.
  if (device.unitMicroframe_ != 0 && microframe <= device.unitMicroframe_) return;
  // An unitMicroframe_ of 0 means the unit was never told anything, so the first call always gets
  // through.
  device.unit_->BeginMicroframe(microframe);
  device.unitMicroframe_ = microframe;
}

void HostController::RunMicroframe(AttachedUnit& device, uint64_t microframe, DoneList* done) {
  // Gone units stay in devices_ but are skipped.
  if (device.gone_) return;
  TellUnitLocked(device, microframe);
  for (size_t i = 0; i < device.pipeCount_; ++i) {
    Pipe& pipe = device.pipes_[i];
    if (IsListEmpty(&pipe.queue)) continue;
    // Only the head of a bulk or interrupt queue is worked, and it stays there until it finishes,
    // so later requests wait behind it.
    if (pipe.type != UsbdPipeTypeIsochronous) {
      RunBulk(device, pipe, IrpOf(pipe.queue.Flink), done);
      continue;
    }
    for (PLIST_ENTRY entry = pipe.queue.Flink; entry != &pipe.queue;) {
      PIRP irp = IrpOf(entry);
      // The cursor moves on first because RunIsoPacket may finish this IRP, and its list entry is
      // then reused for the done list.
      entry = entry->Flink;
      const TransferState& state = StateOf(UrbOf(irp));
      if (microframe < state.startMicroframe) break;  // the queue is in start order
      // Full speed uses step 8, one packet on each frame's first microframe; high speed uses step
      // 1. For start 800, step 8 and microframe 816 the offset is 16, which is packet 2.
      const uint64_t offset = microframe - state.startMicroframe;
      if (offset % state.step != 0 || offset / state.step >= UrbOf(irp)->UrbIsochronousTransfer.NumberOfPackets)
        continue;
      RunIsoPacket(device, pipe, irp, microframe, done);
      // A stall halts the pipe and flushes the rest of its queue, so the saved cursor is no longer
      // valid.
      if (pipe.halted) break;
    }
  }
}

// ---- transfers --------------------------------------------------------------

NTSTATUS HostController::SubmitUrb(AttachedUnit& device, PIRP irp, PURB urb) {
  // A missing or truncated URB fails the IRP without the URB being touched.
  if (urb == nullptr || urb->UrbHeader.Length < sizeof(_URB_HEADER)) return CompleteUnqueued(irp, nullptr, 0);
  const USHORT function = urb->UrbHeader.Function;
  // Data transfers are queued on the schedule; every other function runs at once under the lock
  // and completes below.
  if (function == URB_FUNCTION_ISOCH_TRANSFER || function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
    return SubmitTransfer(device, irp, urb);

  DoneList done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&scheduleLock_, &irql);
  const USBD_STATUS status = device.gone_ ? USBD_STATUS_DEVICE_GONE : RunControlLocked(device, urb, &done);
  KeReleaseSpinLock(&scheduleLock_, irql);
  CompleteAll(&done);
  // Control requests never pend here; anything they flushed has already been completed.
  return CompleteUnqueued(irp, urb, status);
}


NTSTATUS HostController::SubmitTransfer(AttachedUnit& device, PIRP irp, PURB urb) {
  // The isochronous URB shares this view's leading fields, which supply the pipe handle, flags and
  // buffer for both kinds.
  auto& transfer = urb->UrbBulkOrInterruptTransfer;
  const bool isochronous = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  DoneList done;
  InitializeListHead(&done);

  KIRQL irql;
  KeAcquireSpinLock(&scheduleLock_, &irql);
  Pipe* pipe = nullptr;
  // The first failing check wins; the length check comes before the pipe handle is read, so the
  // handle lies inside the URB.
  if (device.gone_) {
    status = USBD_STATUS_DEVICE_GONE;
  } else if (urb->UrbHeader.Length < (isochronous ? offsetof(_URB_ISOCH_TRANSFER, IsoPacket)
                                                  : sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER))) {
    status = USBD_STATUS_INVALID_PARAMETER;
  } else if ((pipe = FindPipe(device, transfer.PipeHandle)) == nullptr) {
    status = USBD_STATUS_INVALID_PIPE_HANDLE;
  } else if (isochronous != (pipe->type == UsbdPipeTypeIsochronous) ||
             pipe->type == UsbdPipeTypeControl) {
    status = USBD_STATUS_INVALID_PARAMETER;
  } else if (pipe->halted) {
    status = USBD_STATUS_ENDPOINT_HALTED;
  } else if (transfer.TransferBuffer == nullptr && transfer.TransferBufferLength != 0) {
    status = USBD_STATUS_INVALID_PARAMETER;  // buffers are passed by address
  } else {
    TransferState& state = StateOf(urb);
    // The transfer state is reset on every submission, so a resubmitted URB starts fresh.
    state = TransferState{};
    // The pipe's index in pipes_ lets Finish find the pipe again.
    state.pipe = static_cast<uint8_t>(pipe - device.pipes_.data());
    if (isochronous) status = ScheduleIsochronous(device, *pipe, urb);
  }
  // A rejected request completes at once with its error, after the lock is released.
  if (status != USBD_STATUS_SUCCESS) {
    KeReleaseSpinLock(&scheduleLock_, irql);
    return CompleteUnqueued(irp, urb, status);
  }

  // Status, pending mark and queue entry are all set before the cancel routine is armed.
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  IoMarkIrpPending(irp);
  StateOf(urb).queued = true;
  InsertTailList(&pipe->queue, &irp->Tail.Overlay.ListEntry);
  // Counts queued requests; the clock stops when the count returns to zero.
  ++queuedTransfers_;
  CaptureUrb(device, *pipe, irp, false);
  // Arming the routine after queuing and then checking Cancel covers a cancel that came earlier:
  // if Dequeue wins, the request is finished as cancelled here; otherwise the cancel routine
  // finishes it once it holds the lock.
  IoSetCancelRoutine(irp, CancelTransfer);
  if (irp->Cancel && Dequeue(irp)) Finish(device, irp, USBD_STATUS_CANCELED, &done);
  StartClockLocked();
  KeReleaseSpinLock(&scheduleLock_, irql);
  CompleteAll(&done);
  return STATUS_PENDING;
}

USBD_STATUS HostController::ScheduleIsochronous(AttachedUnit& device, Pipe& pipe, PURB urb) {
  auto& transfer = urb->UrbIsochronousTransfer;
  const ULONG packets = transfer.NumberOfPackets;
  // A high-speed request must fill whole frames: 16 packets are accepted, 12 are not.
  const uint32_t step = device.highSpeed() ? 1 : 8;
  if (packets == 0 || packets > kMaxIsoPackets || (step == 1 && packets % 8 != 0))
    return USBD_STATUS_INVALID_PARAMETER;
  // The descriptors must lie inside the request the caller built.
  if (urb->UrbHeader.Length <
      offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR))
    return USBD_STATUS_INVALID_PARAMETER;
  // Each packet runs from its Offset to the next packet's Offset, and the last one to the buffer's
  // end; offsets 0, 192 and 384 over 576 bytes give three 192-byte packets. OUT packets may not
  // exceed maxPacket.
  for (ULONG k = 0; k < packets; ++k) {
    const ULONG begin = transfer.IsoPacket[k].Offset;
    const ULONG end = k + 1 < packets ? transfer.IsoPacket[k + 1].Offset : transfer.TransferBufferLength;
    if (begin > end || end > transfer.TransferBufferLength) return USBD_STATUS_INVALID_PARAMETER;
    if (!IsIn(pipe) && end - begin > pipe.maxPacket) return USBD_STATUS_INVALID_PARAMETER;
  }

  const uint64_t current = CurrentFrame();
  uint64_t start;
  // ASAP continuation: with nextMicroframe 1608 in frame 200, 1608 >= 1608, so the request follows
  // on directly; in frame 201 it would start at frame 204, microframe 1632.
  if (transfer.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
    // Directly after the previous request while that one is still on the
    // schedule; otherwise a little after the frame in progress.
    start = pipe.continues && pipe.nextMicroframe >= (current + 1) * 8
                ? pipe.nextMicroframe
                : (current + kAsapLeadFrames) * 8;
  } else {
    // The signed 32-bit difference survives counter wrap: current 0x100000005 and StartFrame 7
    // give ahead 2. A frame already begun or more than 1024 ahead is refused.
    const auto ahead = static_cast<int32_t>(transfer.StartFrame - static_cast<uint32_t>(current));
    if (ahead <= 0 || ahead > static_cast<int32_t>(kMaxIsoPackets)) return USBD_STATUS_BAD_START_FRAME;
    start = (current + static_cast<uint64_t>(ahead)) * 8;
  }
  // start 1632 with 10 full-speed packets leaves nextMicroframe at 1712 for the next ASAP request.
  pipe.continues = true;
  pipe.nextMicroframe = start + uint64_t{packets} * step;
  transfer.StartFrame = static_cast<ULONG>(start / 8);
  transfer.ErrorCount = 0;
  for (ULONG k = 0; k < packets; ++k) {
    // IN lengths start at zero and are filled in as packets run; every packet starts as
    // NOT_ACCESSED.
    if (IsIn(pipe)) transfer.IsoPacket[k].Length = 0;
    transfer.IsoPacket[k].Status = USBD_STATUS_NOT_ACCESSED;
  }
  TransferState& state = StateOf(urb);
  state.startMicroframe = start;
  state.step = step;
  return USBD_STATUS_SUCCESS;
}

void HostController::RunIsoPacket(AttachedUnit& device, Pipe& pipe, PIRP irp, uint64_t microframe,
                                  DoneList* done) {
  PURB urb = UrbOf(irp);
  auto& transfer = urb->UrbIsochronousTransfer;
  TransferState& state = StateOf(urb);
  // Recovers the packet index from the microframe; RunMicroframe calls this only on a packet's own
  // microframe.
  const ULONG k = static_cast<ULONG>((microframe - state.startMicroframe) / state.step);
  auto& packet = transfer.IsoPacket[k];
  // An injected failure is taken once, at the first packet, and turns every packet of the request
  // into a transaction error.
  if (k == 0) state.failed = device.unit_->TakeTransferFailure(pipe.address);

  using sim::unit::EndpointStatus;
  EndpointStatus outcome = EndpointStatus::NoResponse;
  size_t length = 0;
  if (!state.failed) {
    std::span<uint8_t> bytes = PacketSpan(transfer, k);
    if (IsIn(pipe)) {
      // The unit is offered at most maxPacket bytes, even when the caller's packet slot is larger.
      const auto result = device.unit_->IsoIn(pipe.address, bytes.first(std::min<size_t>(bytes.size(), pipe.maxPacket)));
      outcome = result.status;
      length = result.length;
    } else {
      outcome = device.unit_->IsoOut(pipe.address, bytes);
      length = bytes.size();
    }
  }
  switch (outcome) {
    case EndpointStatus::Ok:
    case EndpointStatus::Malformed:  // isochronous OUT has no handshake
      packet.Status = USBD_STATUS_SUCCESS;
      break;
    case EndpointStatus::Babble:
      packet.Status = USBD_STATUS_BABBLE_DETECTED;
      break;
    // A stall ends the request at once with STALL_PID, whatever packets remain, and halts the
    // pipe.
    case EndpointStatus::Stalled:
      if (Dequeue(irp)) Finish(device, irp, USBD_STATUS_STALL_PID, done);
      Halt(device, pipe, done);
      return;
    case EndpointStatus::NotActive:
      packet.Status = USBD_STATUS_DEV_NOT_RESPONDING;
      break;
    // Any other outcome, including NoResponse after an injected failure, is a transaction error
    // that moves no bytes.
    default:
      packet.Status = USBD_STATUS_XACT_ERROR;
      length = 0;
      break;
  }
  if (IsIn(pipe)) packet.Length = static_cast<ULONG>(length);
  // Babble and not-active packets count as errors but still report their IN length.
  if (packet.Status != USBD_STATUS_SUCCESS) ++state.errors;

  // Complete at the end of the last packet's microframe.
  if (k + 1 == transfer.NumberOfPackets && Dequeue(irp)) {
    // The request fails as a whole only when every packet failed; 3 errors in 8 packets still
    // complete with success and ErrorCount 3.
    transfer.ErrorCount = state.errors;
    Finish(device, irp,
           state.errors == transfer.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED
                                                    : USBD_STATUS_SUCCESS,
           done);
  }
}

void HostController::RunBulk(AttachedUnit& device, Pipe& pipe, PIRP irp, DoneList* done) {
  PURB urb = UrbOf(irp);
  auto& transfer = urb->UrbBulkOrInterruptTransfer;
  TransferState& state = StateOf(urb);
  sim::unit::TarvikUnit& unit = *device.unit_;
  // Failure injection is checked once per request, not on every microframe it waits.
  if (!state.started) {
    state.started = true;
    if (unit.TakeTransferFailure(pipe.address)) {
      if (Dequeue(irp)) Finish(device, irp, USBD_STATUS_XACT_ERROR, done);
      return;
    }
  }
  // The span is built before an IN result overwrites the length, so buffer.size() keeps the
  // requested length for the short-transfer check.
  const std::span<uint8_t> buffer{static_cast<uint8_t*>(transfer.TransferBuffer),
                                  transfer.TransferBufferLength};
  using sim::unit::EndpointStatus;
  EndpointStatus outcome;
  if (IsIn(pipe)) {
    // An IN request waits, NAKed, until the unit has something to send.
    if (!unit.IsHalted(pipe.address) && !unit.BulkInReady(pipe.address)) return;
    // Dequeue fails when the cancel routine owns the request, which is then left to it.
    if (!Dequeue(irp)) return;
    const auto result = unit.BulkIn(pipe.address, buffer);
    outcome = result.status;
    transfer.TransferBufferLength = static_cast<ULONG>(result.length);
  } else {
    if (!Dequeue(irp)) return;
    outcome = unit.BulkOut(pipe.address, buffer);
  }
  switch (outcome) {
    case EndpointStatus::Ok:
    case EndpointStatus::Nak:
      // An IN shorter than requested, such as 10 bytes into 64, fails with ERROR_SHORT_TRANSFER
      // unless USBD_SHORT_TRANSFER_OK is set.
      Finish(device, irp,
             IsIn(pipe) && transfer.TransferBufferLength < buffer.size() &&
                     !(transfer.TransferFlags & USBD_SHORT_TRANSFER_OK)
                 ? USBD_STATUS_ERROR_SHORT_TRANSFER
                 : USBD_STATUS_SUCCESS,
             done);
      return;
    case EndpointStatus::Stalled:
      transfer.TransferBufferLength = 0;
      Finish(device, irp, USBD_STATUS_STALL_PID, done);
      // This request is already off the queue, so Halt fails only the requests behind it.
      Halt(device, pipe, done);
      return;
    default:
      transfer.TransferBufferLength = 0;
      Finish(device, irp, USBD_STATUS_DEV_NOT_RESPONDING, done);
      return;
  }
}

// The endpoint stalled: everything behind the failed request fails too,
// and new requests fail until the pipe is reset.
void HostController::Halt(AttachedUnit& device, Pipe& pipe, DoneList* done) {
  // continues is cleared so the first ASAP request after a reset gets fresh placement.
  pipe.halted = true;
  pipe.continues = false;
  FlushQueue(device, pipe, USBD_STATUS_ENDPOINT_HALTED, done);
}

void HostController::FlushQueue(AttachedUnit& device, Pipe& pipe, USBD_STATUS status, DoneList* done) {
  // The next entry is read before Finish moves the IRP onto the done list.
  for (PLIST_ENTRY entry = pipe.queue.Flink; entry != &pipe.queue;) {
    PIRP irp = IrpOf(entry);
    entry = entry->Flink;
    // Requests whose cancel routine has already started are left for it.
    if (Dequeue(irp)) Finish(device, irp, status, done);
  }
}

// Takes a queued request off its pipe unless its cancel routine is already
// running, in which case the cancel routine completes it.
bool HostController::Dequeue(PIRP irp) {
  // A null previous routine means the cancel routine already took the request.
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) return false;
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  // A pending CancelQueued sees queued false and leaves the request alone.
  StateOf(UrbOf(irp)).queued = false;
  TransferLeftLocked();
  return true;
}

// The clock stops with the last queued transfer, so a driver that has
// cancelled everything leaves no timer of ours behind when it unloads.
void HostController::TransferLeftLocked() {
  // Every request that leaves decrements the count; the timer is cancelled only with the last.
  if (--queuedTransfers_ != 0 || !clockRunning_) return;
  KeCancelTimer(&frameTimer_);
  clockRunning_ = false;
}

void HostController::Finish(AttachedUnit& device, PIRP irp, USBD_STATUS status, DoneList* done) {
  PURB urb = UrbOf(irp);
  // state.pipe, set at submission, locates the pipe for its type and for capture.
  const Pipe& pipe = device.pipes_[StateOf(urb).pipe];
  // A bulk or interrupt request that failed moved no bytes (a short one
  // reports what it got): the length tells the driver what was transferred.
  if (pipe.type != UsbdPipeTypeIsochronous && status != USBD_STATUS_SUCCESS &&
      status != USBD_STATUS_ERROR_SHORT_TRANSFER)
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
  urb->UrbHeader.Status = status;
  irp->IoStatus.Status = NtStatusFromUsbd(status);
  // Information stays 0; the bytes moved are reported in the URB.
  irp->IoStatus.Information = 0;
  CaptureUrb(device, pipe, irp, true);
  // The overlay list entry, free once the IRP is off its pipe, links it into the done list.
  InsertTailList(done, &irp->Tail.Overlay.ListEntry);
}

VOID HostController::CancelTransfer(PDEVICE_OBJECT pdo, PIRP irp) {
  // The cancel spin lock is dropped at once; the schedule lock alone decides who finishes the
  // request.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  DeviceOf(pdo).controller().CancelQueued(irp);
}

void HostController::CancelQueued(PIRP irp) {
  // The unit comes from the device object in the IRP's current stack location.
  AttachedUnit& device = DeviceOf(IoGetCurrentIrpStackLocation(irp)->DeviceObject);
  DoneList done;
  InitializeListHead(&done);
  KIRQL irql;
  KeAcquireSpinLock(&scheduleLock_, &irql);
  TransferState& state = StateOf(UrbOf(irp));
  // When Dequeue got there first, queued is already false and the request is left to whoever took
  // it.
  if (state.queued) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    state.queued = false;
    TransferLeftLocked();
    Finish(device, irp, USBD_STATUS_CANCELED, &done);
  }
  KeReleaseSpinLock(&scheduleLock_, irql);
  CompleteAll(&done);
}

// Completion runs at DISPATCH_LEVEL, as from the controller's DPC.
void HostController::CompleteAll(DoneList* done) {
  // An empty list returns without changing IRQL.
  if (IsListEmpty(done)) return;
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  while (!IsListEmpty(done)) IoCompleteRequest(IrpOf(RemoveHeadList(done)), IO_NO_INCREMENT);
  KeLowerIrql(irql);
}

}  // namespace sim::usb
