/*
 * Runs one system thread per object that blocks on three synchronization events and hands each
 * wake-up to the subclass handler for that event. Initialize must come before Start. Start creates
 * the thread with `this` as its context and keeps a referenced thread object. Stop signals event 0
 * and uses that object to wait until Run has returned and the thread has ended.
 */
#include "driver/core/worker_thread.h"

VOID CWorkerThread::Initialize(PVOID owner) {
  Running = 0;
  Thread = nullptr;
  for (ULONG i = 0; i < kEventCount; ++i) {
    KeInitializeEvent(&Events[i], SynchronizationEvent, FALSE);
    // EventObjects is the array KeWaitForMultipleObjects takes, so its order fixes the mapping:
    // Events[i] wakes the loop with STATUS_WAIT_0 + i.
    EventObjects[i] = &Events[i];
  }
  OwnerObject = owner;
}

BOOLEAN CWorkerThread::Start() {
  if (Running) {
    return FALSE;
  }
  HANDLE handle = nullptr;
  // The thread receives `this`, so the object must outlive it; Stop's wait is what guarantees that
  // when the thread object was kept.
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                         &CWorkerThread::ThreadRoutine, this);
  if (!NT_SUCCESS(status)) {
    return FALSE;
  }
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object,
                                     nullptr);
  // Only the referenced object keeps the thread reachable; the handle is not needed after the
  // reference is taken.
  ZwClose(handle);
  // Without the object Stop cannot wait for the thread; it still ends at
  // event 0.
  Thread = NT_SUCCESS(status) ? static_cast<PETHREAD>(object) : nullptr;
  Running = 1;
  return TRUE;
}

VOID CWorkerThread::Stop() {
  if (!Running) {
    // A signal left on event 0 would end the next thread as soon as it
    // starts.
    return;
  }
  KeSetEvent(&Events[0], IO_NO_INCREMENT, FALSE);
  if (Thread) {
    // The thread object is signalled only once the thread has terminated, i.e. after OnEvent0
    // returned FALSE and ThreadRoutine called PsTerminateSystemThread.
    KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(Thread);
    Thread = nullptr;
  }
  Running = 0;
}

VOID CWorkerThread::Signal(ULONG eventIndex) {
  // An index of kEventCount or more is ignored without any report.
  if (eventIndex < kEventCount) {
    KeSetEvent(&Events[eventIndex], IO_NO_INCREMENT, FALSE);
  }
}

VOID CWorkerThread::Run() {
  KeSetPriorityThread(KeGetCurrentThread(), 16);
  for (;;) {
    // Each satisfied wait resets the synchronization event that woke it, so several Signals of one
    // event before the wait collapse into a single handler call.
    NTSTATUS status = KeWaitForMultipleObjects(kEventCount, EventObjects, WaitAny, Executive,
                                               KernelMode, FALSE, nullptr, nullptr);
    if (status == STATUS_WAIT_0) {
      if (!OnEvent0()) {
        // Returning from Run lets ThreadRoutine terminate the thread; only event 0 can end the
        // loop.
        return;
      }
    } else if (status == STATUS_WAIT_1) {
      OnEvent1();
    } else if (status == STATUS_WAIT_2) {
      OnEvent2();
    }
  }
}

_Use_decl_annotations_
VOID CWorkerThread::ThreadRoutine(PVOID context) {
  PAGED_CODE();
  static_cast<CWorkerThread*>(context)->Run();
  PsTerminateSystemThread(STATUS_SUCCESS);
}
