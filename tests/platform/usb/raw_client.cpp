/*
 * A small function driver that attaches above a USB device, counts surprise and full removals in
 * the global g_rawClient, and passes every PnP and power request down unchanged. Next to it are
 * helpers for tests that talk to the device below. SendInternal and SubmitUrbSync block until an
 * internal request finishes, and QueryUsbdi asks the stack for the USBDI bus interface.
 * RawTransfer keeps one reusable IRP with its URB and data buffer for asynchronous submits. A
 * RawTransfer is filled by PrepareIso or PrepareBulk and then sent with Submit. Completed stores
 * the status and sets the completed flag, which the owner polls.
 */
#include "tests/platform/usb/raw_client.h"

#include <cstring>

// The counters are shared by every device this driver adds, and RawClientEntry zeroes them.
RawClientState g_rawClient;

namespace {

// Holds the device below this one, as returned when AddDevice attaches to the stack.
struct FdoExtension {
  PDEVICE_OBJECT lower;
};

// Skipping the stack location hands the lower driver this driver's parameters unchanged, with no
// completion routine, so the result is whatever the lower driver returns.
NTSTATUS PassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(static_cast<FdoExtension*>(DeviceObject->DeviceExtension)->lower, Irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto* fdo = static_cast<FdoExtension*>(DeviceObject->DeviceExtension);
  switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_SURPRISE_REMOVAL:
      // The count is kept, and then the request falls through to be passed down like any other
      // minor code.
      InterlockedIncrement(&g_rawClient.surpriseRemovals);
      break;
    // The remove is passed down before detaching and deleting. The lower pointer is read from the
    // extension before IoDeleteDevice, because deleting frees the extension along with the device.
    case IRP_MN_REMOVE_DEVICE: {
      InterlockedIncrement(&g_rawClient.removals);
      NTSTATUS status = PassDown(DeviceObject, Irp);
      IoDetachDevice(fdo->lower);
      IoDeleteDevice(DeviceObject);
      return status;
    }
    default:
      break;
  }
  return PassDown(DeviceObject, Irp);
}

// Creates an unnamed device with room for FdoExtension, stacks it on the PDO, and clears
// DO_DEVICE_INITIALIZING so requests can reach it.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS status = IoCreateDevice(DriverObject, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  static_cast<FdoExtension*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, Pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// When the call returns STATUS_PENDING, the real result arrives later in iosb, and the event is
// signalled once the IRP completes. Any other return is already the final status.
NTSTATUS WaitFor(PIRP irp, PDEVICE_OBJECT lower, KEVENT* event, IO_STATUS_BLOCK* iosb) {
  NTSTATUS status = IoCallDriver(lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    status = iosb->Status;
  }
  return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with the
// caller to read and free.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID Context) {
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS RawClientEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
  // Loading the driver starts the removal counts again from zero.
  g_rawClient = RawClientState{};
  DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  DriverObject->MajorFunction[IRP_MJ_POWER] = PassDown;
  DriverObject->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}

// Builds an internal device-control IRP whose event and status block live on this stack frame. It
// must wait for completion before returning, and WaitFor does that wait.
NTSTATUS SendInternal(PDEVICE_OBJECT lower, ULONG code, PVOID argument1, PVOID argument2) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, lower, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The arguments go in the next stack location, because that is the one the lower driver reads.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.Others.Argument1 = argument1;
  next->Parameters.Others.Argument2 = argument2;
  return WaitFor(irp, lower, &event, &iosb);
}

NTSTATUS SubmitUrbSync(PDEVICE_OBJECT lower, PURB urb) {
  return SendInternal(lower, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, nullptr);
}

NTSTATUS QueryUsbdi(PDEVICE_OBJECT lower, USB_BUS_INTERFACE_USBDI_V1* bus) {
  // The IRP is allocated by hand instead of built, so it needs its own completion routine and must
  // be freed here after use.
  PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // A PnP IRP starts as STATUS_NOT_SUPPORTED, so a stack that ignores the query reports it as
  // unsupported.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  next->Parameters.QueryInterface.Size = sizeof(*bus);
  next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(bus);
  // The routine runs on success, error and cancel alike, so the wait below always ends.
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  // The wait happens only when the call is pending. Either way SignalEvent has stopped completion,
  // so the status can be read and the IRP freed.
  if (IoCallDriver(lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

// The IRP is sized to the lower stack and is reused by every Submit. The URB and buffer sizes come
// from the caller and bound what the Prepare calls may describe.
RawTransfer::RawTransfer(PDEVICE_OBJECT lower, size_t urbBytes, size_t bufferBytes)
    : lower_(lower), irp_(IoAllocateIrp(lower->StackSize, FALSE)), urb_(urbBytes), buffer_(bufferBytes) {}

// The IRP is freed here, so a transfer must not be destroyed while a submission is still
// outstanding.
RawTransfer::~RawTransfer() { IoFreeIrp(irp_); }

// Example: 8 packets of P bytes give a buffer length of 8P and packet offsets 0, P, 2P and so on.
// Read packets start with length 0, while write packets carry P each. The URB must hold
// GET_ISO_URB_SIZE(packets) bytes.
void RawTransfer::PrepareIso(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG packetBytes, bool in) {
  std::memset(urb_.data(), 0, urb_.size());
  auto& transfer = urb()->UrbIsochronousTransfer;
  urb()->UrbHeader.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
  urb()->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
  transfer.PipeHandle = pipe;
  // USBD_START_ISO_TRANSFER_ASAP leaves the choice of starting frame to the bus.
  transfer.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
  transfer.TransferBuffer = buffer_.data();
  transfer.TransferBufferLength = packets * packetBytes;
  transfer.NumberOfPackets = packets;
  for (ULONG k = 0; k < packets; ++k) {
    transfer.IsoPacket[k].Offset = k * packetBytes;
    transfer.IsoPacket[k].Length = in ? 0 : packetBytes;
  }
}

// Zeroing first clears whatever an earlier preparation left in the URB. The length must fit
// buffer_, and flags such as USBD_SHORT_TRANSFER_OK let a read end short.
void RawTransfer::PrepareBulk(USBD_PIPE_HANDLE pipe, ULONG length, ULONG flags) {
  std::memset(urb_.data(), 0, urb_.size());
  UsbBuildInterruptOrBulkTransferRequest(urb(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer_.data(),
                                         nullptr, length, flags, nullptr);
}

// The flags are reset before sending, so a poll cannot see the previous round's completion.
// IoReuseIrp readies the same IRP for another trip down. The call returns STATUS_PENDING when
// completion comes later.
NTSTATUS RawTransfer::Submit() {
  completed_ = false;
  status_ = STATUS_PENDING;
  IoReuseIrp(irp_, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb();
  IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
  return IoCallDriver(lower_, irp_);
}

// This runs when the lower driver completes the IRP. It always keeps the IRP, because the transfer
// owns it and reuses it.
NTSTATUS RawTransfer::Completed(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
  auto* self = static_cast<RawTransfer*>(Context);
  self->status_ = Irp->IoStatus.Status;
  if (!self->onComplete) {
    // Last: once the owner reads it, the transfer may be gone.
    self->completed_ = true;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  self->completed_ = true;  // before the callback, which may send it again
  self->onComplete(*self);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
