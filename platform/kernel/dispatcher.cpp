// Dispatcher: waits, signalling, timers, DPC queue and the clock.
// Routines named ...Locked expect the dispatcher lock; the others take it,
// except the thread bookkeeping (TrackThread, ReapThreads), which has a lock
// of its own (see dispatcher.h).

#include "platform/sim/dispatcher.h"

#include <algorithm>

#include "platform/kernel/xstate_checks.h"
#include "platform/sim/verifier.h"

namespace sim {

namespace {

// Synchronization events and timers reset when a wait takes them; every other type, including a
// thread header signalled in ThreadExited, stays signalled for each waiter.
bool IsSynchronizationObject(const DISPATCHER_HEADER* header) {
  return header->Type == EventSynchronizationObject || header->Type == TimerSynchronizationObject;
}

void InitInternalEvent(PKEVENT event, EVENT_TYPE type, bool state) {
  event->Header.Type = type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  event->Header.SignalState = state ? 1 : 0;
  event->Header.Initialized = kInitializedMark;
  InitializeListHead(&event->Header.WaitListHead);
}

struct DpcProcessorStart {
  Dispatcher* dispatcher;
  unsigned index;
};

}  // namespace

// A dpcProcessors of 0 still gives one processor. In virtual mode no clock thread exists: time
// moves only in MaybeAdvanceLocked, when no simulated thread is runnable.
Dispatcher::Dispatcher(Machine& machine, const MachineOptions& options)
    : machine_(machine),
      virtual_(options.clock == ClockMode::Virtual),
      realStart_(std::chrono::steady_clock::now()),
      dpcCount_(std::max(1u, options.dpcProcessors)) {
  InitializeListHead(&timers_);
  InitializeListHead(&dpcQueue_);
  // dpcPending_ auto-resets so each signal releases one waiting processor; dpcIdle_ is a
  // notification event that starts signalled because the queue is empty.
  InitInternalEvent(&dpcPending_, SynchronizationEvent, false);
  InitInternalEvent(&dpcIdle_, NotificationEvent, true);
  if (!virtual_) clockThread_ = std::thread([this] { ClockThreadMain(); });
}

// stopClock_ is set under the lock so the clock thread cannot miss it between checking it and
// waiting; the notify then ends any wait_until.
Dispatcher::~Dispatcher() {
  if (clockThread_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopClock_ = true;
    }
    clockWake_.notify_all();
    clockThread_.join();
  }
}

// Both modes count 100 ns units; in real time from construction, so 1.5 ms later this returns
// 15,000. The virtual value is atomic and may be read without the lock.
uint64_t Dispatcher::Now() const {
  if (virtual_) return virtualNow_.load(std::memory_order_acquire);
  auto elapsed = std::chrono::steady_clock::now() - realStart_;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
}

// From here the virtual clock no longer jumps and the clock thread expires nothing, so set timers
// stay set.
void Dispatcher::Freeze() {
  std::lock_guard<std::mutex> guard(lock_);
  frozen_ = true;
}

// A kernel due time (negative: relative, in 100 ns; positive: absolute system
// time) as a point on the machine's clock, never in the past.
uint64_t Dispatcher::DueFromKernelTime(LONGLONG dueTime, uint64_t now) const {
  // Example with now at 5,000: dueTime -10,000 gives 15,000; kSystemTimeBase + 20,000 gives
  // 20,000; an absolute time before now, or at or below kSystemTimeBase, gives now and fires at
  // once.
  if (dueTime < 0) return now + static_cast<uint64_t>(-dueTime);
  uint64_t absolute = static_cast<uint64_t>(dueTime);
  return std::max(absolute > kSystemTimeBase ? absolute - kSystemTimeBase : 0, now);
}

void Dispatcher::AddRunnableLocked(PKTHREAD thread) {
  // Only simulated threads count; runnable_ reaching 0 is what lets the virtual clock jump.
  if (thread->simulated) ++runnable_;
}

// ---------------------------------------------------------------------------
// Waiting and signalling

bool Dispatcher::IsSignalled(DISPATCHER_HEADER* header, PKTHREAD) const {
  return header->SignalState > 0;
}

// Notification objects keep their state, so one set wakes every waiter.
void Dispatcher::ConsumeLocked(DISPATCHER_HEADER* header) {
  if (IsSynchronizationObject(header)) header->SignalState = 0;
}

// A wait for all of `objects` is satisfied only when every one is signalled;
// then each is consumed at once.
bool Dispatcher::TrySatisfyAllLocked(PKTHREAD thread, ULONG count, PVOID const objects[]) {
  // Checking every object before consuming any keeps a wait that cannot be satisfied from taking
  // auto-reset signals away from other waiters.
  for (ULONG i = 0; i < count; ++i)
    if (!IsSignalled(static_cast<DISPATCHER_HEADER*>(objects[i]), thread)) return false;
  for (ULONG i = 0; i < count; ++i) ConsumeLocked(static_cast<DISPATCHER_HEADER*>(objects[i]));
  return true;
}

// The thread leaves every object's wait list and its timeout is cancelled, so no later signal or
// expiry reaches it. runnable_ rises before the notify, so the virtual clock cannot jump past a
// thread that is woken but not yet running.
void Dispatcher::UnwaitLocked(PKTHREAD thread, NTSTATUS status) {
  for (ULONG i = 0; i < thread->waitCount; ++i) RemoveEntryList(&thread->waitBlocks[i].WaitListEntry);
  thread->waitCount = 0;
  if (thread->waitTimer.Header.Inserted) RemoveTimerLocked(&thread->waitTimer);
  thread->waiting = false;
  thread->waitStatus = status;
  if (thread->simulated) ++runnable_;
  thread->wake.notify_one();
}

// Waiters are served in arrival order, as Wait appends them. A synchronization event ends the loop
// once consumed, waking one thread; a notification event stays at 1 and wakes them all.
void Dispatcher::SignalLocked(DISPATCHER_HEADER* header) {
  PLIST_ENTRY entry = header->WaitListHead.Flink;
  while (entry != &header->WaitListHead && header->SignalState > 0) {
    PKWAIT_BLOCK block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
    PKTHREAD thread = block->Thread;
    bool satisfied = false;
    // A WaitAny waiter takes this object; its status is STATUS_WAIT_0 plus its own index, so a
    // thread waiting on {A, B} and woken by B gets STATUS_WAIT_0 + 1.
    if (thread->waitType == WaitAny) {
      ConsumeLocked(header);
      UnwaitLocked(thread, STATUS_WAIT_0 + block->WaitKey);
      satisfied = true;
    } else {
      PVOID objects[MAXIMUM_WAIT_OBJECTS];
      for (ULONG i = 0; i < thread->waitCount; ++i) objects[i] = thread->waitBlocks[i].Object;
      if (TrySatisfyAllLocked(thread, thread->waitCount, objects)) {
        UnwaitLocked(thread, STATUS_WAIT_0);
        satisfied = true;
      }
    }
    // Unwaiting edits this list; start again from its head.
    entry = satisfied ? header->WaitListHead.Flink : entry->Flink;
  }
}

void Dispatcher::SetEventLocked(PKEVENT event) {
  event->Header.SignalState = 1;
  SignalLocked(&event->Header);
}

NTSTATUS Dispatcher::Wait(PKTHREAD self, ULONG count, PVOID objects[], WAIT_TYPE type,
                          const LARGE_INTEGER* timeout, const std::source_location& caller) {
  // Order: leave if terminating, check the objects, try to satisfy the wait at once, return on a
  // zero timeout, else queue wait blocks and a timeout timer and sleep. With no objects and a
  // timeout the call just sleeps.
  std::unique_lock<std::mutex> held(lock_);
  // Run on entry and again after waking, because TerminateThread ends a wait early. The lock is
  // dropped first, since PsTerminateSystemThread does not return here.
  auto endIfTerminating = [&] {
    if (!self->terminating) return;
    const NTSTATUS status = self->terminateStatus;
    held.unlock();
    PsTerminateSystemThread(status);
  };
  endIfTerminating();
  for (ULONG i = 0; i < count; ++i) {
    auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
    if (header == nullptr || header->Initialized != kInitializedMark)
      VerifierFail(rule::kObjectUninitialized, "wait on an object that was never initialised", caller);
  }
  if (count > 0) {
    // The lowest-indexed signalled object wins and only it is consumed: with A and B both set the
    // result is STATUS_WAIT_0 and B keeps its signal.
    if (type == WaitAny) {
      for (ULONG i = 0; i < count; ++i) {
        auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (IsSignalled(header, self)) {
          ConsumeLocked(header);
          return STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
        }
      }
    } else if (TrySatisfyAllLocked(self, count, objects)) {
      return STATUS_WAIT_0;
    }
  }
  // Checked after the fast path, so a zero-timeout poll still takes an object that is ready.
  if (timeout != nullptr && timeout->QuadPart == 0) return STATUS_TIMEOUT;

  self->waitType = type;
  self->waitCount = count;
  // WaitKey keeps the index for SignalLocked's status; each block goes to the tail of its object's
  // list.
  for (ULONG i = 0; i < count; ++i) {
    PKWAIT_BLOCK block = &self->waitBlocks[i];
    block->Thread = self;
    block->Object = objects[i];
    block->WaitKey = static_cast<USHORT>(i);
    block->WaitType = static_cast<UCHAR>(type);
    InsertTailList(&static_cast<DISPATCHER_HEADER*>(objects[i])->WaitListHead, &block->WaitListEntry);
  }
  // The thread's own timer; kWaitTimerType makes ExpireTimerLocked wake the thread with
  // STATUS_TIMEOUT instead of signalling. A timeout of -500,000 fires 50 ms of machine time after
  // now.
  if (timeout != nullptr) {
    PKTIMER timer = &self->waitTimer;
    timer->Header.Type = kWaitTimerType;
    timer->Header.Initialized = kInitializedMark;
    InitializeListHead(&timer->Header.WaitListHead);
    timer->DueTime.QuadPart = DueFromKernelTime(timeout->QuadPart, Now());
    timer->Period = 0;
    timer->Dpc = nullptr;
    InsertTimerLocked(timer);
  }
  self->waiting = true;
  BlockLocked(self, held);
  endIfTerminating();
  return self->waitStatus;
}

// Repeated calls keep the first status. A blocked thread is woken with
// STATUS_THREAD_IS_TERMINATING; a running one meets the flag at its next Wait.
void Dispatcher::TerminateThread(PKTHREAD thread, NTSTATUS status) {
  std::lock_guard<std::mutex> guard(lock_);
  if (thread->terminated || thread->terminating) return;
  thread->terminating = true;
  thread->terminateStatus = status;
  if (thread->waiting) UnwaitLocked(thread, STATUS_THREAD_IS_TERMINATING);
}

// threadsLock_ is held while TerminateThread takes lock_, the same order RunningThreads uses.
void Dispatcher::TerminateProcessThreads(PEPROCESS process, PKTHREAD except, NTSTATUS status) {
  std::vector<PKTHREAD> victims;
  {
    std::lock_guard<std::mutex> threads(threadsLock_);
    for (auto& tracked : threads_)
      if (tracked.thread->process == process && tracked.thread != except) victims.push_back(tracked.thread);
    // Tracking holds a reference on each, so they outlive this call.
    for (PKTHREAD thread : victims) TerminateThread(thread, status);
  }
}

// Giving up the last runnable slot can advance virtual time and expire this thread's own timeout
// before it sleeps; waiting is then already false and it returns at once. The loop also absorbs
// spurious wakeups.
void Dispatcher::BlockLocked(PKTHREAD self, std::unique_lock<std::mutex>& held) {
  if (self->simulated) {
    --runnable_;
    MaybeAdvanceLocked();
  }
  while (self->waiting) self->wake.wait(held);
}

// ---------------------------------------------------------------------------
// Timers and the clock

void Dispatcher::InsertTimerLocked(PKTIMER timer) {
  // Keeps timers_ sorted by due time. The break is on strictly later, so equal due times expire in
  // the order set: inserting 20 into 10, 20, 30 lands just before 30.
  PLIST_ENTRY entry = timers_.Flink;
  while (entry != &timers_) {
    PKTIMER other = CONTAINING_RECORD(entry, KTIMER, TimerListEntry);
    if (other->DueTime.QuadPart > timer->DueTime.QuadPart) break;
    entry = entry->Flink;
  }
  // Insert before `entry`.
  InsertTailList(entry, &timer->TimerListEntry);
  timer->Header.Inserted = 1;
  // A new earliest timer wakes the clock thread so it shortens its sleep.
  if (!virtual_ && timers_.Flink == &timer->TimerListEntry) clockWake_.notify_one();
}

void Dispatcher::RemoveTimerLocked(PKTIMER timer) {
  RemoveEntryList(&timer->TimerListEntry);
  timer->Header.Inserted = 0;
}

// Removed first, so a periodic timer can be reinserted below.
void Dispatcher::ExpireTimerLocked(PKTIMER timer) {
  RemoveTimerLocked(timer);
  if (timer->Header.Type == kWaitTimerType) {
    PKTHREAD thread = CONTAINING_RECORD(timer, _KTHREAD, waitTimer);
    if (thread->waiting) UnwaitLocked(thread, STATUS_TIMEOUT);
    return;
  }
  timer->Header.SignalState = 1;
  SignalLocked(&timer->Header);
  // The DPC gets the due time as system time, its low and high 32 bits in the two arguments. If
  // that DPC is still queued, InsertDpcLocked declines and this expiry adds no second run.
  if (timer->Dpc != nullptr) {
    ULARGE_INTEGER systemTime;
    systemTime.QuadPart = kSystemTimeBase + timer->DueTime.QuadPart;
    InsertDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.LowPart)),
                    reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime.HighPart)));
  }
  if (timer->Period > 0) {
    // Period is in milliseconds of 10,000 units; adding to the old due time rather than now keeps
    // a 15 ms timer on exact 150,000-unit steps without drift.
    timer->DueTime.QuadPart += static_cast<uint64_t>(timer->Period) * 10'000;
    InsertTimerLocked(timer);
  }
}

// A periodic timer left behind now fires again within this loop: a 10 ms timer 35 ms late fires
// four times.
void Dispatcher::ExpireDueLocked(uint64_t now) {
  while (!IsListEmpty(&timers_)) {
    PKTIMER first = CONTAINING_RECORD(timers_.Flink, KTIMER, TimerListEntry);
    if (first->DueTime.QuadPart > now) break;
    ExpireTimerLocked(first);
  }
}

// Needs a non-empty list. Time moves to the earliest due time, never backwards, and everything due
// by then expires.
void Dispatcher::AdvanceOnceLocked() {
  PKTIMER first = CONTAINING_RECORD(timers_.Flink, KTIMER, TimerListEntry);
  uint64_t now = std::max<uint64_t>(virtualNow_.load(std::memory_order_relaxed), first->DueTime.QuadPart);
  virtualNow_.store(now, std::memory_order_release);
  ExpireDueLocked(now);
}

// An expiry that wakes a thread, or a DPC that wakes a processor, raises runnable_ and ends the
// loop; expiries that wake no one let time jump on to the next timer.
void Dispatcher::MaybeAdvanceLocked() {
  if (!virtual_ || frozen_) return;
  while (runnable_ == 0 && !IsListEmpty(&timers_)) AdvanceOnceLocked();
}

// Sleeps until the earliest due time, converted back to steady-clock time, or until notified; when
// frozen or without timers it sleeps until notified.
void Dispatcher::ClockThreadMain() {
  std::unique_lock<std::mutex> held(lock_);
  while (!stopClock_) {
    if (frozen_ || IsListEmpty(&timers_)) {
      clockWake_.wait(held);
      continue;
    }
    PKTIMER first = CONTAINING_RECORD(timers_.Flink, KTIMER, TimerListEntry);
    uint64_t due = first->DueTime.QuadPart;
    uint64_t now = Now();
    if (due <= now) {
      ExpireDueLocked(now);
      continue;
    }
    clockWake_.wait_until(held, realStart_ + std::chrono::nanoseconds(due * 100));
  }
}

bool Dispatcher::SetTimer(PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc) {
  // Returns whether the timer was already set; setting again replaces its due time, period and DPC
  // and clears its signal.
  std::unique_lock<std::mutex> held(lock_);
  bool wasSet = timer->Header.Inserted != 0;
  if (wasSet) RemoveTimerLocked(timer);
  timer->Header.SignalState = 0;
  uint64_t now = Now();
  uint64_t due = DueFromKernelTime(dueTime.QuadPart, now);
  timer->DueTime.QuadPart = due;
  timer->Period = period;
  timer->Dpc = dpc;
  InsertTimerLocked(timer);
  // A due time already reached expires within this call, DPC queueing included.
  if (due <= now) ExpireDueLocked(now);
  // In virtual mode with no simulated thread runnable, time may jump straight to this timer.
  MaybeAdvanceLocked();
  return wasSet;
}

bool Dispatcher::CancelTimer(PKTIMER timer) {
  // The signal state and any DPC queued by an earlier expiry are left as they are.
  std::lock_guard<std::mutex> guard(lock_);
  if (!timer->Header.Inserted) return false;
  RemoveTimerLocked(timer);
  return true;
}

// Due times are in the machine's 100 ns units; thread wait timeouts are left out.
std::vector<std::string> Dispatcher::ActiveTimers() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> result;
  for (PLIST_ENTRY entry = timers_.Flink; entry != &timers_; entry = entry->Flink) {
    PKTIMER timer = CONTAINING_RECORD(entry, KTIMER, TimerListEntry);
    if (timer->Header.Type == kWaitTimerType) continue;
    char text[96];
    snprintf(text, sizeof text, "timer %p due at %llu%s", static_cast<void*>(timer),
             static_cast<unsigned long long>(timer->DueTime.QuadPart), timer->Period ? " (periodic)" : "");
    result.emplace_back(text);
  }
  return result;
}

// Matches on the start address only: with base 0x1000 and size 0x40, a timer at 0x1030 matches and
// one at 0x1040 does not. `what` names the kind found.
bool Dispatcher::RangeHoldsActiveObject(const void* base, size_t size, std::string* what) {
  auto inside = [&](const void* p) {
    auto b = reinterpret_cast<uintptr_t>(base);
    auto a = reinterpret_cast<uintptr_t>(p);
    return a >= b && a < b + size;
  };
  std::lock_guard<std::mutex> guard(lock_);
  for (PLIST_ENTRY entry = timers_.Flink; entry != &timers_; entry = entry->Flink) {
    PKTIMER timer = CONTAINING_RECORD(entry, KTIMER, TimerListEntry);
    if (inside(timer)) {
      *what = "a timer that is still set";
      return true;
    }
  }
  for (PLIST_ENTRY entry = dpcQueue_.Flink; entry != &dpcQueue_; entry = entry->Flink) {
    if (inside(CONTAINING_RECORD(entry, KDPC, DpcListEntry))) {
      *what = "a DPC that is still queued";
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// DPCs

bool Dispatcher::InsertDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2) {
  // DpcData non-null marks a queued DPC; queuing it again returns false and keeps the first
  // arguments.
  if (dpc->DpcData != nullptr) return false;
  dpc->DpcData = this;
  dpc->SystemArgument1 = argument1;
  dpc->SystemArgument2 = argument2;
  InsertTailList(&dpcQueue_, &dpc->DpcListEntry);
  dpcIdle_.Header.SignalState = 0;
  SetEventLocked(&dpcPending_);
  return true;
}

bool Dispatcher::InsertDpc(PKDPC dpc, PVOID argument1, PVOID argument2) {
  std::lock_guard<std::mutex> guard(lock_);
  return InsertDpcLocked(dpc, argument1, argument2);
}

// A DPC a processor has taken already has DpcData null, so this returns false while it runs.
bool Dispatcher::RemoveDpc(PKDPC dpc) {
  std::lock_guard<std::mutex> guard(lock_);
  if (dpc->DpcData == nullptr) return false;
  RemoveEntryList(&dpc->DpcListEntry);
  dpc->DpcData = nullptr;
  UpdateDpcIdleLocked();
  return true;
}

// Idle means nothing queued and nothing running.
void Dispatcher::UpdateDpcIdleLocked() {
  if (IsListEmpty(&dpcQueue_) && dpcsRunning_ == 0)
    SetEventLocked(&dpcIdle_);
  else
    dpcIdle_.Header.SignalState = 0;
}

// Returns once idle, at once if already idle; a notification event, so the wait does not consume
// it. Wait takes lock_, so callers must not hold it.
void Dispatcher::FlushDpcs(PKTHREAD self) {
  PVOID object = &dpcIdle_;
  Wait(self, 1, &object, WaitAny, nullptr);
}

// Queued DPCs are drained before a stop takes effect.
void Dispatcher::DpcProcessorMain(unsigned index) {
  ThreadState& state = CurrentThreadState();
  PKTHREAD self = state.thread;
  (void)index;
  for (;;) {
    PKDPC dpc = nullptr;
    PKDEFERRED_ROUTINE routine;
    PVOID context, argument1, argument2;
    {
      std::unique_lock<std::mutex> held(lock_);
      // Wait takes lock_ itself, so the lock is released around it.
      while (IsListEmpty(&dpcQueue_) && !stopDpcs_) {
        held.unlock();
        PVOID object = &dpcPending_;
        Wait(self, 1, &object, WaitAny, nullptr);
        held.lock();
      }
      if (IsListEmpty(&dpcQueue_)) {
        SetEventLocked(&dpcPending_);  // let the next processor see the stop too
        return;
      }
      dpc = CONTAINING_RECORD(RemoveHeadList(&dpcQueue_), KDPC, DpcListEntry);
      // Cleared before the routine runs, so the routine can queue it again; the fields are copied
      // now because a new insert may change them.
      dpc->DpcData = nullptr;
      routine = dpc->DeferredRoutine;
      context = dpc->DeferredContext;
      argument1 = dpc->SystemArgument1;
      argument2 = dpc->SystemArgument2;
      // Counting the running routine keeps dpcIdle_ unsignalled until it returns.
      ++dpcsRunning_;
      UpdateDpcIdleLocked();
      // As dpcPending_ auto-resets, a processor that takes work passes the signal on while more
      // remains.
      if (!IsListEmpty(&dpcQueue_)) SetEventLocked(&dpcPending_);
    }
    // Routines run at DISPATCH_LEVEL and must return at it.
    state.irql = DISPATCH_LEVEL;
    state.baseIrql = DISPATCH_LEVEL;
    routine(dpc, context, argument1, argument2);
    if (state.irql != DISPATCH_LEVEL) {
      char detail[96];
      snprintf(detail, sizeof detail, "DPC routine %p returned at IRQL %d",
               reinterpret_cast<void*>(routine), state.irql);
      VerifierFail(rule::kDpcIrql, detail);
    }
    VerifyNoOpenExtendedStateSave("DPC routine returned");
    std::lock_guard<std::mutex> guard(lock_);
    --dpcsRunning_;
    UpdateDpcIdleLocked();
  }
}

// Each processor is a simulated thread of the system process; dpcThreads_ keeps it for
// StopDpcProcessors.
void Dispatcher::StartDpcProcessors() {
  for (unsigned i = 0; i < dpcCount_; ++i) {
    auto* start = new DpcProcessorStart{this, i};
    PKTHREAD thread = nullptr;
    char name[32];
    snprintf(name, sizeof name, "DPC processor %u", i);
    CreateSimulatedThread(
        machine_, &machine_.objects().systemProcess(),
        [](PVOID context) {
          auto* s = static_cast<DpcProcessorStart*>(context);
          Dispatcher* dispatcher = s->dispatcher;
          unsigned index = s->index;
          delete s;
          dispatcher->DpcProcessorMain(index);
          CurrentThreadState().irql = PASSIVE_LEVEL;
          CurrentThreadState().baseIrql = PASSIVE_LEVEL;
        },
        start, true, name, &thread);
    dpcThreads_.push_back(thread);
  }
}

// Waits on each thread object, which ThreadExited signals, then drops the reference held on it.
void Dispatcher::StopDpcProcessors() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopDpcs_ = true;
    SetEventLocked(&dpcPending_);
  }
  for (PKTHREAD thread : dpcThreads_) {
    PVOID object = thread;
    Wait(CurrentThreadForWait(), 1, &object, WaitAny, nullptr);
    machine_.objects().Dereference(thread);
  }
  dpcThreads_.clear();
}

// Returns 0 both for the first processor and for a thread not in the list.
unsigned Dispatcher::dpcProcessorOf(PKTHREAD thread) const {
  for (unsigned i = 0; i < dpcThreads_.size(); ++i)
    if (dpcThreads_[i] == thread) return i;
  return 0;
}

// ---------------------------------------------------------------------------
// Threads

void Dispatcher::ThreadExited(PKTHREAD thread) {
  // ConsumeLocked leaves a thread's header signalled, so every present and later waiter on the
  // thread is satisfied. The exiting simulated thread gives up its runnable slot, which may let
  // virtual time advance.
  std::unique_lock<std::mutex> held(lock_);
  thread->terminated = true;
  thread->Header.SignalState = 1;
  SignalLocked(&thread->Header);
  if (thread->simulated) {
    --runnable_;
    MaybeAdvanceLocked();
  }
}

void Dispatcher::TrackThread(PKTHREAD thread, std::thread os) {
  std::lock_guard<std::mutex> guard(threadsLock_);
  threads_.push_back({thread, std::move(os)});
}

// Threads are taken out under threadsLock_ and joined after it is released, so joining does not
// block TrackThread; with `all` set, the join waits for running threads to end.
void Dispatcher::ReapThreads(bool all) {
  std::vector<TrackedThread> done;
  {
    std::lock_guard<std::mutex> guard(threadsLock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (all || it->thread->finished.load(std::memory_order_acquire)) {
        done.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& tracked : done) {
    tracked.os.join();
    machine_.objects().Dereference(tracked.thread);
  }
}

// systemOnly keeps threads with no process or a system process. Locks threadsLock_ then lock_.
std::vector<std::string> Dispatcher::RunningThreads(PKTHREAD except, bool systemOnly) {
  std::vector<std::string> running;
  std::lock_guard<std::mutex> threads(threadsLock_);
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& tracked : threads_) {
    if (tracked.thread->internal || tracked.thread->terminated || tracked.thread == except) continue;
    if (systemOnly && tracked.thread->process != nullptr && !tracked.thread->process->isSystem) continue;
    char text[160];
    snprintf(text, sizeof text, "thread %lu (%s, start routine %p)",
             static_cast<unsigned long>(tracked.thread->id), tracked.thread->name.c_str(),
             reinterpret_cast<void*>(tracked.thread->startRoutine));
    running.emplace_back(text);
  }
  return running;
}

}  // namespace sim
