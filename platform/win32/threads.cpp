// User-mode threads: simulated threads of the calling process whose thread
// objects are the kernel's, so a driver can reference and wait for them.

#include "platform/win32/win32_calls.h"

#include <memory>

#include "platform/sim/dispatcher.h"
#include "platform/sim/machine.h"
#include "platform/sim/objects.h"

namespace {

using sim::win32::Fail;
using sim::win32::FailStatus;
using sim::win32::ReferenceUserHandle;

// Priorities of the normal priority class: base 8, saturating at 1 and 15.
constexpr KPRIORITY kNormalBase = 8;

// A heap copy of the start routine and its argument, passed to the new thread as its context.
struct ThreadStart {
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

VOID NTAPI RunUserThread(PVOID context) {
  // The block is copied out and freed before the routine runs. The routine's return value becomes
  // the thread's exit code.
  ThreadStart start = *static_cast<ThreadStart*>(context);
  delete static_cast<ThreadStart*>(context);
  ExitThread(start.routine(start.parameter));
}

// Relative levels are added to base 8: BELOW_NORMAL (-1) gives 7 and HIGHEST (2) gives 10. IDLE
// and TIME_CRITICAL map to 1 and 15. Other values fail.
bool ToKernelPriority(int relative, KPRIORITY* priority) {
  switch (relative) {
    case THREAD_PRIORITY_IDLE: *priority = 1; return true;
    case THREAD_PRIORITY_TIME_CRITICAL: *priority = 15; return true;
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST: *priority = kNormalBase + relative; return true;
    default: return false;
  }
}

// This is the inverse of ToKernelPriority: 7 gives -1. A priority such as 12 set by other means
// returns 4, which matches no THREAD_PRIORITY_ constant.
int ToRelativePriority(KPRIORITY priority) {
  if (priority <= 1) return THREAD_PRIORITY_IDLE;
  if (priority >= 15) return THREAD_PRIORITY_TIME_CRITICAL;
  return static_cast<int>(priority - kNormalBase);
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
  // Suspended creation is rejected with ERROR_INVALID_PARAMETER.
  if (lpStartAddress == nullptr || (dwCreationFlags & CREATE_SUSPENDED)) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  sim::Machine& machine = sim::Machine::CurrentChecked();
  auto start = std::make_unique<ThreadStart>(ThreadStart{lpStartAddress, lpParameter});
  PKTHREAD thread = nullptr;
  // If creation fails, the unique_ptr still owns the ThreadStart and frees it.
  NTSTATUS status = sim::CreateSimulatedThread(machine, PsGetCurrentProcess(), RunUserThread, start.get(), false,
                                               "user", &thread);
  if (!NT_SUCCESS(status)) {
    FailStatus(status);
    return nullptr;
  }
  start.release();  // the thread owns it now
  HANDLE handle = nullptr;
  status = machine.objects().CreateHandle(thread, THREAD_ALL_ACCESS, false, nullptr, &handle);
  // The thread id is written even when handle creation fails.
  if (lpThreadId != nullptr) *lpThreadId = thread->id;
  machine.objects().Dereference(thread);  // creation's reference; the handle keeps its own
  if (!NT_SUCCESS(status)) {
    FailStatus(status);
    return nullptr;
  }
  return handle;
}

VOID ExitThread(DWORD dwExitCode) { PsTerminateSystemThread(static_cast<NTSTATUS>(dwExitCode)); }

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
  auto* thread = static_cast<PKTHREAD>(ReferenceUserHandle(hThread, THREAD_TERMINATE, *PsThreadType));
  if (thread == nullptr) return FALSE;
  // For the calling thread, the reference is dropped first, because ExitThread does not return.
  if (thread == sim::CurrentThreadForWait()) {
    ObDereferenceObject(thread);
    ExitThread(dwExitCode);
  }
  thread->machine->dispatcher().TerminateThread(thread, static_cast<NTSTATUS>(dwExitCode));
  ObDereferenceObject(thread);
  return TRUE;
}

VOID ExitProcess(UINT uExitCode) {
  // Every other thread of the process is terminated first, with the current one exempt. Only then
  // does the caller end itself, since ExitThread does not return.
  sim::Machine::CurrentChecked().dispatcher().TerminateProcessThreads(PsGetCurrentProcess(), sim::CurrentThreadForWait(),
                                                                       static_cast<NTSTATUS>(uExitCode));
  ExitThread(uExitCode);
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  auto* thread = static_cast<PKTHREAD>(ReferenceUserHandle(hThread, THREAD_QUERY_INFORMATION, *PsThreadType));
  if (thread == nullptr) return FALSE;
  if (lpExitCode == nullptr) {
    ObDereferenceObject(thread);
    return Fail(ERROR_INVALID_PARAMETER);
  }
  {
    // The dispatcher lock keeps terminated and exitStatus consistent. A thread that exited with
    // code 259 reads the same as STILL_ACTIVE.
    std::lock_guard<std::mutex> guard(thread->machine->dispatcher().lock());
    *lpExitCode = thread->terminated ? static_cast<DWORD>(thread->exitStatus) : STILL_ACTIVE;
  }
  ObDereferenceObject(thread);
  return TRUE;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  KPRIORITY priority;
  // The value is validated before the handle is referenced, so a bad priority leaves no reference
  // to release.
  if (!ToKernelPriority(nPriority, &priority)) return Fail(ERROR_INVALID_PARAMETER);
  auto* thread = static_cast<PKTHREAD>(ReferenceUserHandle(hThread, THREAD_SET_INFORMATION, *PsThreadType));
  if (thread == nullptr) return FALSE;
  KeSetPriorityThread(thread, priority);
  ObDereferenceObject(thread);
  return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
  auto* thread = static_cast<PKTHREAD>(ReferenceUserHandle(hThread, THREAD_QUERY_INFORMATION, *PsThreadType));
  if (thread == nullptr) return THREAD_PRIORITY_ERROR_RETURN;
  int relative = ToRelativePriority(KeQueryPriorityThread(thread));
  ObDereferenceObject(thread);
  return relative;
}

// This is the fixed pseudo-handle value -2, not an entry created in the handle table.
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

// The kernel thread id is truncated to 32 bits.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId())); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())); }
