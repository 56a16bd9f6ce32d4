// Request routing for both device objects of a unit: the functional device
// sees its requests here first and passes them to the framework; the
// control device's requests end here.

#include "driver/control/control_router.h"
#include "driver/core/device_context.h"
#include "driver/core/device_extension.h"
#include "driver/core/driver_routines.h"

namespace {

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

LONG ReadCount(const LONG* value) { return InterlockedCompareExchange(const_cast<LONG*>(value), 0, 0); }

BOOLEAN IsAcceptingOpens(LONG state) {
  return state == DeviceWorking || state == DeviceSystemWorking || state == DevicePoweredDown;
}

// Back in S0 the MIDI output asks for a restart if it had stopped.
VOID OnSystemWorking(CDeviceContext* context) {
  if (context->UsbDevice.HighSpeed) {
    context->UsbDevice.RequestMidiRestart();
  }
  LONG state = context->State();
  if (state < 0 || state == DevicePoweredDown || state > DeviceRemoved) {
    context->SetState(DeviceSystemWorking);
  }
}

BOOLEAN IsBusy(CDeviceContext* context) {
  CUsbDevice& usb = context->UsbDevice;
  return usb.HighSpeed && (ReadCount(&usb.MidiOut.OpenStreams) != 0 ||
                           ReadCount(&usb.MidiIn.OpenStreams) != 0 ||
                           ReadCount(&context->Engine.RunMode) != 0);
}

NTSTATUS DispatchFunctional(CDeviceContext* context, PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
      NTSTATUS status = PcDispatchIrp(device, irp);
      if (NT_SUCCESS(status) && context) {
        InterlockedIncrement(&context->ReferenceCount);
      }
      return status;
    }
    case IRP_MJ_CLOSE:
      if (context) {
        ReleaseContext(context);
      }
      return PcDispatchIrp(device, irp);
    case IRP_MJ_POWER:
      if (context && stack->MinorFunction == IRP_MN_SET_POWER &&
          stack->Parameters.Power.Type == SystemPowerState &&
          stack->Parameters.Power.State.SystemState == PowerSystemWorking) {
        OnSystemWorking(context);
      }
      return PcDispatchIrp(device, irp);
    case IRP_MJ_PNP:
      if (context && stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
        LONG state = context->State();
        if (state != DeviceConstructed && state != DeviceSurpriseRemoved && state != DeviceRemoved) {
          context->SetState(DeviceSurpriseRemoved);
        }
        // The unit is gone: no control request may reach it any more.
        BeginRemoval(context);
      } else if (context && stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE && IsBusy(context)) {
        // Refused here: passed on, the framework would answer success and
        // the removal would go ahead under the open streams.
        return CompleteRequest(irp, STATUS_DEVICE_BUSY);
      }
      return PcDispatchIrp(device, irp);
    default:
      return PcDispatchIrp(device, irp);
  }
}

// A device control inside the unit's remove lock and, one at a time, its
// control-request event; the router completes it. Once removal has begun it
// is refused here, before any handler runs. TRUE when the router took it.
BOOLEAN RouteDeviceControl(CDeviceContext* context, PIRP irp, NTSTATUS* status) {
  if (!NT_SUCCESS(IoAcquireRemoveLock(&context->RemoveLock, irp))) {
    return FALSE;
  }
  KeWaitForSingleObject(&context->ControlRequestEvent, Executive, KernelMode, FALSE, nullptr);
  // Removal may have begun while this request waited for its turn.
  const BOOLEAN routed = !context->HasRemovalBegun();
  if (routed) {
    *status = DispatchControlRequest(context, irp);
  }
  KeSetEvent(&context->ControlRequestEvent, IO_NO_INCREMENT, FALSE);
  IoReleaseRemoveLock(&context->RemoveLock, irp);
  return routed;
}

// Create, close and device control of the control device: each may wait.
NTSTATUS DispatchControl(CDeviceContext* context, PIRP irp) {
  PAGED_CODE();
  NTSTATUS status;
  if (!context) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
      case IRP_MJ_DEVICE_CONTROL:
        if (RouteDeviceControl(context, irp, &status)) {
          return status;  // completed by the router
        }
        status = STATUS_DELETE_PENDING;
        break;
      case IRP_MJ_CREATE:
        status = STATUS_DELETE_PENDING;
        if (IsAcceptingOpens(context->State())) {
          InterlockedIncrement(&context->ReferenceCount);
          status = STATUS_SUCCESS;
        }
        break;
      case IRP_MJ_CLOSE:
        ReleaseContext(context);
        status = STATUS_SUCCESS;
        break;
      default:
        status = STATUS_NOT_IMPLEMENTED;
        break;
    }
  }
  return CompleteRequest(irp, status);
}

}  // namespace

_Use_decl_annotations_
NTSTATUS DispatchRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  if (!Irp) {
    return STATUS_INVALID_PARAMETER;
  }
  DEVICE_EXTENSION_HEADER* extension = ExtensionOf(DeviceObject);
  if (!extension) {
    // Not ours to pass on; completed so that its sender is not left waiting.
    return CompleteRequest(Irp, STATUS_INVALID_PARAMETER);
  }
  CDeviceContext* context = extension->Context;
  if (extension->Kind()->IsPortClassDevice()) {
    return DispatchFunctional(context, DeviceObject, Irp);
  }
  return DispatchControl(context, Irp);
}

// Nothing to flush at shutdown: the settings are written when they change.
_Use_decl_annotations_
NTSTATUS DispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  PAGED_CODE();
  if (!Irp) {
    return STATUS_INVALID_PARAMETER;
  }
  // Not ours without an extension; completed all the same.
  return CompleteRequest(Irp, ExtensionOf(DeviceObject) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
}
