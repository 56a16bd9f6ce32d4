// Configuration, the bus interface, interface selection and the binding of
// the pipe records. PASSIVE_LEVEL; callers serialise them (OpenDevice, the
// pipe event, the engine worker).
#include <usbdlib.h>

#include "driver/usb/usb_device.h"

namespace {

// The first configuration read asks for this many bytes only to learn wTotalLength from the
// nine-byte descriptor at its start; the buffer is freed right after.
constexpr ULONG kConfigurationHeaderBytes = 136;
// Size given to the query interface request; the bus fills BusInterface up to this V1 layout.
constexpr USHORT kQueryInterfaceSize = sizeof(USB_BUS_INTERFACE_USBDI_V1);

// The interface information as the select URB carries it: 48 bytes per
// endpoint and 208 more, the information filling all but the first 32.
constexpr ULONG SelectInterfaceUrbBytes(ULONG endpoints) { return 48 * endpoints + 208; }
// What the table keeps of the returned information: its header and pipes,
// and never less than one pipe entry (zero for a setting without one).
constexpr ULONG KeptInterfaceBytes(ULONG endpoints) { return 24 * (endpoints + 1) + 16; }

// Declared through the IO_COMPLETION_ROUTINE type so its signature is checked against what
// IoSetCompletionRoutine expects.
IO_COMPLETION_ROUTINE SignalQueryDone;

_Use_decl_annotations_
NTSTATUS NTAPI SignalQueryDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Stops completion here, so the IRP allocated in QueryBusInterface is still valid for it to read
  // IoStatus and free with IoFreeIrp; the event wakes the thread waiting there.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Leaves the record looking unbound: no handle, zero packet size, address and interval, and the
// control type.
VOID ClearPipe(CPipeRecord* record) {
  record->PipeHandle = nullptr;
  record->MaximumPacketSize = 0;
  record->EndpointAddress = 0;
  record->Interval = 0;
  record->PipeType = UsbdPipeTypeControl;
}

}  // namespace

// Builds a GET_DESCRIPTOR request for index 0 and language 0 and submits it synchronously. The
// caller owns the returned buffer and frees it with kUsbPoolTag. On any failure the buffer is
// freed, null is returned, and *received is not written.
PVOID CUsbDevice::ReadDescriptor(UCHAR type, ULONG length, ULONG* received) {
  PVOID buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, length, kUsbPoolTag);
  if (buffer == nullptr) {
    return nullptr;
  }
  URB urb;
  // Zeroed so the fields UsbBuildGetDescriptorRequest does not set are zero.
  RtlZeroMemory(&urb, sizeof(urb));
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer,
                               nullptr, length, nullptr);
  const NTSTATUS status = SubmitUrbSync(&urb);
  if (!NT_SUCCESS(status) || !USBD_SUCCESS(urb.UrbHeader.Status)) {
    ExFreePoolWithTag(buffer, kUsbPoolTag);
    return nullptr;
  }
  *received = urb.UrbControlDescriptorRequest.TransferBufferLength;
  return buffer;
}

// Reads the device descriptor, then the configuration in two passes, then selects the
// configuration. The first pass only learns wTotalLength. The second pass reads exactly that many
// bytes. On success, SelectedConfiguration points at the same buffer as ConfigurationDescriptor,
// not at a copy. If building or submitting the select URB fails, both descriptors stay allocated
// for ReleaseConfiguration to free.
BOOLEAN CUsbDevice::SelectConfiguration() {
  ULONG received = 0;
  DeviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(
      ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, sizeof(USB_DEVICE_DESCRIPTOR), &received));
  if (DeviceDescriptor == nullptr) {
    return FALSE;
  }
  // The requested size is stored, not the received count.
  DeviceDescriptorLength = sizeof(USB_DEVICE_DESCRIPTOR);

  auto* header = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
      ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, kConfigurationHeaderBytes, &received));
  ULONG total = 0;
  if (header != nullptr) {
    // A reply shorter than the configuration descriptor gives total 0, which fails the check below
    // and ends in the failure path.
    total = received >= sizeof(USB_CONFIGURATION_DESCRIPTOR) ? header->wTotalLength : 0;
    ExFreePoolWithTag(header, kUsbPoolTag);
  }
  // A total shorter than the configuration descriptor itself describes
  // nothing we could select.
  if (total >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    ConfigurationDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, total, &received));
  }
  // Also reached when total was too small; this relies on ConfigurationDescriptor being null on
  // entry, as the constructor and ReleaseConfiguration leave it.
  if (ConfigurationDescriptor == nullptr) {
    ExFreePoolWithTag(DeviceDescriptor, kUsbPoolTag);
    DeviceDescriptor = nullptr;
    DeviceDescriptorLength = 0;
    return FALSE;
  }
  // Example: the header says 200, the second read returns 180 and its descriptor now says 220.
  // Then RequestedLength is 200, DescriptorLength is 180, and wTotalLength is written down to 200.
  ConfigurationRequestedLength = total;
  // Parsing stays inside what the unit actually sent, and the USBD parsers
  // inside the buffer: a total that grew between the two reads is cut back.
  ConfigurationDescriptorLength = received < total ? received : total;
  if (ConfigurationDescriptor->wTotalLength > total) {
    ConfigurationDescriptor->wTotalLength = static_cast<USHORT>(total);
  }

  USHORT size = 0;
  // size receives the URB's length; USBD allocates the URB, and it is freed with untagged
  // ExFreePool below.
  PURB urb = USBD_CreateConfigurationRequest(ConfigurationDescriptor, &size);
  if (urb == nullptr) {
    return FALSE;
  }
  const NTSTATUS status = SubmitUrbSync(urb);
  const BOOLEAN selected = NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status);
  if (selected) {
    // Every later select-interface URB needs this handle.
    ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    SelectedConfiguration = ConfigurationDescriptor;
    SelectedConfigurationLength = ConfigurationDescriptor->wTotalLength;
  }
  ExFreePool(urb);
  return selected;
}

// Walks all kInterfaceTableEntries slots and leaves each one null with size 0.
VOID CUsbDevice::FreeInterfaceTable() {
  for (INTERFACE_TABLE_ENTRY& entry : InterfaceTable) {
    if (entry.Information != nullptr) {
      ExFreePoolWithTag(entry.Information, kUsbPoolTag);
    }
    entry.Information = nullptr;
    entry.Size = 0;
  }
}

// Unconfigures the device and frees everything SelectConfiguration, SelectAlternateSetting and
// QueryBusInterface left behind. A second call finds null pointers and only clears fields.
VOID CUsbDevice::ReleaseConfiguration() {
  if (ConfigurationDescriptor != nullptr) {
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    // A null configuration descriptor asks the bus to put the device in the unconfigured state;
    // the result is not checked.
    UsbBuildSelectConfigurationRequest(&urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
    SubmitUrbSync(&urb);
    SelectedConfiguration = nullptr;
    SelectedConfigurationLength = 0;
  }
  // Every entry, not only those below bNumInterfaces: a table entry never
  // outlives the configuration it came from.
  FreeInterfaceTable();
  if (DeviceDescriptor != nullptr) {
    ExFreePoolWithTag(DeviceDescriptor, kUsbPoolTag);
    DeviceDescriptor = nullptr;
  }
  DeviceDescriptorLength = 0;
  if (ConfigurationDescriptor != nullptr) {
    ExFreePoolWithTag(ConfigurationDescriptor, kUsbPoolTag);
    ConfigurationDescriptor = nullptr;
  }
  ConfigurationDescriptorLength = 0;
  ConfigurationRequestedLength = 0;
  ConfigurationHandle = nullptr;
  // The reference the bus took for us goes with the configuration. The
  // functions stay: the bus context lives as long as the unit's device.
  if (BusInterface.InterfaceDereference != nullptr) {
    BusInterface.InterfaceDereference(BusInterface.BusContext);
    // Cleared so a repeated release does not drop the bus reference twice.
    BusInterface.InterfaceDereference = nullptr;
  }
}

// Sends IRP_MN_QUERY_INTERFACE for the USBDI bus interface to target and waits for it. It then
// sets HighSpeed from IsDeviceHighSpeed. When any step fails, HighSpeed keeps its value, which is
// 0 after Prepare.
VOID CUsbDevice::QueryBusInterface(PDEVICE_OBJECT target) {
  if (target == nullptr) {
    return;
  }
  // The IRP needs as many stack locations as the target's stack; FALSE means no quota charge.
  PIRP request = IoAllocateIrp(target->StackSize, FALSE);
  if (request == nullptr) {
    return;
  }
  // PnP IRPs must start with STATUS_NOT_SUPPORTED so a stack that ignores the query leaves a
  // failure status.
  request->IoStatus.Status = STATUS_NOT_SUPPORTED;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  next->Parameters.QueryInterface.Size = kQueryInterfaceSize;
  next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  // The bus writes Version, BusContext and the function pointers into BusInterface, and takes the
  // reference ReleaseConfiguration drops.
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&BusInterface);
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  // The routine runs on success, error and cancel, so the event is set however the IRP completes.
  IoSetCompletionRoutine(request, SignalQueryDone, &done, TRUE, TRUE, TRUE);
  // Without STATUS_PENDING the completion routine has already run and IoStatus is final, so no
  // wait is needed.
  if (IoCallDriver(target, request) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  // A version 0 answer has no IsDeviceHighSpeed: such a bus is not
  // treated as high speed.
  if (NT_SUCCESS(request->IoStatus.Status) && BusInterface.Version >= USB_BUSIF_USBDI_VERSION_1 &&
      BusInterface.IsDeviceHighSpeed != nullptr) {
    HighSpeed = BusInterface.IsDeviceHighSpeed(BusInterface.BusContext) ? 1 : 0;
  }
  IoFreeIrp(request);
}

// At full speed nothing is selected and the rates stay at kInitialStreamRate. At high speed all
// three rates become kBusRate, the streaming settings are parsed, and interface 3 is selected at
// setting 0 or 1. Only that MIDI selection decides the result.
BOOLEAN CUsbDevice::SelectInterfaces() {
  if (!HighSpeed) {
    return TRUE;
  }
  BusRate = kBusRate;
  EngineRate = kBusRate;
  RequestedRate = kBusRate;
  ParseStreamingInterfaces();
  // MidiAltSetting is set before the selection, so after a failed select it still holds the
  // requested value.
  MidiAltSetting = RequestedMidiAltSetting();
  return SelectAlternateSetting(kMidiInterface, static_cast<UCHAR>(MidiAltSetting));
}

BOOLEAN CUsbDevice::StoreInterface(UCHAR interfaceNumber, const USBD_INTERFACE_INFORMATION* information,
                                   ULONG bytes) {
  INTERFACE_TABLE_ENTRY& entry = InterfaceTable[interfaceNumber];
  if (entry.Information != nullptr) {
    // The old copy is freed first, so a failed allocation leaves the entry empty rather than
    // stale.
    ExFreePoolWithTag(entry.Information, kUsbPoolTag);
    entry.Information = nullptr;
    entry.Size = 0;
  }
  auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, kUsbPoolTag));
  if (copy == nullptr) {
    return FALSE;
  }
  RtlCopyMemory(copy, information, bytes);
  entry.Information = copy;
  entry.Size = bytes;
  return TRUE;
}

// Needs a successful SelectConfiguration, since it parses SelectedConfiguration and uses
// ConfigurationHandle. It sizes the select-interface URB from the setting's endpoint count and
// submits it. On success it replaces the table entry with the returned pipe information.
BOOLEAN CUsbDevice::SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting) {
  if (SelectedConfiguration == nullptr || interfaceNumber >= kInterfaceTableEntries) {
    return FALSE;
  }
  PUSB_INTERFACE_DESCRIPTOR descriptor =
      USBD_ParseConfigurationDescriptor(SelectedConfiguration, interfaceNumber, alternateSetting);
  if (descriptor == nullptr) {
    return FALSE;
  }
  const ULONG endpoints = descriptor->bNumEndpoints;
  // Example: 2 endpoints give a 48*2+208 = 304-byte URB, of which 24*3+16 = 88 bytes are kept.
  const ULONG urbBytes = SelectInterfaceUrbBytes(endpoints);
  auto* urb = static_cast<PURB>(ExAllocatePool2(POOL_FLAG_NON_PAGED, urbBytes, kUsbPoolTag));
  if (urb == nullptr) {
    return FALSE;
  }
  // bNumEndpoints is at most 255, giving 48*255+208 = 12448 bytes, which still fits the USHORT
  // length.
  UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(urbBytes), ConfigurationHandle, interfaceNumber,
                                 alternateSetting);
  PUSBD_INTERFACE_INFORMATION information = &urb->UrbSelectInterface.Interface;
  for (ULONG i = 0; i < endpoints; ++i) {
    // Each pipe's transfer size and flags are inputs the caller sets before submission.
    information->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    information->Pipes[i].PipeFlags = 0;
  }
  const NTSTATUS status = SubmitUrbSync(urb);
  BOOLEAN selected = NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status);
  if (selected) {
    // The old entry's handles died with the selection, stored or not.
    selected = StoreInterface(interfaceNumber, information, KeptInterfaceBytes(endpoints));
  }
  ExFreePoolWithTag(urb, kUsbPoolTag);
  return selected;
}

BOOLEAN CUsbDevice::SetMidiAlternateSetting(ULONG alternateSetting) {
  // At full speed, or when the setting is already selected, nothing is sent. MidiAltSetting
  // changes only after a successful select.
  if (!HighSpeed || alternateSetting == MidiAltSetting) {
    return TRUE;
  }
  if (!SelectAlternateSetting(kMidiInterface, static_cast<UCHAR>(alternateSetting))) {
    return FALSE;
  }
  MidiAltSetting = alternateSetting;
  return TRUE;
}

// Copies the handle and endpoint details of the record's pipe index from the stored interface
// copy. The size test keeps the Pipes[index] read inside the bytes StoreInterface copied. A
// missing entry, an index past NumberOfPipes, or a short copy clears the record.
VOID CUsbDevice::RefreshPipe(CPipeRecord* record) {
  if (record->InterfaceNumber >= kInterfaceTableEntries) {
    return;
  }
  const INTERFACE_TABLE_ENTRY& entry = InterfaceTable[record->InterfaceNumber];
  const PUSBD_INTERFACE_INFORMATION information = entry.Information;
  const ULONG index = record->PipeIndex();
  // An alternate setting without bandwidth has no pipes: the record keeps
  // no handle until the streaming setting is selected.
  if (information == nullptr || index >= information->NumberOfPipes ||
      offsetof(USBD_INTERFACE_INFORMATION, Pipes) + (index + 1) * sizeof(USBD_PIPE_INFORMATION) > entry.Size) {
    ClearPipe(record);
    return;
  }
  const USBD_PIPE_INFORMATION& pipe = information->Pipes[index];
  record->PipeHandle = pipe.PipeHandle;
  record->MaximumPacketSize = pipe.MaximumPacketSize;
  record->EndpointAddress = pipe.EndpointAddress;
  record->Interval = pipe.Interval;
  record->PipeType = pipe.PipeType;
}

// Selects fallbackAlternate only when the interface has no stored entry yet. The result is TRUE
// even when RefreshPipe then clears the record for lack of that pipe.
BOOLEAN CUsbDevice::BindPipe(CPipeRecord* record, UCHAR interfaceNumber, UCHAR fallbackAlternate) {
  if (interfaceNumber >= kInterfaceTableEntries) {
    return FALSE;
  }
  if (InterfaceTable[interfaceNumber].Information == nullptr &&
      (!SelectAlternateSetting(interfaceNumber, fallbackAlternate) ||
       InterfaceTable[interfaceNumber].Information == nullptr)) {
    return FALSE;
  }
  record->Owner = this;
  record->InterfaceNumber = interfaceNumber;
  RefreshPipe(record);
  return TRUE;
}

BOOLEAN CUsbDevice::SelectRateAlternateSetting(CPipeRecord* record) {
  // The setting comes from the RateAltSettings entry for EngineRate. The flag records whether this
  // succeeded, so DeselectAlternateSetting knows whether to undo it.
  const BOOLEAN selected = SelectAlternateSetting(record->InterfaceNumber,
                                                  StreamLayout.RateAltSettings[StreamRateEntry(EngineRate)]);
  record->RateSettingSelected = selected;
  return selected;
}

VOID CUsbDevice::DeselectAlternateSetting(CPipeRecord* record) {
  if (record->RateSettingSelected) {
    // Falls back to the setting in entry 0; the result is ignored, and the flag is cleared either
    // way.
    SelectAlternateSetting(record->InterfaceNumber, StreamLayout.RateAltSettings[0]);
    record->RateSettingSelected = FALSE;
  }
}
