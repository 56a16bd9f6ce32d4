// File objects and the synchronous paths user mode takes: open (create),
// device control, and close (cleanup when the last handle goes, close when
// the last reference goes). The cleanup and close requests are reserved at
// open, so a close is never lost to a failed allocation. All PASSIVE_LEVEL.

#include <new>

#include "platform/kernel/irp_context.h"
#include "platform/sim/dispatcher.h"
#include "platform/sim/io_manager.h"
#include "platform/sim/pnp.h"
#include "platform/sim/verifier.h"

namespace sim {

namespace {

// Object body behind each file handle: the FILE_OBJECT that drivers see, plus flags and reserved
// requests that decide which of create, cleanup and close still have to be sent. OpenFile creates
// it through the object manager, and DeleteFile tears it down.
struct FileBody {
  FILE_OBJECT file;
  // Owns the characters that file.FileName.Buffer points at. It must not be reassigned after
  // OpenFile sets that buffer, or the pointer is left stale.
  std::u16string fileName;
  // Set only after IRP_MJ_CREATE succeeded. A failed create leaves it false, so neither CloseFile
  // nor DeleteFile sends anything to the driver.
  bool opened = false;  // the create succeeded, so cleanup and close follow
  // Keeps IRP_MJ_CLEANUP to one send, even if the handle count reaches zero more than once.
  bool cleanedUp = false;
  // Allocated before the create is sent, used by the cleanup and the close.
  PIRP reservedCleanup = nullptr;
  // Each slot is null once SendFileRequest takes it or DropReserved frees it, so DeleteFile can
  // drop both slots whatever happened before.
  PIRP reservedClose = nullptr;
};

// Follows AttachedDevice links to the highest device layered over `device`, so requests enter at
// the top of the stack. With nothing attached it returns `device` itself.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
  return device;
}

// Sized by the top device's StackSize so every driver below gets a location. A null return means
// the pool allocation failed.
PIRP AllocateFileRequest(Machine& machine, PDEVICE_OBJECT top) {
  return AllocateIrp(machine, top->StackSize, IrpOrigin::UserRequest, std::source_location::current());
}

// Hands back a reserved request that will not be sent.
void DropReserved(Machine& machine, PIRP* irp) {
  // Clearing the slot makes a second drop of the same slot a no-op.
  if (*irp != nullptr) FreeIrp(machine, *irp, std::source_location::current());
  *irp = nullptr;
}

// Sends a create, cleanup or close for `file` and waits for it. `reserved`
// (taken over) carries the request when the caller set one aside; one too
// small for a stack that grew since is replaced.
NTSTATUS SendFileRequest(FileBody* body, UCHAR major, PIRP* reserved = nullptr) {
  Machine& machine = Machine::CurrentChecked();
  PDEVICE_OBJECT device = TopOfStack(body->file.DeviceObject);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = nullptr;
  // A reserved request is used only if it still has enough locations. For example, one reserved
  // with StackCount 2 cannot serve once a filter has attached and raised the top StackSize to 3;
  // it is then freed, and a fresh one is allocated.
  if (reserved != nullptr && *reserved != nullptr && (*reserved)->StackCount >= device->StackSize) {
    irp = *reserved;
    *reserved = nullptr;
  }
  // Whatever is still in the slot, unused or too small, is freed here. The caller's slot is
  // therefore empty after the call on every path.
  if (reserved != nullptr) DropReserved(machine, reserved);
  if (irp == nullptr) irp = AllocateFileRequest(machine, device);
  // The create passes no slot, so it always allocates here and can fail here. Cleanup and close
  // reach this line only when their reservation was missing or too small.
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // FinishRequest copies the final status into iosb and then sets event, which is what wakes
  // SendAndWait.
  auto* context = static_cast<IrpContext*>(irp->PlatformContext);
  context->event = &event;
  context->iosb = &iosb;
  irp->RequestorMode = UserMode;
  irp->UserIosb = &iosb;
  irp->UserEvent = &event;
  irp->Tail.Overlay.OriginalFileObject = &body->file;
  irp->Tail.Overlay.Thread = PsGetCurrentThread();
  // CallDriver first steps down one location, so the next location is the one the top driver
  // reads.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = &body->file;
  return SendAndWait(device, irp, &event, &iosb);
}

// The object manager calls this as handles close, passing the count that remains. The cleanup goes
// out only when that count is zero and the create succeeded, and at most once; its status is
// discarded.
void CloseFile(PVOID object, ULONG remainingHandles, Process*) {
  auto* body = static_cast<FileBody*>(object);
  if (remainingHandles == 0 && body->opened && !body->cleanedUp) {
    body->cleanedUp = true;
    SendFileRequest(body, IRP_MJ_CLEANUP, &body->reservedCleanup);
  }
}

// Runs when the last reference goes. It sends the close if the create succeeded, frees any
// reservation not consumed, releases the device counts taken in OpenFile and tells PnP that a file
// closed.
void DeleteFile(PVOID object) {
  auto* body = static_cast<FileBody*>(object);
  Machine& machine = Machine::CurrentChecked();
  // Read before ~FileBody runs, because the body must not be used after its destructor.
  PDEVICE_OBJECT device = body->file.DeviceObject;
  if (body->opened) SendFileRequest(body, IRP_MJ_CLOSE, &body->reservedClose);
  DropReserved(machine, &body->reservedCleanup);
  DropReserved(machine, &body->reservedClose);
  InterlockedDecrement(&device->ReferenceCount);
  // Destroys the members in place. The storage came from objects().New and is not freed here.
  body->~FileBody();
  if (PnpManager* pnp = machine.findService<PnpManager>()) pnp->FileClosed(device);
  // Dropped last, so the device object stays valid through FileClosed.
  ObDereferenceObject(device);
}

_OBJECT_TYPE fileType = {"File", DeleteFile, CloseFile, STANDARD_RIGHTS_ALL | SYNCHRONIZE | 0x1FF};
_OBJECT_TYPE* fileTypePointer = &fileType;

}  // namespace

// When the dispatch answers anything but STATUS_PENDING, that status is returned as is. When it
// answers pending, this blocks on event until FinishRequest has stored the final status in iosb.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  NTSTATUS status = CallDriver(device, irp, std::source_location::current());
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    status = iosb->Status;
  }
  return status;
}

// Resolves the path to a device, and the unmatched remainder becomes the file name. It then builds
// the file object, reserves the cleanup and close requests, sends the create and creates a handle
// only if the create succeeded.
NTSTATUS IoManager::OpenFile(const std::u16string& path, ACCESS_MASK access, Process* process, HANDLE* handle) {
  *handle = nullptr;
  PDEVICE_OBJECT device = nullptr;
  std::u16string remainder;
  NTSTATUS status = Resolve(path, &device, &remainder);
  if (!NT_SUCCESS(status)) return status;
  // Devices being deleted, or still initializing, are refused before any object is made.
  if (InfoOf(device).deleted || (device->Flags & DO_DEVICE_INITIALIZING)) return STATUS_NO_SUCH_DEVICE;

  // The body starts with the reference that the final Dereference drops. If no handle was created,
  // that drop is the last one and runs DeleteFile.
  auto* body = machine_.objects().New<FileBody>(*IoFileObjectType);
  body->fileName = remainder;
  body->file.Type = 5;
  body->file.Size = sizeof(FILE_OBJECT);
  body->file.DeviceObject = device;
  body->file.FileName.Buffer = body->fileName.data();
  body->file.FileName.Length = static_cast<USHORT>(body->fileName.size() * sizeof(WCHAR));
  body->file.FileName.MaximumLength = body->file.FileName.Length;
  KeInitializeEvent(&body->file.Event, NotificationEvent, FALSE);
  // Both counts are given back in DeleteFile.
  ObReferenceObject(device);
  InterlockedIncrement(&device->ReferenceCount);

  PDEVICE_OBJECT top = TopOfStack(device);
  body->reservedCleanup = AllocateFileRequest(machine_, top);
  // The close is reserved only if the cleanup could be. If either allocation fails, no create is
  // sent, and DeleteFile frees whichever request was allocated.
  body->reservedClose = body->reservedCleanup ? AllocateFileRequest(machine_, top) : nullptr;
  status = body->reservedClose ? SendFileRequest(body, IRP_MJ_CREATE) : STATUS_INSUFFICIENT_RESOURCES;
  if (NT_SUCCESS(status)) {
    // Set before CreateHandle, so if CreateHandle fails, DeleteFile still sends the close that
    // matches the successful create.
    body->opened = true;
    status = machine_.objects().CreateHandle(body, access, false, process, handle);
  }
  machine_.objects().Dereference(body);
  return status;
}

// Looks up the file object from the handle, builds a device control for the top of its stack, and
// sends it and waits. It then reports how many bytes the driver says it transferred.
NTSTATUS IoManager::DeviceControl(HANDLE fileHandle, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                  ULONG outputLength, ULONG_PTR* information) {
  *information = 0;
  PVOID object = nullptr;
  // The reference keeps the body alive during the request, and every return path below drops it.
  NTSTATUS status = machine_.objects().ReferenceByHandle(fileHandle, 0, *IoFileObjectType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  auto* body = static_cast<FileBody*>(object);
  ULONG method = METHOD_FROM_CTL_CODE(code);
  if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
    ObDereferenceObject(object);
    return STATUS_NOT_SUPPORTED;  // nothing here uses direct I/O
  }
  PDEVICE_OBJECT device = TopOfStack(body->file.DeviceObject);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // For METHOD_BUFFERED, BuildDeviceControl copies the input into a system buffer, and
  // FinishRequest copies the output back before the event is set.
  PIRP irp = BuildDeviceControl(machine_, code, device, input, inputLength, output, outputLength, false, &event, &iosb,
                                UserMode, IrpOrigin::UserRequest);
  if (irp == nullptr) {
    ObDereferenceObject(object);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IoGetNextIrpStackLocation(irp)->FileObject = &body->file;
  irp->Tail.Overlay.OriginalFileObject = &body->file;
  status = SendAndWait(device, irp, &event, &iosb);
  // NT_ERROR excludes warnings, so a warning status still reports its byte count.
  if (!NT_ERROR(status)) {
    ULONG_PTR copied = iosb.Information;
    // For example, a driver reporting 64 bytes with outputLength 16 yields 16, which matches what
    // FinishRequest copied. Other methods pass Information unclamped.
    if (method == METHOD_BUFFERED && copied > outputLength) copied = outputLength;
    *information = copied;
  }
  ObDereferenceObject(object);
  return status;
}

}  // namespace sim

// Points at fileTypePointer, so *IoFileObjectType is the file object type used by OpenFile and
// DeviceControl.
POBJECT_TYPE* IoFileObjectType = &sim::fileTypePointer;
