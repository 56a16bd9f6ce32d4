// Remove locks: operations on a device count themselves in; removal marks
// the lock, refuses new acquisitions with STATUS_DELETE_PENDING and waits
// until the count drains. The count starts at 1 (the device's own bias),
// which IoReleaseRemoveLockAndWait drops. Acquire and release at IRQL <=
// DISPATCH_LEVEL, the wait at PASSIVE_LEVEL.

#include <string>

#include <wdm.h>

#include "platform/sim/verifier.h"

namespace {

constexpr LONG kInitializedMark = 0x4C6D6552;  // "RemL"

void CheckLock(PIO_REMOVE_LOCK lock, ULONG size, const char* routine) {
  if (lock == nullptr || size != sizeof(IO_REMOVE_LOCK) || lock->Initialized != kInitializedMark)
    sim::VerifierFail(sim::rule::kObjectUninitialized, std::string(routine) + " on a remove lock never initialised");
  if (KeGetCurrentIrql() > DISPATCH_LEVEL)
    sim::VerifierFail(sim::rule::kIrqlNotLess, std::string(routine) + " above DISPATCH_LEVEL");
}

VOID Release(PIO_REMOVE_LOCK lock, const char* routine) {
  const LONG remaining = InterlockedDecrement(&lock->IoCount);
  if (remaining < 0)
    sim::VerifierFail("REMOVE_LOCK_RELEASED_TOO_OFTEN", std::string(routine) + " without a matching acquisition");
  if (remaining == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace

VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG, ULONG, ULONG RemlockSize) {
  if (Lock == nullptr || RemlockSize != sizeof(IO_REMOVE_LOCK))
    sim::VerifierFail(sim::rule::kObjectUninitialized, "IoInitializeRemoveLock with a wrong lock size");
  Lock->Initialized = kInitializedMark;
  Lock->Removed = FALSE;
  Lock->IoCount = 1;
  Lock->AllocateTag = AllocateTag;
  KeInitializeEvent(&Lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID, PCSTR, ULONG, ULONG RemlockSize) {
  CheckLock(RemoveLock, RemlockSize, "IoAcquireRemoveLock");
  InterlockedIncrement(&RemoveLock->IoCount);
  if (__atomic_load_n(&RemoveLock->Removed, __ATOMIC_ACQUIRE)) {
    Release(RemoveLock, "IoAcquireRemoveLock");
    return STATUS_DELETE_PENDING;
  }
  return STATUS_SUCCESS;
}

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID, ULONG RemlockSize) {
  CheckLock(RemoveLock, RemlockSize, "IoReleaseRemoveLock");
  Release(RemoveLock, "IoReleaseRemoveLock");
}

VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID, ULONG RemlockSize) {
  CheckLock(RemoveLock, RemlockSize, "IoReleaseRemoveLockAndWait");
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    sim::VerifierFail(sim::rule::kPassiveOnly, "IoReleaseRemoveLockAndWait above PASSIVE_LEVEL");
  if (__atomic_exchange_n(&RemoveLock->Removed, TRUE, __ATOMIC_ACQ_REL))
    sim::VerifierFail("REMOVE_LOCK_WAITED_TWICE", "IoReleaseRemoveLockAndWait after removal already began");
  // The caller's own acquisition and the bias.
  Release(RemoveLock, "IoReleaseRemoveLockAndWait");
  Release(RemoveLock, "IoReleaseRemoveLockAndWait");
  KeWaitForSingleObject(&RemoveLock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
