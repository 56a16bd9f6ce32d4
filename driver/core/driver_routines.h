// The driver's entry points into the system and the framework, beside
// DriverEntry, declared by their roles.
#pragma once

#include <wdm.h>
#include <portcls.h>

class CUsbDevice;

DRIVER_ADD_DEVICE AddDevice;
// The framework's start of the functional device (a PCPFNSTARTDEVICE).
_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
// Create, close, device control, power and PnP of both device objects.
// Power requests may come at DISPATCH_LEVEL; the others at PASSIVE_LEVEL.
_Dispatch_type_(IRP_MJ_CREATE) _Dispatch_type_(IRP_MJ_CLOSE) _Dispatch_type_(IRP_MJ_DEVICE_CONTROL)
_Dispatch_type_(IRP_MJ_POWER) _Dispatch_type_(IRP_MJ_PNP)
DRIVER_DISPATCH DispatchRequest;
_Dispatch_type_(IRP_MJ_SHUTDOWN) DRIVER_DISPATCH DispatchShutdown;
DRIVER_UNLOAD DriverUnload;

// The MIDI pipes, the engine and the subdevices of a high-speed unit.
NTSTATUS InstallSubdevices(CUsbDevice* usbDevice, ULONG controlIndex, PDEVICE_OBJECT deviceObject,
                           PIRP startRequest, PUNKNOWN adapter);
