// Kernel core: IRQL, spin locks, dispatcher objects, waits, timers, DPCs,
// interlocked operations and time.
#pragma once

#include <source_location>

#include "driverspecs.h"
#include "nt/basetypes.h"
#include "ntstatus.h"

// The IRQL values are ordered. PASSIVE_LEVEL and LOW_LEVEL share 0, so the passive level is also
// the lowest.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

#define KernelMode 0
#define UserMode 1

// These are the limits of KeWaitForMultipleObjects on Windows: at most 64 objects in one wait, and
// at most 3 without a caller-supplied wait-block array.
#define MAXIMUM_WAIT_OBJECTS 64
#define THREAD_WAIT_OBJECTS 3

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

// Priority boosts passed as Increment, for example to KeSetEvent. 0 means no boost.
#define IO_NO_INCREMENT 0
#define IO_SOUND_INCREMENT 8
#define EVENT_INCREMENT 1

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

// A notification event stays signalled until it is reset and releases every waiter. A
// synchronization event releases one waiter and resets itself.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;
typedef enum _KWAIT_REASON {
  Executive,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive
} KWAIT_REASON;

// Object type codes carried in DISPATCHER_HEADER.Type.
enum {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ProcessObject = 3,
  QueueObject = 4,
  SemaphoreObject = 5,
  ThreadObject = 6,
  // Type code 7 is not used; the two timer kinds take 8 and 9, in TIMER_TYPE order.
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
};

// Plain data: dispatcher objects live in driver memory and are never
// constructed or destroyed, only initialised by their Ke routine.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Inserted;    // timers: queued on the machine's timer list
  UCHAR Size;
  UCHAR Initialized; // set by the Ke initialiser; checked by the verifier
  LONG SignalState;
  // List head for the KWAIT_BLOCK.WaitListEntry links of waiters. When empty it points at itself,
  // as InitializeListHead leaves it.
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

struct _KDPC;
// A deferred routine runs at DISPATCH_LEVEL and must return at it. DeferredContext is the value
// KeInitializeDpc stored, and the two system arguments are those given to KeInsertQueueDpc.
typedef _Function_class_(KDEFERRED_ROUTINE) _IRQL_requires_(DISPATCH_LEVEL) _IRQL_requires_same_
    VOID(NTAPI KDEFERRED_ROUTINE)(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                  PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef struct _KDPC {
  UCHAR Type;
  UCHAR Importance;
  USHORT Number;
  LIST_ENTRY DpcListEntry;
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  PVOID SystemArgument1;
  PVOID SystemArgument2;
  PVOID DpcData;  // non-null while queued
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
  DISPATCHER_HEADER Header;
  ULARGE_INTEGER DueTime;  // interrupt time at which it expires
  LIST_ENTRY TimerListEntry;
  struct _KDPC* Dpc;
  ULONG Processor;
  LONG Period;  // milliseconds, 0 for one-shot
} KTIMER, *PKTIMER, *PRKTIMER;

// One block per object a thread waits on. WaitKey is the object's index in the wait array, which a
// WaitAny wait reports as STATUS_WAIT_0 plus that index.
typedef struct _KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  struct _KTHREAD* Thread;
  PVOID Object;
  USHORT WaitKey;
  UCHAR WaitType;
  UCHAR BlockState;
} KWAIT_BLOCK, *PKWAIT_BLOCK;

typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PRKTHREAD;
typedef struct _ETHREAD* PETHREAD;
typedef struct _EPROCESS* PEPROCESS;
typedef struct _KPROCESS* PKPROCESS;

// Verifier-checked entry points take the caller's location as a defaulted
// last argument, so misuse names the caller; call sites are unchanged.
#define NT_CALLER_LOCATION const std::source_location& Caller = std::source_location::current()

// IRQL
KIRQL KeGetCurrentIrql();

// Placed first in a routine that may be paged out: called above APC_LEVEL
// it fails, as the checked build's assertion does on Windows. The model
// always checks, through the verifier; PagedCodeCheck is the model's body
// of the macro, not a routine of Windows.
VOID PagedCodeCheck(NT_CALLER_LOCATION);
#define PAGED_CODE() PagedCodeCheck()
// OldIrql receives the level to hand back to KeLowerIrql later. A raise must not target a level
// below the current one, and a lower must not target one above it.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql, NT_CALLER_LOCATION);
VOID KeLowerIrql(KIRQL NewIrql, NT_CALLER_LOCATION);
// Returns the previous IRQL for a later KeLowerIrql.
KIRQL KeRaiseIrqlToDpcLevel(NT_CALLER_LOCATION);

// Spin locks
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL and stores the old IRQL, which KeReleaseSpinLock takes back. The
// AtDpcLevel pair skips the raise, so the caller must already be at DISPATCH_LEVEL.
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql, NT_CALLER_LOCATION);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql, NT_CALLER_LOCATION);
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, NT_CALLER_LOCATION);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock, NT_CALLER_LOCATION);
// Returns FALSE instead of spinning when the lock is already held.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, NT_CALLER_LOCATION);

// Events
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the event's previous signal state. KeResetEvent returns it too; KeClearEvent does not.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait, NT_CALLER_LOCATION);
LONG KeResetEvent(PRKEVENT Event, NT_CALLER_LOCATION);
VOID KeClearEvent(PRKEVENT Event, NT_CALLER_LOCATION);
LONG KeReadStateEvent(PRKEVENT Event);

// Waits
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout, NT_CALLER_LOCATION);
// WaitBlockArray may be null only when Count is at most THREAD_WAIT_OBJECTS.
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray, NT_CALLER_LOCATION);
// A negative Interval is relative and a positive one is an absolute system time, both in 100-ns
// units.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval, NT_CALLER_LOCATION);

// Timers and DPCs
VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime follows the same sign rule as KeDelayExecutionThread. The result is TRUE when the timer
// was already queued and has been re-armed.
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc, NT_CALLER_LOCATION);
// A nonzero Period, in milliseconds, re-arms the timer after each expiry; 0 fires it once.
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc,
                     NT_CALLER_LOCATION);
// Returns TRUE when the timer was still queued at cancellation.
BOOLEAN KeCancelTimer(PKTIMER Timer, NT_CALLER_LOCATION);
BOOLEAN KeReadStateTimer(PKTIMER Timer);
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Returns FALSE when the DPC is already queued; the system arguments then stay as the first
// insertion set them.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2,
                         NT_CALLER_LOCATION);
// Returns TRUE when the DPC was taken off its queue before it ran.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc, NT_CALLER_LOCATION);
VOID KeFlushQueuedDpcs();

// Threads
PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);

// Time: interrupt time and system time in 100-ns units.
ULONGLONG KeQueryInterruptTime();
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement();
// The counter's frequency, in ticks per second, is stored through PerformanceFrequency when that
// pointer is not null.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
ULONG KeGetCurrentProcessorNumber();

[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3,
                               ULONG_PTR P4);

// Interlocked operations: sequentially consistent, like the full-barrier
// forms on Windows.
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Increment, Decrement and Add return the new value. Exchange, ExchangeAdd, Or, And and Xor return
// the value held before.
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile* p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  // When the exchange fails, the builtin writes the current value into comparand; when it
  // succeeds, comparand already equals the old value. Either way, returning comparand gives the
  // value found at *p. For example, with *p = 5, comparand 5 and exchange 9, *p becomes 9 and 5 is
  // returned. With *p = 7, nothing changes and 7 is returned.
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// A relaxed load: it is atomic but orders nothing around it, unlike the interlocked routines.
inline LONG ReadNoFence(LONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
// A full fence: all loads and stores before it complete ahead of any after it.
inline VOID KeMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Doubly linked lists
inline VOID InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
// A list is empty when its head links to itself, the state InitializeListHead leaves.
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
// The entry's own links are left as they were. The result is TRUE when the list is now empty,
// because next and prev are then both the head.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY entry) {
  PLIST_ENTRY next = entry->Flink;
  PLIST_ENTRY prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
// On an empty list the head unlinks from itself, nothing changes, and the head itself is returned.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}
// Links the entry between the last element and the head. On an empty list last is the head, so
// both head links end up pointing at the entry.
inline VOID InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
// The same as InsertTailList, but between the head and the first element.
inline VOID InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
  PLIST_ENTRY first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}
