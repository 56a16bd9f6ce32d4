/*
 * Builds and frees the per-unit context: construction, opening the USB device and a numbered
 * control device, reference counting, removal and the tick. OpenDevice takes the first free
 * control number, and its zero-based index becomes the unit's slot for settings and the USB layer.
 * BeginRemoval and ForgetUnit close the unit and detach its objects, and ReleaseContext frees the
 * context at the last reference.
 */
#include "driver/core/device_context.h"

#include <ntstrsafe.h>

#include "driver/core/device_extension.h"
#include "driver/core/driver_globals.h"
#include "driver/engine/driver_state_service.h"

namespace {

const WCHAR kControlBaseName[] = TEXT("Movakern");

// Formats both names for control device number `number` and points the
// counted strings at them.
BOOLEAN FormatControlNames(CDeviceContext* context, ULONG number) {
  // Number 2, for example, gives the suffix 002 on both names.
  if (!NT_SUCCESS(RtlStringCchPrintfW(context->ControlDeviceName, kControlNameChars,
                                      TEXT("\\Device\\%s%03d"), kControlBaseName, number)) ||
      !NT_SUCCESS(RtlStringCchPrintfW(context->ControlLinkName, kControlNameChars,
                                      TEXT("\\DosDevices\\%s%03d"), kControlBaseName, number))) {
    return FALSE;
  }
  RtlInitUnicodeString(&context->DeviceName, context->ControlDeviceName);
  RtlInitUnicodeString(&context->LinkName, context->ControlLinkName);
  return TRUE;
}

// The first of the four control device names that is free; FALSE when all
// are taken (a fifth unit, or a name still held by a device being deleted).
BOOLEAN CreateControlDevice(CDeviceContext* context) {
  // A failed format or a failed IoCreateDevice, such as a name still in use, moves on to the next
  // number; number 3 gives ControlIndex 2.
  for (ULONG number = 1; number <= kMaxControlDevices; ++number) {
    if (!FormatControlNames(context, number)) {
      continue;
    }
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(context->DriverObject, kControlExtensionSize,
                                     &context->DeviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
      continue;
    }
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    // A device created outside AddDevice must clear this flag itself, or opens on it fail.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    CONTROL_DEVICE_EXTENSION* extension = ExtensionOf(device);
    // DispatchRequest reads the kind object to route this device's requests down the control path,
    // and Context to find the unit.
    new (extension->KindStorage) CControlDeviceKind();
    extension->Context = context;
    context->ControlDevice = device;
    context->ControlIndex = number - 1;
    return TRUE;
  }
  return FALSE;
}

VOID DeleteControlDevice(CDeviceContext* context) {
  if (!context->ControlDevice) {
    return;
  }
  // Cleared first so that a request still arriving finds no context and is refused.
  ExtensionOf(context->ControlDevice)->Context = nullptr;
  IoDeleteDevice(context->ControlDevice);
  context->ControlDevice = nullptr;
}

}  // namespace

CDeviceContext::CDeviceContext()
    : LastTickTime(0),
      DriverObject(nullptr),
      PhysicalDeviceObject(nullptr),
      LowerDeviceObject(nullptr),
      ControlIndex(0),
      UsbDevice(),
      Engine(),
      TickTimer(),
      ProductId(0),
      ControlDevice(nullptr),
      ControlDeviceName(),
      ControlLinkName(),
      DeviceName(),
      LinkName(),
      PowerObject(nullptr),
      ReferenceCount(0),
      RemovalBegun(0),
      DeviceState(DeviceConstructed) {
  UsbDevice.Initialize(this);
  TickTimer.Owner = this;
  TickTimer.Enabled = 0;
  AsioOwner.Context = this;
  KeInitializeEvent(&ControlRequestEvent, SynchronizationEvent, TRUE);
  IoInitializeRemoveLock(&RemoveLock, kDeviceContextTag, 0, 0);
}

void* CDeviceContext::operator new(size_t size, POOL_FLAGS flags, ULONG tag) noexcept {
  // ExAllocatePool2 zeroes the block; because this function is noexcept, a null result makes the
  // new-expression yield null without running the constructor.
  return ExAllocatePool2(flags, size, tag);
}

void CDeviceContext::operator delete(void* block) {
  // Assumes kDeviceContextTag, the tag StartDevice allocates with.
  ExFreePoolWithTag(block, kDeviceContextTag);
}

SETTINGS_LOCATION SettingsLocationOf(const CDeviceContext* context) {
  return SETTINGS_LOCATION{DriverRegistryPath(), context->ControlIndex};
}

BOOLEAN OpenDevice(CDeviceContext* context) {
  CUsbDevice& usb = context->UsbDevice;
  context->LowerDeviceObject = context->PhysicalDeviceObject;
  usb.Prepare(DriverSettings(), DriverStateService, context->LowerDeviceObject);
  if (!usb.SelectConfiguration()) {
    usb.ReleaseConfiguration();
    return FALSE;
  }
  context->ProductId = usb.DeviceDescriptor ? usb.DeviceDescriptor->idProduct : 0;
  if (!CreateControlDevice(context)) {
    return FALSE;
  }
  InitializeTimerResolutionUsers(&usb.TimerResolutionUsers);
  usb.SlotNumber = static_cast<USHORT>(context->ControlIndex);
  LoadSettings(*DriverSettings(), SettingsLocationOf(context));
  usb.QueryBusInterface(context->LowerDeviceObject);
  BOOLEAN opened = usb.SelectInterfaces();
  if (opened && usb.HighSpeed) {
    // The first failing bind ends the chain; an audio pipe is bound only when the stream layout
    // has that direction.
    opened = usb.BindPipe(&usb.MidiOutPipe, kMidiInterface, 0) &&
             usb.BindPipe(&usb.MidiInPipe, kMidiInterface, 1) &&
             (!usb.StreamLayout.HasOutput || usb.BindPipe(&usb.AudioOutPipe, kAudioOutInterface, 0)) &&
             (!usb.StreamLayout.HasInput || usb.BindPipe(&usb.AudioInPipe, kAudioInInterface, 0));
  }
  if (opened && usb.HighSpeed) {
    // Only high-speed units get the link, and ReleaseContext deletes it under the same test.
    opened = NT_SUCCESS(IoCreateUnprotectedSymbolicLink(&context->LinkName, &context->DeviceName));
  }
  if (!opened) {
    usb.ReleaseConfiguration();
    DeleteControlDevice(context);
  }
  return opened;
}

VOID CContextAsioOwner::ReferenceOwner() { InterlockedIncrement(&Context->ReferenceCount); }

VOID CContextAsioOwner::ReleaseOwner() { ReleaseContext(Context); }

VOID ReleaseContext(CDeviceContext* context) {
  // The new count plus one is the old count: from 2 this returns, and from 1 it goes on to free
  // the context.
  if (InterlockedDecrement(&context->ReferenceCount) + 1 > 1) {
    return;
  }
  if (context->ControlDevice) {
    if (context->UsbDevice.HighSpeed) {
      IoDeleteSymbolicLink(&context->LinkName);
    }
    DeleteControlDevice(context);
  }
  delete context;
}

VOID BeginRemoval(CDeviceContext* context) {
  // Only the first caller goes on.
  if (InterlockedExchange(&context->RemovalBegun, 1) != 0) {
    return;
  }
  // Acquired for the removal itself, as the remove request would be.
  IoAcquireRemoveLock(&context->RemoveLock, context);
  // After this, IoAcquireRemoveLock fails with STATUS_DELETE_PENDING, which RouteDeviceControl
  // relies on to refuse requests.
  IoReleaseRemoveLockAndWait(&context->RemoveLock, context);
}

VOID ForgetUnit(CDeviceContext* context) {
  // Cleared before the reference goes, since open handles can keep the context alive after the
  // unit's objects are gone.
  context->PowerObject = nullptr;
  context->UsbDevice.ReleaseConfiguration();
  context->UsbDevice.LowerDeviceObject = nullptr;
  context->DriverObject = nullptr;
  context->PhysicalDeviceObject = nullptr;
  context->LowerDeviceObject = nullptr;
  ReleaseContext(context);
}

VOID CDeviceContext::OnTimerTick(ULONG elapsed) {
  CUsbDevice& usb = UsbDevice;
  // Only a high-speed unit in DeviceWorking does tick work: halt counting for both MIDI pipes,
  // then the engine's tick.
  if (usb.HighSpeed && State() == DeviceWorking) {
    usb.MidiOut.CountHaltTick(&usb.PipeWorker, 1);
    usb.MidiIn.CountHaltTick(&usb.PipeWorker, 2);
    Engine.OnTick(elapsed);
  }
}
