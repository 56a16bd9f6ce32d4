/*
 * Implements a small WDM driver for the sim tests. TestDriverEntry resets the shared g_testDriver
 * record and installs the dispatch routines. AddDevice attaches a function device above a PDO. The
 * routines count what they see in g_testDriver for tests to read. Control codes either complete at
 * once, pend until a 1 ms timer's DPC completes them, or park with a cancel routine. PnP and power
 * requests go down to the lower device kept in the function device's extension, and a remove also
 * detaches and deletes the device. The control-device helpers pair \Device\TestCtl<n> with a
 * \DosDevices link.
 */
#include "tests/platform/io/test_driver.h"

#include "tests/support/forwarding.h"

TestDriverState g_testDriver;

namespace {

using test_support::ForwardAndWait;

// Holds the request parked by IOCTL_TEST_PEND_DPC together with the timer and DPC that finish it.
// The DPC gets this struct as its context.
struct PendingWork {
  KTIMER timer;
  KDPC dpc;
  PIRP irp;
};
PendingWork g_pending;
// Set only by Unload when leaveTimerAtUnload is on.
KTIMER g_leftTimer;

// Stored in the function device's extension, sized by AddDevice. lower is where PnP and power
// requests are forwarded.
struct FdoExtension {
  PDEVICE_OBJECT lower;
};

VOID CompletePendingDpc(PKDPC, PVOID Context, PVOID, PVOID) {
  auto* work = static_cast<PendingWork*>(Context);
  PIRP irp = work->irp;
  // The slot is cleared before completion so it is empty once the request is gone.
  work->irp = nullptr;
  static const char kReply[] = "from the DPC";
  // sizeof kReply is 13: twelve characters plus the terminator. IOCTL_TEST_PEND_DPC requires that
  // much output buffer.
  RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, kReply, sizeof kReply);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = sizeof kReply;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID CancelParked(PDEVICE_OBJECT, PIRP Irp) {
  // A cancel routine is entered holding the cancel spin lock and must release it itself. The IRQL
  // to return to is saved in the IRP.
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  // Clearing the published pointer lets tests see that the parked request has been cancelled.
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_testDriver.cancelableIrp), nullptr);
  Irp->IoStatus.Status = STATUS_CANCELLED;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

// One routine for create, cleanup and close. It counts each by major function and always succeeds.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP Irp) {
  switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_CREATE: InterlockedIncrement(&g_testDriver.creates); break;
    case IRP_MJ_CLEANUP: InterlockedIncrement(&g_testDriver.cleanups); break;
    case IRP_MJ_CLOSE: InterlockedIncrement(&g_testDriver.closes); break;
  }
  return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // Recorded for every control request, so tests can check how a 32-bit caller was seen.
  g_testDriver.is32BitCaller = IoIs32bitProcess(Irp);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TEST_ECHO:
      // Input and output share the system buffer; echoing is a no-op copy.
      return Complete(Irp, STATUS_SUCCESS, in < out ? in : out);
    case IOCTL_TEST_NEITHER: {
      // With METHOD_NEITHER these are the caller's own buffers. Each byte is copied plus one, for
      // example input 1,2,3 into a 2-byte output gives 2,3 and Information 2.
      auto* source = static_cast<const UCHAR*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
      auto* target = static_cast<UCHAR*>(Irp->UserBuffer);
      for (ULONG i = 0; i < in && i < out; ++i) target[i] = static_cast<UCHAR>(source[i] + 1);
      return Complete(Irp, STATUS_SUCCESS, in < out ? in : out);
    }
    case IOCTL_TEST_OVERFLOW:
      // A warning status still carries data back.
      return Complete(Irp, STATUS_BUFFER_OVERFLOW, out);
    case IOCTL_TEST_FORGET:
      return STATUS_SUCCESS;
    case IOCTL_TEST_PEND_DPC: {
      if (out < 13) return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
      // The request is marked pending and stored in g_pending before the timer is set, because the
      // DPC reads g_pending.irp as soon as the timer fires.
      IoMarkIrpPending(Irp);
      g_pending.irp = Irp;
      LARGE_INTEGER due;
      due.QuadPart = -10'000;  // 1 ms
      KeSetTimer(&g_pending.timer, due, &g_pending.dpc);
      return STATUS_PENDING;
    }
    case IOCTL_TEST_PEND_CANCELABLE: {
      IoMarkIrpPending(Irp);
      // The cancel routine is installed before the pointer is published, so a cancel arriving
      // after tests see the request finds a routine.
      IoSetCancelRoutine(Irp, CancelParked);
      InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_testDriver.cancelableIrp), Irp);
      return STATUS_PENDING;
    }
    default:
      return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS DispatchShutdown(PDEVICE_OBJECT, PIRP Irp) {
  InterlockedIncrement(&g_testDriver.shutdowns);
  return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto* fdo = static_cast<FdoExtension*>(DeviceObject->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // A start must first succeed at the bus. The request is forwarded and waited on, then
      // completed here with the lower status.
      NTSTATUS status = ForwardAndWait(fdo->lower, Irp);
      return Complete(Irp, status, 0);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
      // A refusal completes the request here, so the bus never sees the query.
      if (g_testDriver.refuseQueryRemove) return Complete(Irp, STATUS_DEVICE_BUSY, 0);
      // Success is set before passing down, since the bus driver keeps the status it finds for
      // unlisted cases.
      Irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      InterlockedIncrement(&g_testDriver.surpriseRemovals);
      Irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE: {
      Irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(Irp);
      // fdo->lower is read before IoDeleteDevice, because the extension holding it is freed with
      // the device.
      NTSTATUS status = IoCallDriver(fdo->lower, Irp);
      IoDetachDevice(fdo->lower);
      IoDeleteDevice(DeviceObject);
      return status;
    }
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(fdo->lower, Irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  auto* fdo = static_cast<FdoExtension*>(DeviceObject->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  // Every power IRP is counted, queries included. That gives 3 on sleep and 2 on wake in the
  // tests.
  InterlockedIncrement(&g_testDriver.powerIrps);
  if (stack->MinorFunction == IRP_MN_SET_POWER) {
    if (stack->Parameters.Power.Type == SystemPowerState)
      g_testDriver.lastSystemPower = stack->Parameters.Power.State.SystemState;
    else
      g_testDriver.lastDevicePower = stack->Parameters.Power.State.DeviceState;
  }
  // PoStartNextPowerIrp lets the next power request in before this one is passed down with
  // PoCallDriver.
  PoStartNextPowerIrp(Irp);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(fdo->lower, Irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS status = IoCreateDevice(DriverObject, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* extension = static_cast<FdoExtension*>(fdo->DeviceExtension);
  // The attach returns the device that was on top of the stack, here the PDO. That device becomes
  // the target for forwarding.
  extension->lower = IoAttachDeviceToDeviceStack(fdo, Pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  // Until this flag is cleared, the new device is not ready for requests.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {
  InterlockedIncrement(&g_testDriver.unloads);
  if (g_testDriver.leaveTimerAtUnload) {
    KeInitializeTimer(&g_leftTimer);
    LARGE_INTEGER due;
    // A relative due time in 100 ns units: -10'000'000 is one second. No DPC is given, so nothing
    // runs when it expires.
    due.QuadPart = -10'000'000;
    KeSetTimer(&g_leftTimer, due, nullptr);
  }
}

}  // namespace

NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
  // Resetting here makes every load start from zero counters and cleared flags.
  g_testDriver = TestDriverState{};
  g_pending.irp = nullptr;
  KeInitializeTimer(&g_pending.timer);
  // The DPC's context is g_pending, which CompletePendingDpc casts back.
  KeInitializeDpc(&g_pending.dpc, CompletePendingDpc, &g_pending);
  DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
  DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  DriverObject->DriverExtension->AddDevice = AddDevice;
  DriverObject->DriverUnload = Unload;
  return STATUS_SUCCESS;
}

namespace {
VOID FormatName(WCHAR* buffer, size_t count, const WCHAR* prefix, int n) {
  size_t i = 0;
  // Copies at most count - 2 prefix characters, keeping room for the digit and the terminator.
  // With count 64, up to 62 characters are copied.
  for (; prefix[i] && i + 2 < count; ++i) buffer[i] = prefix[i];
  // n becomes one character '0' + n, so n 0 to 9 gives a single digit, such as 3 giving TestCtl3.
  buffer[i++] = static_cast<WCHAR>(u'0' + n);
  buffer[i] = 0;
}
}  // namespace

NTSTATUS TestCreateControlDevice(PDRIVER_OBJECT DriverObject, int n, PDEVICE_OBJECT* Device) {
  WCHAR deviceText[64], linkText[64];
  FormatName(deviceText, 64, TEXT("\\Device\\TestCtl"), n);
  FormatName(linkText, 64, TEXT("\\DosDevices\\TestCtl"), n);
  UNICODE_STRING deviceName, linkName;
  RtlInitUnicodeString(&deviceName, deviceText);
  RtlInitUnicodeString(&linkName, linkText);
  NTSTATUS status = IoCreateDevice(DriverObject, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, Device);
  if (!NT_SUCCESS(status)) return status;
  (*Device)->Flags |= DO_BUFFERED_IO;
  (*Device)->Flags &= ~DO_DEVICE_INITIALIZING;
  status = IoCreateSymbolicLink(&linkName, &deviceName);
  // If the link fails, the device is deleted here, so a failed call leaves nothing for the caller
  // to delete.
  if (!NT_SUCCESS(status)) IoDeleteDevice(*Device);
  return status;
}

VOID TestDeleteControlDevice(PDEVICE_OBJECT Device, int n) {
  WCHAR linkText[64];
  FormatName(linkText, 64, TEXT("\\DosDevices\\TestCtl"), n);
  UNICODE_STRING linkName;
  RtlInitUnicodeString(&linkName, linkText);
  // The link is deleted before the device, rebuilt from the same n used at creation.
  IoDeleteSymbolicLink(&linkName);
  IoDeleteDevice(Device);
}
