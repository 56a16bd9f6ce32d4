/*
 * Allocates, reuses and releases the request, transfer block and buffer behind each USB transfer.
 * A bulk pool has one slot and allows one transfer at a time. Isochronous pools get their requests
 * and blocks at engine start, separately from their contiguous buffers, so a stop keeps the
 * buffers. AcquireSlot and ReleaseSlot claim and return slots through interlocked flags. The
 * completion routine passes each finished slot to its owner.
 */
#include "driver/usb/transfer_slot.h"

#include <usbdlib.h>
#include <usbioctl.h>

#include "driver/usb/usb_device.h"

namespace {

// Isochronous buffers are handed to the controller by physical address; it
// reaches only the first 4 GB.
constexpr LONGLONG kHighestIsoAddress = 0xFFFFFFFF;

IO_COMPLETION_ROUTINE SlotCompletion;

_Use_decl_annotations_
NTSTATUS NTAPI SlotCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  auto* slot = static_cast<CTransferSlot*>(context);
  // The context is the slot given to IoSetCompletionRoutine, and the owner's status becomes the
  // routine's result.
  return slot->Owner->OnTransferComplete(slot);
}

}  // namespace

CTransferSlot::CTransferSlot()
    : InUse(0),
      Owner(nullptr),
      StackCount(0),
      Request(nullptr),
      Urb(nullptr),
      UrbSize(0),
      BufferAddress(nullptr),
      BufferSize(0) {}

VOID CTransferSlot::FreeUrb() {
  if (Urb != nullptr) {
    ExFreePoolWithTag(Urb, kUsbPoolTag);
    // Clearing the pointer lets a second call, or a free after a failed allocation, do nothing.
    Urb = nullptr;
  }
  UrbSize = 0;
}

BOOLEAN CTransferSlot::AllocateRequest() {
  // StackCount must already be set, and a request from an earlier start is kept.
  if (Request == nullptr) {
    Request = IoAllocateIrp(StackCount, FALSE);
  }
  return Request != nullptr;
}

VOID CTransferSlot::FreeRequest() {
  if (Request != nullptr) {
    IoFreeIrp(Request);
    Request = nullptr;
  }
}

VOID CTransferSlot::PrepareRequest() {
  // Resets the IRP's status and stack so the same request can be sent again.
  IoReuseIrp(Request, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Request);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = Urb;
  IoSetCompletionRoutine(Request, SlotCompletion, this, TRUE, TRUE, TRUE);
}

BOOLEAN CBulkSlot::AllocateUrb() {
  if (Urb == nullptr) {
    Urb = static_cast<PURB>(ExAllocatePool2(POOL_FLAG_NON_PAGED, kBulkUrbBytes, kUsbPoolTag));
  }
  // An existing block is reused; only its size is set again.
  UrbSize = Urb != nullptr ? kBulkUrbBytes : 0;
  return Urb != nullptr;
}

BOOLEAN CBulkSlot::AllocateBuffer(ULONG size) {
  // An existing buffer is kept and only BufferSize is set again.
  if (BufferAddress == nullptr) {
    BufferAddress = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kUsbPoolTag);
  }
  BufferSize = BufferAddress != nullptr ? size : 0;
  return BufferAddress != nullptr;
}

VOID CBulkSlot::FreeBuffer() {
  if (BufferAddress != nullptr) {
    ExFreePoolWithTag(BufferAddress, kUsbPoolTag);
    BufferAddress = nullptr;
  }
  BufferSize = 0;
}

BOOLEAN CIsoSlot::AllocateIsoUrb(ULONG milliseconds, ULONG channels) {
  // For 4 ms this is 32 packets, and 2 channels give 8 bytes per frame.
  PacketCount = milliseconds * kIsoPacketsPerMillisecond;
  FrameBytes = 4 * channels;
  const SIZE_T bytes = GET_ISO_URB_SIZE(PacketCount);
  // The URB length field is 16 bits.
  if (PacketCount == 0 || bytes > 0xFFFF) {
    return FALSE;
  }
  // The packet count may differ from the last start, so the block is allocated again each time.
  FreeUrb();
  Urb = static_cast<PURB>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kUsbPoolTag));
  UrbSize = Urb != nullptr ? static_cast<ULONG>(bytes) : 0;
  return Urb != nullptr;
}

BOOLEAN CIsoSlot::AllocateContiguousBuffer(ULONG size) {
  if (BufferAddress == nullptr) {
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = kHighestIsoAddress;
    // Zeroed once here; a kept buffer keeps its contents.
    BufferAddress = MmAllocateContiguousMemory(size, highest);
    if (BufferAddress != nullptr) {
      RtlZeroMemory(BufferAddress, size);
    }
  }
  BufferSize = BufferAddress != nullptr ? size : 0;
  return BufferAddress != nullptr;
}

VOID CIsoSlot::FreeContiguousBuffer() {
  if (BufferAddress != nullptr) {
    MmFreeContiguousMemory(BufferAddress);
    BufferAddress = nullptr;
  }
  BufferSize = 0;
}

CTransferSlot* TRANSFER_POOL::SlotAt(ULONG index) const {
  // The classes differ in size; the pool steps by the slot's own.
  auto* first = reinterpret_cast<PUCHAR>(FirstSlot);
  // Slot i starts i slot sizes after the first, whatever its class.
  return reinterpret_cast<CTransferSlot*>(first + static_cast<SIZE_T>(index) * FirstSlot->SlotSize());
}

BOOLEAN CreateBulkPool(BULK_POOL* pool, ITransferOwner* owner, PDEVICE_OBJECT lowerDeviceObject,
                       ULONG bufferSize) {
  CTransferSlot* slot = pool->SlotAt(0);
  pool->InUseCount = 0;
  pool->MaximumInUse = 1;
  slot->InUse = 0;
  slot->Owner = owner;
  slot->StackCount = static_cast<CCHAR>(lowerDeviceObject->StackSize + 1);
  if (!slot->AllocateRequest() || !slot->AllocateUrb() || !slot->AllocateBuffer(bufferSize)) {
    // Each free checks for null, so a partly allocated slot is freed cleanly.
    FreeBulkPool(pool);
    return FALSE;
  }
  RtlZeroMemory(slot->Buffer(), bufferSize);
  return TRUE;
}

VOID FreeBulkPool(BULK_POOL* pool) {
  CTransferSlot* slot = pool->SlotAt(0);
  slot->FreeRequest();
  slot->FreeUrb();
  slot->FreeBuffer();
  slot->InUse = 0;
  pool->InUseCount = 0;
}

BOOLEAN PrepareIsoPool(TRANSFER_POOL* pool, ITransferOwner* owner, PDEVICE_OBJECT lowerDeviceObject,
                       ULONG milliseconds, ULONG channels) {
  pool->InUseCount = 0;
  for (ULONG i = 0; i < pool->SlotCount; ++i) {
    CTransferSlot* slot = pool->SlotAt(i);
    slot->InUse = 0;
    slot->Owner = owner;
    slot->StackCount = static_cast<CCHAR>(lowerDeviceObject->StackSize + 1);
    if (!slot->AllocateRequest() || !slot->AllocateIsoUrb(milliseconds, channels)) {
      // Frees what any slot holds, including slots this loop had not reached yet.
      ReleaseIsoPool(pool);
      return FALSE;
    }
  }
  return TRUE;
}

VOID ReleaseIsoPool(TRANSFER_POOL* pool) {
  for (ULONG i = 0; i < pool->SlotCount; ++i) {
    CTransferSlot* slot = pool->SlotAt(i);
    slot->FreeRequest();
    slot->FreeUrb();
    slot->InUse = 0;
  }
  pool->InUseCount = 0;
}

BOOLEAN AllocateIsoBuffers(TRANSFER_POOL* pool, ULONG size) {
  // A 5000-byte request becomes 8192 bytes with 4 KB pages.
  const ULONG rounded = static_cast<ULONG>(ROUND_TO_PAGES(size));
  for (ULONG i = 0; i < pool->SlotCount; ++i) {
    if (!pool->SlotAt(i)->AllocateContiguousBuffer(rounded)) {
      FreeIsoBuffers(pool);
      return FALSE;
    }
  }
  return TRUE;
}

VOID FreeIsoBuffers(TRANSFER_POOL* pool) {
  for (ULONG i = 0; i < pool->SlotCount; ++i) {
    pool->SlotAt(i)->FreeContiguousBuffer();
  }
}

CTransferSlot* AcquireSlot(TRANSFER_POOL* pool) {
  // The compare-exchange of 0 with 0 only reads the count atomically; a full pool returns at once
  // without scanning.
  if (InterlockedCompareExchange(&pool->InUseCount, 0, 0) >= pool->MaximumInUse) {
    return nullptr;
  }
  for (ULONG i = 0; i < pool->SlotCount; ++i) {
    CTransferSlot* slot = pool->SlotAt(i);
    // Changing the flag from 0 to 1 atomically keeps two callers from taking the same slot.
    if (InterlockedCompareExchange(&slot->InUse, 1, 0) == 0) {
      InterlockedIncrement(&pool->InUseCount);
      return slot;
    }
  }
  return nullptr;
}

VOID ReleaseSlot(TRANSFER_POOL* pool, CTransferSlot* slot) {
  // A request that fails inside IoCallDriver is released by its completion
  // and again by the submitter; only the first release counts.
  if (InterlockedExchange(&slot->InUse, 0) == 0) {
    return;
  }
  // Keeps the count from going negative.
  if (InterlockedDecrement(&pool->InUseCount) < 0) {
    InterlockedExchange(&pool->InUseCount, 0);
  }
}

BOOLEAN SubmitSlot(CPipeRecord* record, CTransferSlot* slot) {
  // Without an owner or lower device the request is not sent and FALSE is returned.
  PDEVICE_OBJECT target = record->Owner != nullptr ? record->Owner->LowerDeviceObject : nullptr;
  if (target == nullptr || slot->Request == nullptr) {
    return FALSE;
  }
  // A pending request counts as success; its result arrives through the completion routine.
  return NT_SUCCESS(IoCallDriver(target, slot->Request));
}
