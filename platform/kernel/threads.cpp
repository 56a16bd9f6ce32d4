// System threads, the calling thread's state, and thread registration.

#include <memory>

#include "platform/kernel/xstate_checks.h"
#include "platform/sim/dispatcher.h"
#include "platform/sim/verifier.h"

namespace {

// Thrown by PsTerminateSystemThread and caught only in ThreadTrampoline, so it unwinds the start
// routine and its status becomes the thread's exit status.
struct ThreadTermination {
  NTSTATUS status;
};

// Shared by every machine and thread object: each initialisation takes the current value and adds
// 4, so the first thread gets id 8, the next 12, then 16.
std::atomic<ULONG> nextThreadId{8};

// Sets up a thread object: unsignalled until it ends, with an empty wait list, a timeout timer
// marked not inserted, and its machine, process and a fresh id. Both object-manager threads and
// foreign threads pass through here.
void InitThreadObject(PKTHREAD thread, sim::Machine* machine, sim::Process* process) {
  thread->Header.Type = ThreadObject;
  thread->Header.SignalState = 0;
  thread->Header.Initialized = sim::kInitializedMark;
  InitializeListHead(&thread->Header.WaitListHead);
  thread->waitTimer.Header.Inserted = 0;
  thread->machine = machine;
  thread->process = process;
  thread->id = nextThreadId.fetch_add(4);
}

void DeleteThread(PVOID body) { sim::ObjectManager::DestroyBody<_ETHREAD>(body); }

_OBJECT_TYPE threadType = {"Thread", DeleteThread, nullptr, THREAD_ALL_ACCESS};
_OBJECT_TYPE* threadTypePointer = &threadType;

// A foreign OS thread that waits gets an unsimulated thread object of its own.
struct ForeignThread {
  std::unique_ptr<_ETHREAD> thread;
};
// Per OS thread: at most one foreign object, owned here and freed when the OS thread ends or the
// object is replaced.
thread_local ForeignThread foreignThread;

// Each OS thread that CreateSimulatedThread starts runs this. It binds the thread state, runs the
// routine, checks IRQL and extended state saves, then reports the exit. The exit status is stored
// before ThreadExited signals the object, so woken waiters read it.
void ThreadTrampoline(PKTHREAD thread) {
  sim::ThreadState& state = sim::CurrentThreadState();
  state.machine = thread->machine;
  state.thread = thread;
  state.irql = PASSIVE_LEVEL;
  state.baseIrql = PASSIVE_LEVEL;
  NTSTATUS status = STATUS_SUCCESS;
  try {
    thread->startRoutine(thread->startContext);
  } catch (const ThreadTermination& termination) {
    status = termination.status;
  }
  if (state.irql != PASSIVE_LEVEL) {
    char detail[96];
    snprintf(detail, sizeof detail, "thread %lu ended at IRQL %d", static_cast<unsigned long>(thread->id),
             state.irql);
    sim::VerifierFail(sim::rule::kThreadExitIrql, detail);
  }
  char ending[48];
  snprintf(ending, sizeof ending, "thread %lu ended", static_cast<unsigned long>(thread->id));
  sim::VerifyNoOpenExtendedStateSave(ending);
  thread->exitStatus = status;
  thread->machine->dispatcher().ThreadExited(thread);
  // Stored last with release ordering; per its field comment, the thread no longer touches its
  // object after this.
  thread->finished.store(true, std::memory_order_release);
  // Leaves the OS thread with no machine or thread pointer while it is joined.
  state = sim::ThreadState{};
}

}  // namespace

// Exported as a pointer to the type pointer; CreateSimulatedThread dereferences it once to get the
// type.
POBJECT_TYPE* PsThreadType = &threadTypePointer;

namespace sim {

ThreadState& CurrentThreadState() {
  thread_local ThreadState state;
  return state;
}

// A registered or simulated thread returns its own object. Any other thread gets a foreign object,
// rebuilt when it has none or it belongs to another machine (a new id each time). With no current
// machine, the process is null. The foreign object keeps simulated false.
PKTHREAD CurrentThreadForWait() {
  ThreadState& state = CurrentThreadState();
  if (state.thread != nullptr) return state.thread;
  Machine* machine = Machine::Current();
  if (!foreignThread.thread || foreignThread.thread->machine != machine) {
    foreignThread.thread = std::make_unique<_ETHREAD>();
    InitThreadObject(foreignThread.thread.get(), machine,
                     machine ? &machine->objects().userProcess() : nullptr);
    foreignThread.thread->name = "foreign";
  }
  return foreignThread.thread.get();
}

NTSTATUS CreateSimulatedThread(Machine& machine, Process* process, PKSTART_ROUTINE routine,
                               PVOID context, bool internal, const char* name, PKTHREAD* result) {
  // Joins OS threads that already finished before adding another; false leaves running ones alone.
  machine.dispatcher().ReapThreads(false);
  _ETHREAD* thread = machine.objects().New<_ETHREAD>(*PsThreadType);
  InitThreadObject(thread, &machine, process);
  thread->simulated = true;
  thread->internal = internal;
  thread->objectBacked = true;
  thread->name = name ? name : "";
  thread->startRoutine = routine;
  thread->startContext = context;
  // The object comes back referenced for the caller; this second reference belongs to the
  // tracking.
  machine.objects().Reference(thread);  // held by the thread tracking
  {
    // Counted as runnable under the lock before its OS thread exists, so virtual time cannot
    // advance before the routine starts.
    std::lock_guard<std::mutex> guard(machine.dispatcher().lock());
    machine.dispatcher().AddRunnableLocked(thread);
  }
  machine.dispatcher().TrackThread(thread, std::thread(ThreadTrampoline, thread));
  *result = thread;
  return STATUS_SUCCESS;
}

// Adopts the calling OS thread. It is not tracked and takes no extra reference;
// UnregisterCurrentThread drops the one reference from New.
PKTHREAD RegisterCurrentThread(Machine& machine, Process* process, const char* name) {
  _ETHREAD* thread = machine.objects().New<_ETHREAD>(*PsThreadType);
  InitThreadObject(thread, &machine, process);
  thread->simulated = true;
  thread->objectBacked = true;
  thread->name = name;
  {
    std::lock_guard<std::mutex> guard(machine.dispatcher().lock());
    machine.dispatcher().AddRunnableLocked(thread);
  }
  ThreadState& state = CurrentThreadState();
  state.machine = &machine;
  state.thread = thread;
  state.irql = PASSIVE_LEVEL;
  state.baseIrql = PASSIVE_LEVEL;
  return thread;
}

// Must run on the thread that registered, since it clears that thread's state. ThreadExited
// signals and uncounts the object before its reference is dropped.
void UnregisterCurrentThread(PKTHREAD thread) {
  Machine* machine = thread->machine;
  machine->dispatcher().ThreadExited(thread);
  machine->objects().Dereference(thread);
  CurrentThreadState() = ThreadState{};
}

// The machine current before registration, so it can be restored when this scope ends.
ThreadScope::ThreadScope(Machine& machine) : machine_(machine), previous_(Machine::Current()) {
  thread_ = RegisterCurrentThread(machine, &machine.objects().userProcess(), "registered");
}

ThreadScope::~ThreadScope() {
  UnregisterCurrentThread(thread_);
  // The state was just cleared. Only a different earlier machine is restored; the thread pointer
  // stays null.
  if (previous_ != nullptr && previous_ != &machine_) CurrentThreadState().machine = previous_;
}

// `this` is the routine's context, so the object must outlive the thread; the destructor's Join
// keeps that true.
SimulatedThread::SimulatedThread(Machine& machine, std::function<void()> body, Process* process)
    : machine_(machine), body_(std::move(body)) {
  CreateSimulatedThread(
      machine, process ? process : &machine.objects().userProcess(),
      [](PVOID context) { static_cast<SimulatedThread*>(context)->body_(); }, this, false, "simulated", &thread_);
}

SimulatedThread::~SimulatedThread() { Join(); }

// Waits on the thread object, which ThreadExited signals, then drops the caller's reference. A
// null thread_ makes repeated calls return at once.
void SimulatedThread::Join() {
  if (thread_ == nullptr) return;
  PVOID object = thread_;
  machine_.dispatcher().Wait(CurrentThreadForWait(), 1, &object, WaitAny, nullptr);
  machine_.objects().Dereference(thread_);
  thread_ = nullptr;
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Kernel entry points

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE, PCLIENT_ID ClientId,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL)
    sim::VerifierFail(sim::rule::kPassiveOnly, "PsCreateSystemThread above PASSIVE_LEVEL");
  if (ThreadHandle == nullptr || StartRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  sim::Machine& machine = sim::Machine::CurrentChecked();
  PKTHREAD thread = nullptr;
  NTSTATUS status = sim::CreateSimulatedThread(machine, &machine.objects().systemProcess(), StartRoutine,
                                               StartContext, false, "system", &thread);
  if (!NT_SUCCESS(status)) return status;
  // Kernel handle when the attributes ask for one or when the caller runs in a system process.
  bool kernelHandle = (ObjectAttributes && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE)) ||
                      PsGetCurrentProcess()->isSystem;
  status = machine.objects().CreateHandle(thread, DesiredAccess, kernelHandle, nullptr, ThreadHandle);
  if (ClientId) {
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(thread->process->id));
    ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(thread->id));
  }
  // Drops the creation reference; the handle and the tracking keep the object alive.
  machine.objects().Dereference(thread);
  return status;
}

// Never returns: it unwinds to ThreadTrampoline, which records ExitStatus.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) { throw ThreadTermination{ExitStatus}; }

PETHREAD PsGetCurrentThread() { return static_cast<PETHREAD>(sim::CurrentThreadForWait()); }

PKTHREAD KeGetCurrentThread() { return sim::CurrentThreadForWait(); }

// Unlike PsGetCurrentThread, it makes no foreign object; with no registered thread or process, it
// answers the user process.
PEPROCESS PsGetCurrentProcess() {
  PKTHREAD thread = sim::CurrentThreadState().thread;
  if (thread != nullptr && thread->process != nullptr) return thread->process;
  return &sim::Machine::CurrentChecked().objects().userProcess();
}

HANDLE PsGetCurrentThreadId() {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(sim::CurrentThreadForWait()->id));
}

HANDLE PsGetCurrentProcessId() {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(PsGetCurrentProcess()->id));
}

HANDLE PsGetThreadId(PETHREAD Thread) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Thread->id)); }

BOOLEAN PsIsSystemThread(PETHREAD Thread) { return Thread->process && Thread->process->isSystem; }

// Only stores the value and returns the previous one; no range check is done here.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  KPRIORITY old = Thread->priority;
  Thread->priority = Priority;
  return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return Thread->priority; }
