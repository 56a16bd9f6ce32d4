/*
 * Runs one isochronous direction's slot completions and its stop. A completion passes its slot to
 * the engine's OUT or IN completion through the virtual Complete, unless a stop is under way, then
 * returns the slot to the pool. Stop marks the stream stopping, cancels the requests still in
 * flight and waits until the release that empties the pool sets Drained. Initialize must bind
 * Engine before any completion runs, since completions call through it.
 */
#include "driver/engine/iso_stream.h"

#include <usb.h>

#include "driver/engine/stream_engine.h"

CIsoStream::CIsoStream() : Stopping(0), Pipe(nullptr), Engine(nullptr) {
  KeInitializeEvent(&Drained, NotificationEvent, FALSE);
  KeInitializeSpinLock(&StreamLock);
  KeInitializeSpinLock(&PoolLock);
}

VOID CIsoStream::Initialize(CStreamEngine* engine, CPipeRecord* pipe) {
  Engine = engine;
  Pipe = pipe;
  InterlockedExchange(&Stopping, 0);
  KeClearEvent(&Drained);
}

NTSTATUS CIsoStream::OnTransferComplete(CTransferSlot* transfer) {
  auto* slot = static_cast<CIsoSlot*>(transfer);
  const PURB urb = slot->UrbAddress();
  // A missing URB, a USBD error status or any IRP status other than success all count as failure.
  const BOOLEAN failed = urb == nullptr || USBD_ERROR(urb->UrbHeader.Status) ||
                         slot->Request->IoStatus.Status != STATUS_SUCCESS;
  // A failed request moves no data, so it runs without the stream lock;
  // that also lets a submission that fails at once complete inside the
  // completion that submitted it.
  KIRQL streamIrql = PASSIVE_LEVEL;
  if (failed) {
    Engine->ResyncAsio();
  } else {
    KeAcquireSpinLock(&StreamLock, &streamIrql);
  }
  if (InterlockedCompareExchange(&Stopping, 0, 0) == 0) {
    Complete(slot, failed);
  }
  KIRQL poolIrql;
  KeAcquireSpinLock(&PoolLock, &poolIrql);
  ReleaseSlot(&Pool, slot);
  // Both the flag and the count are read under PoolLock, as Stop reads them, so either Stop sees
  // zero and skips the wait or this release sees Stopping and wakes it.
  if (InterlockedCompareExchange(&Stopping, 0, 0) != 0 && Pool.InUseCount == 0) {
    KeSetEvent(&Drained, IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&PoolLock, poolIrql);
  if (!failed) {
    KeReleaseSpinLock(&StreamLock, streamIrql);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID CIsoStream::Stop() {
  // Cleared first, so a signal left from an earlier stop cannot end this wait early.
  KeClearEvent(&Drained);
  KIRQL irql;
  // Setting Stopping under StreamLock lets a successful completion already inside the engine
  // completion finish before the flag turns on.
  KeAcquireSpinLock(&StreamLock, &irql);
  InterlockedExchange(&Stopping, 1);
  KIRQL poolIrql;
  KeAcquireSpinLock(&PoolLock, &poolIrql);
  const LONG inFlight = Pool.InUseCount;
  KeReleaseSpinLock(&PoolLock, poolIrql);
  KeReleaseSpinLock(&StreamLock, irql);
  if (inFlight > 0) {
    for (ULONG i = 0; i < Pool.SlotCount; ++i) {
      CIsoSlot* slot = SlotAt(i);
      // Only slots marked in use with a request attached are cancelled; their completions still
      // release them and count the pool down.
      if (InterlockedCompareExchange(&slot->InUse, 0, 0) != 0 && slot->Request != nullptr) {
        IoCancelIrp(slot->Request);
      }
    }
    KeWaitForSingleObject(&Drained, Executive, KernelMode, FALSE, nullptr);
  }
  // Cleared only after the drain, so later completions reach the engine again.
  InterlockedExchange(&Stopping, 0);
}

VOID CIsoOutStream::Complete(CIsoSlot* slot, BOOLEAN failed) { Engine->OutCompletion(slot, failed); }

VOID CIsoInStream::Complete(CIsoSlot* slot, BOOLEAN failed) { Engine->InCompletion(slot, failed); }
