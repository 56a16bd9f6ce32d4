/*
 * Loads the driver: registers it with the port class framework, sends create, close, device
 * control, power and PnP to DispatchRequest and shutdown to DispatchShutdown, and sets up the
 * globals that all units share. The globals sit in static storage behind accessors. DriverEntry
 * sets each pointer while it is null, and DriverUnload clears them. AddDevice marks each new
 * functional device, which has no context until start.
 */
#include "driver/core/device_extension.h"
#include "driver/core/driver_globals.h"
#include "driver/core/driver_routines.h"
#include "driver/core/settings_store.h"

namespace {

constexpr ULONG kRegistryPathTag = 'pRvM';
// Passed to PcAddAdapterDevice as the most subdevices one unit may register.
constexpr ULONG kMaxSubdevices = 11;

// Static storage; the pointers below are what the driver reads, set once
// per load.
CDriverState g_DriverStateStorage;
CAsioGroup g_AsioGroupStorage;
AsioMemberRecord g_AsioMemberStorage[kAsioGroupMembers];

UNICODE_STRING g_RegistryPath;
CDriverState* g_DriverState;
CAsioGroup* g_AsioGroup;
AsioMemberRecord* g_AsioMembers;

VOID FreeRegistryPath() {
  if (g_RegistryPath.Buffer) {
    ExFreePoolWithTag(g_RegistryPath.Buffer, kRegistryPathTag);
  }
  RtlZeroMemory(&g_RegistryPath, sizeof(g_RegistryPath));
}

// A copy with a terminating 0; without one the settings keep their
// defaults.
VOID CopyRegistryPath(PCUNICODE_STRING path) {
  FreeRegistryPath();
  if (!path || !path->Buffer) {
    return;
  }
  // A Length of 100 bytes allocates 102 and puts the 0 at index 50.
  const ULONG bytes = static_cast<ULONG>(path->Length) + sizeof(WCHAR);
  auto* buffer = static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kRegistryPathTag));
  if (!buffer) {
    return;
  }
  RtlCopyMemory(buffer, path->Buffer, path->Length);
  buffer[path->Length / sizeof(WCHAR)] = 0;
  g_RegistryPath.Buffer = buffer;
  g_RegistryPath.Length = path->Length;
  g_RegistryPath.MaximumLength = static_cast<USHORT>(bytes);
}

}  // namespace

// Null, not an empty string, when no copy exists.
PCUNICODE_STRING DriverRegistryPath() { return g_RegistryPath.Buffer ? &g_RegistryPath : nullptr; }
CDriverState* DriverSettings() { return g_DriverState; }
CAsioGroup* DriverAsioGroup() { return g_AsioGroup; }
AsioMemberRecord* DriverAsioMembers() { return g_AsioMembers; }

_Use_decl_annotations_
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  PAGED_CODE();
  // Set after this call, the entries below replace the framework's, and DispatchRequest passes the
  // functional device's requests back through PcDispatchIrp. This status is returned, but the
  // routing is installed either way.
  NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
  DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchRequest;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchRequest;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchRequest;
  DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchRequest;
  DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchRequest;
  DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
  DriverObject->DriverUnload = DriverUnload;
  CopyRegistryPath(RegistryPath);
  if (!g_DriverState) {
    ConstructSettings(g_DriverStateStorage);
    g_DriverState = &g_DriverStateStorage;
  }
  if (!g_AsioGroup) {
    RtlZeroMemory(&g_AsioGroupStorage, sizeof(g_AsioGroupStorage));
    g_AsioGroupStorage.Initialize();
    g_AsioGroup = &g_AsioGroupStorage;
  }
  if (!g_AsioMembers) {
    RtlZeroMemory(g_AsioMemberStorage, sizeof(g_AsioMemberStorage));
    g_AsioMembers = g_AsioMemberStorage;
  }
  return status;
}

_Use_decl_annotations_
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
  PAGED_CODE();
  NTSTATUS status = PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice,
                                       kMaxSubdevices, kFunctionalExtensionSize);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The top of the stack is taken as the device PcAddAdapterDevice just created; its reference is
  // dropped below.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(PhysicalDeviceObject);
  // A failure here is returned, but the extension is still filled in.
  status = IoRegisterShutdownNotification(top);
  FUNCTIONAL_DEVICE_EXTENSION* extension = FunctionalExtensionOf(top);
  // The kind object lets DispatchRequest tell this device from the control device.
  new (extension->KindStorage) CFunctionalDeviceKind();
  extension->Context = nullptr;
  extension->DriverObject = DriverObject;
  extension->PhysicalDeviceObject = PhysicalDeviceObject;
  ObDereferenceObject(top);
  return status;
}

_Use_decl_annotations_
VOID DriverUnload(PDRIVER_OBJECT DriverObject) {
  PAGED_CODE();
  FreeRegistryPath();
  g_DriverState = nullptr;
  g_AsioGroup = nullptr;
  g_AsioMembers = nullptr;
  // The group storage is zeroed by the next DriverEntry instead.
  RtlZeroMemory(g_AsioMemberStorage, sizeof(g_AsioMemberStorage));
}
