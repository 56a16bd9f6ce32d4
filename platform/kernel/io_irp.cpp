// IRPs: allocation and reuse, passing down the stack, completion up the
// stack with completion routines, cancellation, and the requests the I/O
// manager builds for callers (device control, user requests).
//
// IoCallDriver and IoCompleteRequest run at the caller's IRQL (completion
// often at DISPATCH_LEVEL from a DPC). The cancel spin lock is the
// machine's; a cancel routine is entered holding it and must release it.

#include <cstdio>
#include <cstring>

#include "platform/kernel/irp_context.h"
#include "platform/sim/dispatcher.h"
#include "platform/sim/io_manager.h"
#include "platform/sim/pool.h"
#include "platform/sim/verifier.h"

namespace sim {

namespace {

// Tag passed with every IRP allocation and free in this file.
constexpr ULONG kIrpTag = ' prI';
constexpr SHORT kIrpType = 6;

// Null for packets set up by IoInitializeIrp on caller storage; callers check for that.
IrpContext* ContextOf(PIRP irp) { return static_cast<IrpContext*>(irp->PlatformContext); }

// Zeroes `size` bytes and rebuilds the header. PlatformContext and AllocationFlags are saved first
// and restored after, because the memset would erase them. CurrentLocation starts one past the
// last location. For example, stackSize 3 gives 4, and the first CallDriver brings it to 3.
void ResetIrp(PIRP irp, USHORT size, CCHAR stackSize) {
  PVOID context = irp->PlatformContext;
  UCHAR allocationFlags = irp->AllocationFlags;
  std::memset(irp, 0, size);
  irp->Type = kIrpType;
  irp->Size = size;
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  // Stack locations follow the IRP header in the same block. This points just past the last one,
  // so IoGetNextIrpStackLocation yields the topmost.
  irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
  InitializeListHead(&irp->ThreadListEntry);
  irp->PlatformContext = context;
  irp->AllocationFlags = allocationFlags;
}

}  // namespace

// Allocates one nonpaged block that holds the IRP followed by an IrpContext, and records origin,
// process and caller site. It then tracks the IRP under a fresh life number. A stack size of zero
// or less returns null.
PIRP AllocateIrp(Machine& machine, CCHAR stackSize, IrpOrigin origin, const std::source_location& caller) {
  if (stackSize <= 0) return nullptr;
  USHORT size = IoSizeOfIrp(stackSize);
  auto* irp = static_cast<PIRP>(machine.pool().Allocate(POOL_FLAG_NON_PAGED, size + sizeof(IrpContext), kIrpTag,
                                                        true, caller));
  if (irp == nullptr) return nullptr;
  // Placed after the first `size` bytes, so ResetIrp's memset leaves the context untouched.
  auto* context = new (reinterpret_cast<char*>(irp) + size) IrpContext;
  context->origin = origin;
  context->process = PsGetCurrentProcess();
  context->caller = caller;
  irp->PlatformContext = context;
  ResetIrp(irp, size, stackSize);
  IoManager::Of(machine).TrackIrp(irp);
  return irp;
}

// Destroys the context and returns the block. It is called when the quarantine evicts an IRP and
// when the I/O manager is destroyed.
void ReleaseIrpStorage(Machine& machine, PIRP irp) {
  ContextOf(irp)->~IrpContext();
  machine.pool().Free(irp, kIrpTag, true, std::source_location::current());
}

// Checks that the packet is a live IRP and that no driver still holds a location. The storage is
// only quarantined, so a later free or completion of the same pointer hits the freed checks.
void FreeIrp(Machine& machine, PIRP irp, const std::source_location& caller) {
  if (irp->Type != kIrpType || ContextOf(irp) == nullptr || ContextOf(irp)->freed)
    VerifierFail(rule::kPoolDoubleFree, "IoFreeIrp of something that is not a live IRP", caller);
  if (irp->CurrentLocation <= irp->StackCount)
    VerifierFail(rule::kIrpFreedWhileOwned, "IRP freed while a lower driver still owns it", caller);
  IoManager::Of(machine).ForgetIrp(irp);  // quarantines the storage
}

// Runs when a request completes past its top stack location.
static void FinishRequest(PIRP irp, const std::source_location& caller) {
  IrpContext* context = ContextOf(irp);
  if (context == nullptr || context->origin == IrpOrigin::Allocated) return;  // the allocator takes it back
  Machine& machine = Machine::CurrentChecked();
  // Skipped on an error status. The copy is bounded by outputLength; for example, Information 64
  // with outputLength 16 copies 16 bytes.
  if (context->bufferedOutput && context->userOutput && !NT_ERROR(irp->IoStatus.Status)) {
    ULONG_PTR copy = irp->IoStatus.Information;
    if (copy > context->outputLength) copy = context->outputLength;
    // A request with no output length has no system buffer to copy from.
    if (copy != 0) std::memcpy(context->userOutput, irp->AssociatedIrp.SystemBuffer, copy);
  }
  if (context->systemBuffer) {
    std::free(context->systemBuffer);
    context->systemBuffer = nullptr;
  }
  // The waiter in SendAndWait reads its status from here once woken.
  if (context->iosb) *context->iosb = irp->IoStatus;
  // Read before FreeIrp marks the context freed.
  PKEVENT event = context->event;
  // The waiter may free its event once set, so set it last; the IRP goes
  // first, since the waiter does not touch it.
  FreeIrp(machine, irp, caller);
  if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// Steps the IRP down one location and records `device` there. It then dispatches by the major
// function and checks that a non-pending answer really completed the request.
NTSTATUS CallDriver(PDEVICE_OBJECT device, PIRP irp, const std::source_location& caller) {
  // Location 1 is the bottom of the array; stepping below it would leave the packet's storage.
  if (irp->CurrentLocation <= 1) {
    VerifierFail("NO_MORE_IRP_STACK_LOCATIONS", "IoCallDriver past the last stack location", caller);
  }
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  stack->DeviceObject = device;
  const UCHAR major = stack->MajorFunction;
  const CCHAR location = irp->CurrentLocation;
  // Storage of our own (IoInitializeIrp) is not tracked.
  const uint64_t life = ContextOf(irp) ? ContextOf(irp)->life : 0;
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[major];
  NTSTATUS status = dispatch(device, irp);
  // Any answer but STATUS_PENDING says the request is finished: it must have
  // been completed, here or below, or its sender waits for ever. Once it is
  // completed the IRP may already carry its owner's next request.
  if (status != STATUS_PENDING && IoManager::Of(Machine::CurrentChecked()).IsOwnedAt(irp, life, location)) {
    char detail[128];
    snprintf(detail, sizeof detail, "dispatch of major function 0x%02X returned 0x%08X without completing the IRP",
             major, static_cast<unsigned>(status));
    VerifierFail(rule::kIrpNotCompleted, detail, caller);
  }
  return status;
}

// Validates the IRP, then walks upward from the current location, running each completion routine
// whose flags match the status or cancel. A routine returning STATUS_MORE_PROCESSING_REQUIRED
// stops the walk and keeps the IRP. Passing the top calls FinishRequest.
void CompleteRequest(PIRP irp, const std::source_location& caller) {
  if (irp->Type != kIrpType || (ContextOf(irp) && ContextOf(irp)->freed))
    VerifierFail(rule::kIrpDoubleComplete, "completion of an IRP that was already completed and freed", caller);
  // A location above StackCount means completion already went past the top.
  if (irp->CurrentLocation > irp->StackCount)
    VerifierFail(rule::kIrpDoubleComplete, "IRP completed twice (no driver owns it)", caller);
  if (irp->IoStatus.Status == STATUS_PENDING)
    VerifierFail("IRP_COMPLETED_WITH_PENDING", "IoCompleteRequest with STATUS_PENDING", caller);
  // IoCancelIrp may be exchanging it on another processor.
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr)
    VerifierFail("IRP_COMPLETED_WITH_CANCEL_ROUTINE", "IRP completed with its cancel routine still set", caller);

  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Taken from the level being left, before its routine runs, so the routine sees whether the
    // lower driver pended.
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    // Advanced before the routine is called, so the routine runs with its own driver's location
    // current.
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID routineContext = stack->Context;
    UCHAR control = stack->Control;
    bool invoke = routine != nullptr &&
                  ((NT_SUCCESS(irp->IoStatus.Status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                   (!NT_SUCCESS(irp->IoStatus.Status) && (control & SL_INVOKE_ON_ERROR)) ||
                   (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    // At the top there is no upper location, so the routine gets a null device and pending is not
    // propagated.
    bool atTop = irp->CurrentLocation > irp->StackCount;
    if (invoke) {
      PDEVICE_OBJECT upper = atTop ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
      if (routine(upper, irp, routineContext) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && !atTop) {
      IoMarkIrpPending(irp);
    }
  }
  FinishRequest(irp, caller);
}

// Allocates an IRP for the device's stack size and wires event and iosb into the context, so that
// FinishRequest signals the caller. It then fills the next location with the control code and
// lengths. Buffered codes get a system buffer; other codes keep the caller's pointers.
PIRP BuildDeviceControl(Machine& machine, ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength,
                        PVOID output, ULONG outputLength, bool internal, PKEVENT event, PIO_STATUS_BLOCK iosb,
                        KPROCESSOR_MODE mode, IrpOrigin origin) {
  PIRP irp = AllocateIrp(machine, device->StackSize, origin, std::source_location::current());
  if (irp == nullptr) return nullptr;
  IrpContext* context = ContextOf(irp);
  context->event = event;
  context->iosb = iosb;
  irp->RequestorMode = mode;
  irp->UserIosb = iosb;
  irp->UserEvent = event;
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  if (METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED) {
    // For example, inputLength 8 and outputLength 32 give a 32-byte zeroed buffer whose first 8
    // bytes are the input.
    size_t size = inputLength > outputLength ? inputLength : outputLength;
    // With both lengths zero, no buffer is allocated, SystemBuffer stays null and FinishRequest
    // copies nothing.
    if (size > 0) {
      context->systemBuffer = std::calloc(1, size);
      if (context->systemBuffer == nullptr) {
        // The new IRP owns no location yet, so FreeIrp's ownership check passes.
        FreeIrp(machine, irp, std::source_location::current());
        return nullptr;
      }
      if (input && inputLength) std::memcpy(context->systemBuffer, input, inputLength);
    }
    irp->AssociatedIrp.SystemBuffer = context->systemBuffer;
    irp->Flags |= IRP_BUFFERED_IO;
    // These three fields drive the copy back in FinishRequest.
    context->bufferedOutput = true;
    context->userOutput = output;
    context->outputLength = outputLength;
  } else {
    // METHOD_NEITHER: the caller's pointers pass untouched.
    next->Parameters.DeviceIoControl.Type3InputBuffer = input;
  }
  // Set for every method as well as the buffered copy.
  irp->UserBuffer = output;
  return irp;
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Kernel entry points

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN, const std::source_location& Caller) {
  // Origin Allocated makes FinishRequest leave freeing to the driver that allocated it.
  return sim::AllocateIrp(sim::Machine::CurrentChecked(), StackSize, sim::IrpOrigin::Allocated, Caller);
}

VOID IoFreeIrp(PIRP Irp, const std::source_location& Caller) {
  sim::FreeIrp(sim::Machine::CurrentChecked(), Irp, Caller);
}

// Caller storage gets no context and is never tracked, so the life and freed checks skip it.
VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  Irp->PlatformContext = nullptr;
  Irp->AllocationFlags = 0;
  sim::ResetIrp(Irp, PacketSize, StackSize);
}

// Requires that no driver owns the IRP. The packet then gets a new life number, so a pending
// IsOwnedAt check from its last use no longer matches, and is reset while keeping its size and
// stack count.
VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  if (Irp->CurrentLocation <= Irp->StackCount)
    sim::VerifierFail(sim::rule::kIrpFreedWhileOwned, "IoReuseIrp while a lower driver still owns the IRP");
  // A new request first, so a check still running on the last one sees it
  // before the reset.
  if (sim::ContextOf(Irp)) sim::IoManager::Of(sim::Machine::CurrentChecked()).RenewIrp(Irp);
  sim::ResetIrp(Irp, Irp->Size, Irp->StackCount);
  Irp->IoStatus.Status = Iostatus;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, const std::source_location& Caller) {
  return sim::CallDriver(DeviceObject, Irp, Caller);
}

VOID IofCompleteRequest(PIRP Irp, CCHAR, const std::source_location& Caller) { sim::CompleteRequest(Irp, Caller); }

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  // The driver cannot unload while our own IRP is outstanding, so the plain
  // routine is safe here.
  IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
  return STATUS_SUCCESS;
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  // Atomic exchange returns the previous routine. Between CompleteRequest's check and IoCancelIrp,
  // only the caller that gets the non-null value acts on it.
  return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql, const std::source_location& Caller) {
  KeAcquireSpinLock(&sim::IoManager::Of(sim::Machine::CurrentChecked()).cancelLock(), Irql, Caller);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql, const std::source_location& Caller) {
  KeReleaseSpinLock(&sim::IoManager::Of(sim::Machine::CurrentChecked()).cancelLock(), Irql, Caller);
}

// Sets Cancel before taking the routine, under the cancel spin lock. With no routine installed, it
// releases the lock and returns FALSE. Otherwise the IRQL is saved in CancelIrql for the routine's
// release.
BOOLEAN IoCancelIrp(PIRP Irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  Irp->CancelIrql = irql;
  // Device of the current location, or null if the IRP has already completed past the top.
  PDEVICE_OBJECT device =
      Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
  routine(device, Irp);  // releases the cancel spin lock
  return TRUE;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  // Built in kernel mode with origin BuiltRequest, so completion frees the IRP, fills
  // IoStatusBlock and sets Event.
  return sim::BuildDeviceControl(sim::Machine::CurrentChecked(), IoControlCode, DeviceObject, InputBuffer,
                                 InputBufferLength, OutputBuffer, OutputBufferLength, InternalDeviceIoControl != FALSE,
                                 Event, IoStatusBlock, KernelMode, sim::IrpOrigin::BuiltRequest);
}

// Uses the process recorded at allocation. A null IRP or one without a context falls back to the
// current process.
BOOLEAN IoIs32bitProcess(PIRP Irp) {
  if (Irp != nullptr && Irp->PlatformContext != nullptr)
    return static_cast<sim::IrpContext*>(Irp->PlatformContext)->process->is32Bit;
  return PsGetCurrentProcess()->is32Bit;
}
