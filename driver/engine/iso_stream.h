// One isochronous direction of the engine: its pool of 32 transfer slots,
// its pipe and the completion operation the slots call. The OUT and IN
// streams differ only in which engine completion they run.
//
// Locks: StreamLock (spin lock) is held by a successful completion while it
// runs, outside the engine's stream lock; PoolLock (spin lock, a leaf)
// guards the in-use marks against the stop's drain check. Completion runs
// at DISPATCH_LEVEL; Stop at PASSIVE_LEVEL on the engine worker.
#pragma once

#include <wdm.h>

#include "driver/usb/pipe_record.h"
#include "driver/usb/transfer_slot.h"

class CStreamEngine;

class CIsoStream : public ITransferOwner {
 public:
  CIsoStream();
  VOID Initialize(CStreamEngine* engine, CPipeRecord* pipe);

  // The slot completion: runs the engine's completion unless stopping,
  // releases the slot and, when a stop drains the last one, sets Drained.
  // Returns STATUS_MORE_PROCESSING_REQUIRED: the request stays with us.
  NTSTATUS OnTransferComplete(CTransferSlot* slot) override;

  // Cancels every request in flight and waits until all have completed.
  VOID Stop();

  CIsoSlot* SlotAt(ULONG index) const { return static_cast<CIsoSlot*>(Pool.SlotAt(index)); }
  LONG InFlight() const { return InterlockedCompareExchange(const_cast<LONG*>(&Pool.InUseCount), 0, 0); }

  LONG Stopping;
  KEVENT Drained;
  KSPIN_LOCK StreamLock;
  CPipeRecord* Pipe;
  CStreamEngine* Engine;
  KSPIN_LOCK PoolLock;
  ISO_POOL Pool;

 protected:
  ~CIsoStream() = default;
  virtual VOID Complete(CIsoSlot* slot, BOOLEAN failed) = 0;
};

class CIsoOutStream : public CIsoStream {
 protected:
  VOID Complete(CIsoSlot* slot, BOOLEAN failed) override;
};

class CIsoInStream : public CIsoStream {
 public:
  // Bytes reserved per IN packet at the current engine rate.
  ULONG PacketCapacity = 0;

 protected:
  VOID Complete(CIsoSlot* slot, BOOLEAN failed) override;
};
