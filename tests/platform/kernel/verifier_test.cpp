// The verifier turns each misuse into an immediate failure that names the
// rule; these are death tests, one per rule.

#include <gtest/gtest.h>

#include "platform/sim/machine.h"

namespace {

LARGE_INTEGER Relative(uint64_t duration) {
  LARGE_INTEGER value;
  // Kernel waits and timers read a negative time as relative, so this turns a duration in sim
  // units such as sim::kMillisecond into a relative time.
  value.QuadPart = -static_cast<LONGLONG>(duration);
  return value;
}

void WaitWithTimeoutAtDispatch() {
  sim::Machine machine;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  LARGE_INTEGER timeout = Relative(sim::kMillisecond);
  // Waiting at DISPATCH_LEVEL with a non-zero timeout breaks the rule. The expected message must
  // also name this file as the caller.
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
}

void ReleaseUnheldSpinLock() {
  sim::Machine machine;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // The lock was never acquired; only the IRQL was raised.
  KeReleaseSpinLock(&lock, old);
}

void ReleaseSpinLockAtPassive() {
  sim::Machine machine;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  KeLowerIrql(PASSIVE_LEVEL);
  // The FromDpcLevel release requires DISPATCH_LEVEL, but the IRQL was lowered to PASSIVE_LEVEL
  // while the lock was held.
  KeReleaseSpinLockFromDpcLevel(&lock);
}

void AcquireSpinLockTwice() {
  sim::Machine machine;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  // The holder acquires the same lock again at DISPATCH_LEVEL.
  KeAcquireSpinLockAtDpcLevel(&lock);
}

void LowerIrqlUpwards() {
  sim::Machine machine;
  // The machine starts at PASSIVE_LEVEL, so "lowering" to DISPATCH_LEVEL would raise it.
  KeLowerIrql(DISPATCH_LEVEL);
}

struct DpcLowers {
  KDPC dpc;
};
void LowerBelowDispatchInDpc() {
  sim::Machine machine;
  DpcLowers d;
  // The DPC runs at DISPATCH_LEVEL. Dropping to PASSIVE_LEVEL inside it goes below the level it
  // was entered at.
  KeInitializeDpc(&d.dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
  KeInsertQueueDpc(&d.dpc, nullptr, nullptr);
  // Flushing runs the queued DPC before the function returns, so the failure happens inside the
  // death test.
  KeFlushQueuedDpcs();
}

void FreePoolTwice() {
  sim::Machine machine;
  void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, 'tseT');
  ExFreePoolWithTag(block, 'tseT');
  // After the first free the block is no longer known to the pool, so the second free is reported
  // as unknown.
  ExFreePoolWithTag(block, 'tseT');
}

void FreePoolWithWrongTag() {
  sim::Machine machine;
  void* block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, 'tseT');
  // Multi-character tags are shown in memory byte order, so 'tseT' and 'gnrW' appear as 'Test' and
  // 'Wrng' in the expected message.
  ExFreePoolWithTag(block, 'gnrW');
}

void FreePoolHoldingASetTimer() {
  sim::Machine machine;
  auto* timer = static_cast<KTIMER*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KTIMER), 'tseT'));
  KeInitializeTimer(timer);
  KeSetTimer(timer, Relative(sim::kSecond), nullptr);
  // The timer is still set for one second when the memory that holds it is freed.
  ExFreePoolWithTag(timer, 'tseT');
}

void LeakPool() {
  sim::Machine machine;
  // The block is never freed. When the machine ends, it reports tag, count 1 and 48 bytes.
  ExAllocatePool2(POOL_FLAG_NON_PAGED, 48, 'kaeL');
}

void LeakTimer() {
  // Static storage outlives the machine, so the report comes from the timer still set at the end
  // and not from freed memory.
  static KTIMER timer;
  sim::Machine machine;
  KeInitializeTimer(&timer);
  KeSetTimer(&timer, Relative(sim::kSecond), nullptr);
}

void LeakThread() {
  // Static so the event stays valid for the thread. It is never signaled, and closing the handle
  // does not end the thread.
  static KEVENT never;
  sim::Machine machine;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  HANDLE handle;
  PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                       [](PVOID) { KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); }, nullptr);
  ZwClose(handle);
}

void LeakKernelHandle() {
  sim::Machine machine;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle;
  // OBJ_KERNEL_HANDLE makes this a kernel handle, and it is never closed. The thread returns at
  // once, so only the handle is left at the end.
  PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, [](PVOID) {}, nullptr);
  machine.RunFor(sim::kMillisecond);
}

// Runs `routine` on a system thread of `machine` until it has ended.
void RunOnSystemThread(sim::Machine& machine, PKSTART_ROUTINE routine) {
  HANDLE handle;
  PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, nullptr);
  machine.RunFor(sim::kMillisecond);
}

void ExitThreadAtDispatch() {
  sim::Machine machine;
  RunOnSystemThread(machine, [](PVOID) {
    KIRQL old;
    // The thread returns still at DISPATCH_LEVEL.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
  });
}

void WaitOnUninitializedEvent() {
  sim::Machine machine;
  // Zero-filled, but never passed to KeInitializeEvent.
  KEVENT event{};
  LARGE_INTEGER timeout = Relative(sim::kMillisecond);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
}

void SaveExtendedStateWithoutRestore() {
  sim::Machine machine;
  RunOnSystemThread(machine, [](PVOID) {
    XSTATE_SAVE save;
    // The thread ends with this save still open.
    KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
  });
}

void RestoreExtendedStateOnAnotherThread() {
  sim::Machine machine;
  // Static because the capture-less lambda can only reach storage with static duration. Saved on
  // the test thread, restored on the system thread.
  static XSTATE_SAVE save;
  KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
  RunOnSystemThread(machine, [](PVOID) { KeRestoreExtendedProcessorState(&save); });
}

void RestoreExtendedStateAtAnotherIrql() {
  sim::Machine machine;
  XSTATE_SAVE save;
  KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Saved at IRQL 0 and restored at IRQL 2, the two numbers the expected message checks.
  KeRestoreExtendedProcessorState(&save);
}

void RestoreOuterExtendedStateFirst() {
  sim::Machine machine;
  XSTATE_SAVE outer;
  XSTATE_SAVE inner;
  KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer);
  KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner);
  // Inner is still open when outer is restored.
  KeRestoreExtendedProcessorState(&outer);
}

void PagedCodeAtDispatch() {
  sim::Machine machine;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // At IRQL 2, above APC_LEVEL. The message must carry the file and function name of this call.
  PAGED_CODE();
}

// name becomes the test's suffix through the naming lambda. message is a regular expression
// matched against the child's output.
struct DeathCase {
  const char* name;
  void (*body)();
  const char* message;
};

class Verifier : public testing::TestWithParam<DeathCase> {};

TEST_P(Verifier, CatchesTheMisuseAndNamesTheRule) {
  // Re-runs the binary for each child, since machines may start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Verifier,
    testing::Values(
        DeathCase{"WaitWithTimeoutAtDispatch", WaitWithTimeoutAtDispatch, "WAIT_AT_DISPATCH_LEVEL.*verifier_test"},
        DeathCase{"ReleaseUnheldSpinLock", ReleaseUnheldSpinLock, "SPIN_LOCK_NOT_OWNED"},
        DeathCase{"ReleaseSpinLockAtPassive", ReleaseSpinLockAtPassive, "SPIN_LOCK_WRONG_IRQL"},
        DeathCase{"AcquireSpinLockTwice", AcquireSpinLockTwice, "SPIN_LOCK_ALREADY_OWNED"},
        DeathCase{"LowerIrqlUpwards", LowerIrqlUpwards, "IRQL_NOT_LESS_OR_EQUAL"},
        DeathCase{"LowerBelowDispatchInDpc", LowerBelowDispatchInDpc, "IRQL_LOWERED_BELOW_ENTRY_LEVEL"},
        DeathCase{"FreePoolTwice", FreePoolTwice, "POOL_FREE_OF_UNKNOWN_BLOCK"},
        DeathCase{"FreePoolWithWrongTag", FreePoolWithWrongTag, "POOL_FREE_WITH_WRONG_TAG.*'Test'.*'Wrng'"},
        DeathCase{"FreePoolHoldingASetTimer", FreePoolHoldingASetTimer, "POOL_FREE_OF_ACTIVE_TIMER_OR_DPC"},
        DeathCase{"LeakPool", LeakPool, "POOL_LEAK.*'Leak' 1 blocks \\(48 bytes\\)"},
        DeathCase{"LeakTimer", LeakTimer, "TIMER_LEFT_SET"},
        DeathCase{"LeakThread", LeakThread, "THREAD_LEFT_RUNNING"},
        DeathCase{"LeakKernelHandle", LeakKernelHandle, "KERNEL_HANDLE_LEAK"},
        DeathCase{"ExitThreadAtDispatch", ExitThreadAtDispatch, "THREAD_EXIT_AT_RAISED_IRQL"},
        DeathCase{"WaitOnUninitializedEvent", WaitOnUninitializedEvent, "UNINITIALIZED_DISPATCHER_OBJECT"},
        DeathCase{"SaveExtendedStateWithoutRestore", SaveExtendedStateWithoutRestore,
                  "XSTATE_SAVE_NOT_RESTORED: thread .* ended"},
        DeathCase{"RestoreExtendedStateOnAnotherThread", RestoreExtendedStateOnAnotherThread,
                  "XSTATE_RESTORED_ON_OTHER_THREAD"},
        DeathCase{"RestoreExtendedStateAtAnotherIrql", RestoreExtendedStateAtAnotherIrql,
                  "XSTATE_RESTORED_AT_OTHER_IRQL: .*saved at IRQL 0 restored at IRQL 2"},
        DeathCase{"RestoreOuterExtendedStateFirst", RestoreOuterExtendedStateFirst,
                  "XSTATE_RESTORED_OUT_OF_ORDER"},
        DeathCase{"PagedCodeAtDispatch", PagedCodeAtDispatch,
                  "PAGED_CODE_ABOVE_APC_LEVEL: pageable code called at IRQL 2 .*verifier_test.*PagedCodeAtDispatch"}),
    [](const testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

// The rules' counterpart: saves restored innermost first, each on its
// thread at its IRQL, pass and leave nothing open for the thread's end.
TEST(ExtendedState, NestedSavesRestoredInOrderPass) {
  // Outer is saved at 0 and inner at 2. Inner is restored at 2, then the IRQL drops back to 0 and
  // outer is restored there: each restore at its own save's IRQL, innermost first.
  sim::Machine machine;
  XSTATE_SAVE outer;
  XSTATE_SAVE inner;
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &outer), STATUS_SUCCESS);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ASSERT_EQ(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &inner), STATUS_SUCCESS);
  KeRestoreExtendedProcessorState(&inner);
  KeLowerIrql(old);
  KeRestoreExtendedProcessorState(&outer);
}

// Pageable code may run wherever a page fault can be taken: at PASSIVE_LEVEL
// and APC_LEVEL.
TEST(PagedCode, PassesUpToApcLevel) {
  sim::Machine machine;
  for (KIRQL irql : {KIRQL{PASSIVE_LEVEL}, KIRQL{APC_LEVEL}}) {
    KIRQL old;
    // Raising to PASSIVE_LEVEL from PASSIVE_LEVEL leaves the level unchanged. Lowering to old
    // returns to PASSIVE_LEVEL after the APC_LEVEL round.
    KeRaiseIrql(irql, &old);
    PAGED_CODE();
    KeLowerIrql(old);
  }
}

}  // namespace
