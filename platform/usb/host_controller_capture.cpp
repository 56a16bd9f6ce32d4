// The capture of the schedule's traffic: a usbmon record for each
// submission and completion, written under the schedule lock.

#include <algorithm>

#include "platform/usb/host_controller.h"
#include "platform/usb/transfer_state.h"

namespace sim::usb {
namespace {

// Maps a USBD status to the negative errno that usbmon records carry. Stall and halted both become
// -EPIPE, the two parameter errors both become -EINVAL, and any status not listed becomes -EPROTO.
int32_t CaptureErrno(USBD_STATUS status) {
  switch (status) {
    case USBD_STATUS_SUCCESS: return 0;
    case USBD_STATUS_STALL_PID:
    case USBD_STATUS_ENDPOINT_HALTED: return kCaptureStall;
    case USBD_STATUS_CANCELED: return kCaptureUnlinked;
    case USBD_STATUS_DEVICE_GONE: return kCaptureShutdown;
    case USBD_STATUS_BABBLE_DETECTED: return kCaptureOverflow;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE: return kCaptureInvalid;
    default: return kCaptureProtocol;
  }
}

}  // namespace

// Called twice for the same URB: with completion false at submission and true at completion. Only
// the submission draws a new id. The completion reuses the id stored in the URB's TransferState,
// which pairs the two records. OUT payload travels with the submission record and IN payload with
// the completion record.
void HostController::CaptureUrb(AttachedUnit& device, const Pipe& pipe, PIRP irp, bool completion) {
  if (!capture_.active()) return;
  PURB urb = UrbOf(irp);
  // The buffer and its length are read through the isochronous view for every pipe type. The
  // static_asserts in transfer_state.h tie the TransferBuffer offset of the bulk view to that of
  // the isochronous view.
  const auto& transfer = urb->UrbIsochronousTransfer;
  const auto* buffer = static_cast<const uint8_t*>(transfer.TransferBuffer);
  CaptureRecord record;
  TransferState& state = StateOf(urb);
  if (!completion) state.captureId = capture_.NextId();
  record.id = state.captureId;
  record.completion = completion;
  record.endpoint = pipe.address;
  record.device = device.address();
  // Capture numbers buses from 1, so controller index 0 is written as bus 1.
  record.bus = static_cast<uint16_t>(index_ + 1);
  record.interval = pipe.interval;
  record.time = machine_.Now();
  record.status = completion ? CaptureErrno(urb->UrbHeader.Status) : kCaptureInProgress;
  record.length = transfer.TransferBufferLength;
  const bool in = IsIn(pipe);
  if (!in && !completion) record.data = {buffer, transfer.TransferBufferLength};

  if (pipe.type != UsbdPipeTypeIsochronous) {
    record.transfer = pipe.type == UsbdPipeTypeBulk ? CaptureTransfer::Bulk : CaptureTransfer::Interrupt;
    if (in && completion) record.data = {buffer, transfer.TransferBufferLength};
    capture_.Write(record);
    return;
  }
  record.transfer = CaptureTransfer::Isochronous;
  record.startFrame = static_cast<int32_t>(transfer.StartFrame);
  record.errorCount = transfer.ErrorCount;
  // record.packets points into this reused member. Write serializes the packets into its own
  // buffer before returning.
  capturePackets_.resize(transfer.NumberOfPackets);
  uint32_t actual = 0;
  uint32_t extent = 0;
  for (ULONG k = 0; k < transfer.NumberOfPackets; ++k) {
    const auto& packet = transfer.IsoPacket[k];
    // An IN packet reports the length the device returned. An OUT packet spans from its offset to
    // the next packet's offset. For example, offsets 0, 192 and 384 in a 576-byte buffer give 192
    // bytes each.
    const uint32_t length = in ? packet.Length : static_cast<uint32_t>(PacketSpan(transfer, k).size());
    capturePackets_[k] = {completion ? CaptureErrno(packet.Status) : kCapturePartial, packet.Offset, length};
    actual += length;
    // The completion's length sums the packet lengths, but its IN data runs to the furthest byte
    // any packet reached, gaps included. For example, offsets 0 and 192 with lengths 100 and 50
    // give actual 150 and extent 242.
    extent = std::max(extent, packet.Offset + length);
  }
  record.packets = capturePackets_;
  if (completion) {
    record.length = actual;
    if (in) record.data = {buffer, extent};
  }
  capture_.Write(record);
}

// Writes the submission and the completion of one control transfer back to back under one fresh
// id. The endpoint is 0, with the direction taken from bit 7 of bmRequestType.
void HostController::CaptureControl(AttachedUnit& device, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                    const void* data, ULONG requested, ULONG actual, USBD_STATUS status) {
  if (!capture_.active()) return;
  const bool in = (setup.bmRequestType & 0x80) != 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  CaptureRecord record;
  record.id = capture_.NextId();
  record.transfer = CaptureTransfer::Control;
  record.endpoint = in ? 0x80 : 0x00;
  record.device = device.address();
  record.bus = static_cast<uint16_t>(index_ + 1);
  record.time = machine_.Now();
  record.setup = reinterpret_cast<const uint8_t*>(&setup);
  record.status = kCaptureInProgress;
  record.length = requested;
  if (!in && bytes != nullptr) record.data = {bytes, requested};
  capture_.Write(record);

  record.completion = true;
  // The setup bytes go with the submission record only.
  record.setup = nullptr;
  // Any status other than success is recorded as a stall.
  record.status = status == USBD_STATUS_SUCCESS ? 0 : kCaptureStall;
  record.length = actual;
  record.data = in && bytes != nullptr ? std::span<const uint8_t>{bytes, actual} : std::span<const uint8_t>{};
  capture_.Write(record);
}

}  // namespace sim::usb
