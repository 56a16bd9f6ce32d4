// Critical sections over a synchronization event of the machine's
// dispatcher: the owner re-enters by its count; any other thread waits on
// the event, so a blocked thread is seen by virtual time.

#include <atomic>

#include "platform/sim/dispatcher.h"
#include "platform/sim/machine.h"
#include "platform/sim/verifier.h"
#include "platform/win32/win32_calls.h"

namespace {

HANDLE CurrentId() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())); }

PKEVENT LockEvent(LPCRITICAL_SECTION section) { return static_cast<PKEVENT>(section->LockSemaphore); }

// OwningThread is written by its owner and read by other threads to tell
// re-entry from contention, so it is accessed atomically.
HANDLE Owner(LPCRITICAL_SECTION section) {
  return std::atomic_ref<HANDLE>(section->OwningThread).load(std::memory_order_acquire);
}
void SetOwner(LPCRITICAL_SECTION section, HANDLE owner) {
  std::atomic_ref<HANDLE>(section->OwningThread).store(owner, std::memory_order_release);
}

}  // namespace

VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  *lpCriticalSection = CRITICAL_SECTION{};
  lpCriticalSection->LockCount = -1;
  auto* event = new KEVENT;
  KeInitializeEvent(event, SynchronizationEvent, TRUE);
  lpCriticalSection->LockSemaphore = event;
}

VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (Owner(lpCriticalSection) != nullptr)
    sim::VerifierFail(sim::rule::kObjectReference, "critical section deleted while owned");
  delete LockEvent(lpCriticalSection);
  lpCriticalSection->LockSemaphore = nullptr;
}

VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (Owner(lpCriticalSection) == CurrentId()) {
    ++lpCriticalSection->RecursionCount;
    return;
  }
  PVOID object = LockEvent(lpCriticalSection);
  sim::Machine::CurrentChecked().dispatcher().Wait(sim::CurrentThreadForWait(), 1, &object, WaitAny, nullptr);
  SetOwner(lpCriticalSection, CurrentId());
  lpCriticalSection->RecursionCount = 1;
  lpCriticalSection->LockCount = 0;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (Owner(lpCriticalSection) == CurrentId()) {
    ++lpCriticalSection->RecursionCount;
    return TRUE;
  }
  PVOID object = LockEvent(lpCriticalSection);
  LARGE_INTEGER now{};  // zero timeout: a test of the state
  NTSTATUS status =
      sim::Machine::CurrentChecked().dispatcher().Wait(sim::CurrentThreadForWait(), 1, &object, WaitAny, &now);
  if (status != STATUS_WAIT_0) return FALSE;
  SetOwner(lpCriticalSection, CurrentId());
  lpCriticalSection->RecursionCount = 1;
  lpCriticalSection->LockCount = 0;
  return TRUE;
}

VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (Owner(lpCriticalSection) != CurrentId())
    sim::VerifierFail(sim::rule::kObjectReference, "critical section left by a thread that does not own it");
  if (--lpCriticalSection->RecursionCount > 0) return;
  lpCriticalSection->LockCount = -1;
  SetOwner(lpCriticalSection, nullptr);
  KeSetEvent(LockEvent(lpCriticalSection), 0, FALSE);
}
