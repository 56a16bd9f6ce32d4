// Per-transfer state the schedule keeps in a URB, and the accessors the
// schedule and its capture share.
#pragma once

#include <cstdint>
#include <span>

#include <usb.h>
#include <wdm.h>

#include "platform/usb/host_controller.h"

namespace sim::usb {

// What the schedule keeps about a queued transfer, in the URB's area
// reserved for the host controller.
struct [[gnu::may_alias]] TransferState {
  uint64_t startMicroframe;
  uint64_t captureId;  // the usbmon id of its submission, 0 when not captured
  uint32_t step;  // microframes per packet: 1 at high speed, 8 at full speed
  uint32_t errors;
  uint8_t pipe;
  bool queued;
  bool started;
  bool failed;
};
static_assert(sizeof(TransferState) <= sizeof(_URB_HCD_AREA));
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, hca) == offsetof(_URB_ISOCH_TRANSFER, hca));
static_assert(offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer) ==
              offsetof(_URB_ISOCH_TRANSFER, TransferBuffer));

inline PURB UrbOf(PIRP irp) {
  return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}
inline TransferState& StateOf(PURB urb) {
  return *reinterpret_cast<TransferState*>(&urb->UrbBulkOrInterruptTransfer.hca);
}
inline PIRP IrpOf(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry); }

inline bool IsIn(const Pipe& pipe) { return USB_ENDPOINT_DIRECTION_IN(pipe.address) != 0; }

// Bytes of packet k: from its offset to the next packet's (or the end).
inline std::span<uint8_t> PacketSpan(const _URB_ISOCH_TRANSFER& transfer, ULONG k) {
  const ULONG begin = transfer.IsoPacket[k].Offset;
  const ULONG end = k + 1 < transfer.NumberOfPackets ? transfer.IsoPacket[k + 1].Offset
                                                     : transfer.TransferBufferLength;
  return {static_cast<uint8_t*>(transfer.TransferBuffer) + begin, end - begin};
}

}  // namespace sim::usb
