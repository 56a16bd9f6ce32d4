// The default pipe of an attached unit: descriptors, configuration and
// interface selection (which open and close the pipes the schedule uses),
// vendor and class requests, pipe reset and abort. These run synchronously
// in the submitting thread under the schedule lock.

#include <algorithm>
#include <cstring>
#include <span>

#include <usbdlib.h>

#include "platform/usb/host_controller.h"

namespace sim::usb {
namespace {

// Handles carry a tag, the generation of the selection that made them and
// the slot, so a handle from an earlier selection never matches.
constexpr uint64_t kPipeHandleTag = 0x5B0Full << 48;
// Each tag fills the top 16 bits, which FindPipe compares, so a configuration or interface handle
// never passes as a pipe handle.
constexpr uint64_t kConfigurationHandleTag = 0x5B0Cull << 48;
constexpr uint64_t kInterfaceHandleTag = 0x5B01ull << 48;

// The low byte holds slot + 1, the generation starts at bit 8, and the tag is on top. Slot 0 of
// generation 3 encodes as the tag | 0x300 | 1, so a handle is never just the tag.
PVOID EncodeHandle(uint64_t tag, uint32_t generation, size_t slot) {
  return reinterpret_cast<PVOID>(static_cast<uintptr_t>(tag | uint64_t{generation} << 8 | (slot + 1)));
}

// Fields in setup packet order: bmRequestType, bRequest, wValue, wIndex, wLength.
USB_DEFAULT_PIPE_SETUP_PACKET Setup(UCHAR requestType, UCHAR request, USHORT value, USHORT index,
                                    USHORT length) {
  return {requestType, request, value, index, length};
}

// wLength in a setup packet is 16 bits, so a longer buffer asks for at most 0xFFFF bytes: 70000
// becomes 65535.
USHORT Clamp16(ULONG value) { return static_cast<USHORT>(std::min<ULONG>(value, 0xFFFF)); }

}  // namespace

// Returns the pipe only if the tag matches, the slot exists, and the pipe is open with the
// handle's generation. A handle from before a reselection therefore returns nullptr even when its
// slot is reopened.
Pipe* HostController::FindPipe(AttachedUnit& device, USBD_PIPE_HANDLE handle) {
  const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
  if ((value & (0xFFFFull << 48)) != kPipeHandleTag) return nullptr;
  // A low byte of 0 wraps to the largest size_t here and is rejected by the slot check below.
  const size_t slot = (value & 0xFF) - 1;
  const auto generation = static_cast<uint32_t>(value >> 8);
  if (slot >= device.pipeCount_) return nullptr;
  Pipe& pipe = device.pipes_[slot];
  return pipe.open && pipe.generation == generation ? &pipe : nullptr;
}

// Dispatches a default-pipe URB by function. Only the select and abort paths take done, because
// they may flush queued transfers into it; unknown functions give
// USBD_STATUS_INVALID_URB_FUNCTION.
USBD_STATUS HostController::RunControlLocked(AttachedUnit& device, PURB urb, DoneList* done) {
  TellUnitLocked(device, CurrentFrame() * 8);
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return SelectConfiguration(device, urb, done);
    case URB_FUNCTION_SELECT_INTERFACE:
      return SelectInterface(device, urb, done);
    case URB_FUNCTION_ABORT_PIPE:
      return AbortPipe(device, urb, done);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
      return ResetPipe(device, urb);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      return GetDescriptor(device, urb);
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
      return VendorOrClass(device, urb);
    case URB_FUNCTION_CONTROL_TRANSFER:
      return ControlTransfer(device, urb);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      // The length check comes before the write, so a short URB is never written past its end.
      if (urb->UrbHeader.Length < sizeof(_URB_GET_CURRENT_FRAME_NUMBER)) return USBD_STATUS_INVALID_PARAMETER;
      urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(CurrentFrame());
      return USBD_STATUS_SUCCESS;
    default:
      return USBD_STATUS_INVALID_URB_FUNCTION;
  }
}

// One request on the default pipe; `length` is the data stage's size in and
// the bytes moved out.
USBD_STATUS HostController::DeviceRequest(AttachedUnit& device, const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                          PVOID buffer, ULONG* length) {
  // A missing buffer is accepted only for a request with no data stage.
  if (buffer == nullptr && *length != 0) return USBD_STATUS_INVALID_PARAMETER;
  const ULONG requested = *length;
  const auto outcome =
      device.unit_->Control(setup, {static_cast<uint8_t*>(buffer), static_cast<size_t>(requested)});
  *length = outcome.stalled ? 0 : static_cast<ULONG>(outcome.length);
  const USBD_STATUS status = outcome.stalled ? USBD_STATUS_STALL_PID : USBD_STATUS_SUCCESS;
  // Each request is recorded with the requested and the actual length, including requests the
  // select paths make for themselves.
  CaptureControl(device, setup, buffer, requested, *length, status);
  return status;
}

USBD_STATUS HostController::GetDescriptor(AttachedUnit& device, PURB urb) {
  // Builds a standard device-to-host GET_DESCRIPTOR (0x80) with the type in wValue's high byte,
  // the index in its low byte and the language ID in wIndex. The bytes returned are written back
  // to TransferBufferLength.
  if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)) return USBD_STATUS_INVALID_PARAMETER;
  auto& request = urb->UrbControlDescriptorRequest;
  ULONG length = Clamp16(request.TransferBufferLength);
  const auto setup = Setup(0x80, USB_REQUEST_GET_DESCRIPTOR,
                           USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(request.DescriptorType, request.Index),
                           request.LanguageId, static_cast<USHORT>(length));
  const USBD_STATUS status = DeviceRequest(device, setup, request.TransferBuffer, &length);
  request.TransferBufferLength = length;
  return status;
}

// Starts as a vendor request to the device; the switch changes the type and recipient for the
// other seven functions.
USBD_STATUS HostController::VendorOrClass(AttachedUnit& device, PURB urb) {
  if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) return USBD_STATUS_INVALID_PARAMETER;
  auto& request = urb->UrbControlVendorClassRequest;
  const USHORT function = urb->UrbHeader.Function;
  UCHAR type = BMREQUEST_VENDOR;
  UCHAR recipient = BMREQUEST_TO_DEVICE;
  switch (function) {
    case URB_FUNCTION_CLASS_DEVICE: type = BMREQUEST_CLASS; break;
    case URB_FUNCTION_CLASS_INTERFACE: type = BMREQUEST_CLASS; recipient = BMREQUEST_TO_INTERFACE; break;
    case URB_FUNCTION_CLASS_ENDPOINT: type = BMREQUEST_CLASS; recipient = BMREQUEST_TO_ENDPOINT; break;
    case URB_FUNCTION_CLASS_OTHER: type = BMREQUEST_CLASS; recipient = BMREQUEST_TO_OTHER; break;
    case URB_FUNCTION_VENDOR_INTERFACE: recipient = BMREQUEST_TO_INTERFACE; break;
    case URB_FUNCTION_VENDOR_ENDPOINT: recipient = BMREQUEST_TO_ENDPOINT; break;
    case URB_FUNCTION_VENDOR_OTHER: recipient = BMREQUEST_TO_OTHER; break;
    default: break;
  }
  const bool in = USBD_TRANSFER_DIRECTION(request.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
  // The direction is bit 7, the type sits at bits 5 and 6, and the recipient is in the low bits.
  // Only reserved bits 2..4 are let through, so they can't change the recipient: a class IN
  // request to an interface gives 0xA1.
  const auto requestType = static_cast<UCHAR>((in ? 0x80 : 0) | type << 5 | recipient |
                                              (request.RequestTypeReservedBits & 0x1F & ~0x03));
  // The length is clamped to 16 bits before it goes into wLength, and the actual count is written
  // back.
  ULONG length = Clamp16(request.TransferBufferLength);
  const auto setup = Setup(requestType, request.Request, request.Value, request.Index,
                           static_cast<USHORT>(length));
  const USBD_STATUS status = DeviceRequest(device, setup, request.TransferBuffer, &length);
  request.TransferBufferLength = length;
  return status;
}

USBD_STATUS HostController::ControlTransfer(AttachedUnit& device, PURB urb) {
  if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_TRANSFER)) return USBD_STATUS_INVALID_PARAMETER;
  auto& request = urb->UrbControlTransfer;
  // The caller's raw setup packet is copied, so changing wLength below leaves the caller's packet
  // as it was.
  USB_DEFAULT_PIPE_SETUP_PACKET setup;
  std::memcpy(&setup, request.SetupPacket, sizeof setup);
  // Configuration and settings change only through the select requests,
  // which keep the pipes in step.
  const bool standard = ((setup.bmRequestType >> 5) & 3) == BMREQUEST_STANDARD;
  if (standard && (setup.bRequest == USB_REQUEST_SET_CONFIGURATION || setup.bRequest == USB_REQUEST_SET_INTERFACE))
    return USBD_STATUS_INVALID_PARAMETER;
  // The data stage is the shorter of wLength and the buffer: a setup asking for 255 bytes with an
  // 18-byte buffer sends 18.
  ULONG length = std::min<ULONG>(setup.wLength, request.TransferBufferLength);
  setup.wLength = static_cast<USHORT>(length);
  const USBD_STATUS status = DeviceRequest(device, setup, request.TransferBuffer, &length);
  request.TransferBufferLength = length;
  return status;
}

// An interface of -1 closes every open pipe; otherwise only that interface's pipes close. Each
// pipe's queued transfers are completed with USBD_STATUS_CANCELED into done before it closes.
void HostController::ClosePipes(AttachedUnit& device, int interface, DoneList* done) {
  for (size_t i = 0; i < device.pipeCount_; ++i) {
    Pipe& pipe = device.pipes_[i];
    if (!pipe.open || (interface >= 0 && pipe.interface != interface)) continue;
    FlushQueue(device, pipe, USBD_STATUS_CANCELED, done);
    pipe.open = false;
    pipe.continues = false;
  }
}

// Opens the pipes of an alternate setting and describes them to the caller.
USBD_STATUS HostController::OpenInterface(AttachedUnit& device, PUSBD_INTERFACE_INFORMATION information,
                                          const USB_INTERFACE_DESCRIPTOR& descriptor) {
  // The interface handle carries the configuration's generation, which SelectInterface does not
  // check.
  information->Class = descriptor.bInterfaceClass;
  information->SubClass = descriptor.bInterfaceSubClass;
  information->Protocol = descriptor.bInterfaceProtocol;
  information->InterfaceHandle = EncodeHandle(kInterfaceHandleTag, device.configurationGeneration_,
                                              descriptor.bInterfaceNumber);
  information->NumberOfPipes = descriptor.bNumEndpoints;

  const auto* configuration =
      reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(device.configurationDescriptor_.data());
  PVOID base = device.configurationDescriptor_.data();
  // The walk starts just past the interface descriptor and takes descriptors of any type (-1) from
  // the unit's own configuration descriptor.
  PVOID at = reinterpret_cast<PUCHAR>(const_cast<USB_INTERFACE_DESCRIPTOR*>(&descriptor)) + descriptor.bLength;
  for (ULONG j = 0; j < descriptor.bNumEndpoints;) {
    auto* found = USBD_ParseDescriptors(base, configuration->wTotalLength, at, -1);
    // Reaching the next interface descriptor, or the end, before bNumEndpoints endpoints are found
    // means the descriptor is inconsistent.
    if (found == nullptr || found->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE)
      return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    at = reinterpret_cast<PUCHAR>(found) + found->bLength;
    // Class-specific and other descriptors between endpoints are skipped without using up a pipe
    // entry, because j advances only for endpoints.
    if (found->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
    const auto& endpoint = *reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(found);
    size_t slot = 0;
    while (slot < device.pipeCount_ && device.pipes_[slot].address != endpoint.bEndpointAddress) ++slot;
    if (slot == device.pipeCount_) return USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    Pipe& pipe = device.pipes_[slot];
    const USHORT size = endpoint.wMaxPacketSize;
    pipe.interface = descriptor.bInterfaceNumber;
    pipe.type = static_cast<USBD_PIPE_TYPE>(endpoint.bmAttributes & USB_ENDPOINT_TYPE_MASK);
    // The low 11 bits are the packet size and bits 11–12 the extra transactions per interval. For
    // example, 0x1400 gives 1024 × 3 = 3072.
    pipe.maxPacket = static_cast<uint16_t>((size & 0x7FF) * (1 + ((size >> 11) & 3)));
    pipe.interval = endpoint.bInterval;
    pipe.open = true;
    pipe.halted = false;
    pipe.continues = false;
    // Each opened pipe takes a fresh generation, so its new handle differs from any earlier handle
    // to the same slot.
    pipe.generation = ++device.generation_;

    USBD_PIPE_INFORMATION& info = information->Pipes[j++];
    info.MaximumPacketSize = pipe.maxPacket;
    info.EndpointAddress = pipe.address;
    info.Interval = pipe.interval;
    info.PipeType = pipe.type;
    info.PipeHandle = EncodeHandle(kPipeHandleTag, pipe.generation, slot);
  }
  return USBD_STATUS_SUCCESS;
}

// Validates every requested interface before closing pipes or talking to the unit. It then sets
// the configuration, selects non-zero alternate settings and opens their pipes. A null descriptor
// unconfigures the unit instead.
USBD_STATUS HostController::SelectConfiguration(AttachedUnit& device, PURB urb, DoneList* done) {
  constexpr size_t kInterfacesAt = offsetof(_URB_SELECT_CONFIGURATION, Interface);
  constexpr size_t kPipesAt = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  if (urb->UrbHeader.Length < kInterfacesAt) return USBD_STATUS_INVALID_PARAMETER;
  auto& request = urb->UrbSelectConfiguration;
  // Unconfiguring closes all pipes and sends SET_CONFIGURATION 0; its status is the unit's answer.
  if (request.ConfigurationDescriptor == nullptr) {
    ClosePipes(device, -1, done);
    device.configuration_ = 0;
    request.ConfigurationHandle = nullptr;
    ULONG none = 0;
    return DeviceRequest(device, Setup(0, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0), nullptr, &none);
  }

  // Check every interface entry against the descriptors before the unit
  // hears of anything.
  auto* ours = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
      device.configurationDescriptor_.data());
  struct Choice {
    PUSBD_INTERFACE_INFORMATION information;
    PUSB_INTERFACE_DESCRIPTOR descriptor;
  };
  std::array<Choice, 32> choices{};
  // Interfaces are looked up in the unit's own configuration descriptor; the caller's descriptor
  // supplies only bConfigurationValue. At most 32 interface entries are read.
  const size_t interfaces = std::min<size_t>(ours->bNumInterfaces, choices.size());
  auto* at = reinterpret_cast<PUCHAR>(&request.Interface);
  auto* end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
  for (size_t i = 0; i < interfaces; ++i) {
    auto* information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
    // Each entry must reach at least to its Pipes array and lie wholly inside the URB before its
    // fields are read.
    if (static_cast<size_t>(end - at) < kPipesAt || information->Length < kPipesAt ||
        information->Length > end - at)
      return USBD_STATUS_INVALID_PARAMETER;
    auto* descriptor = USBD_ParseConfigurationDescriptor(ours, information->InterfaceNumber,
                                                         information->AlternateSetting);
    if (descriptor == nullptr) return USBD_STATUS_INTERFACE_NOT_FOUND;
    // An entry too short for the descriptor's endpoints fails here, before any state changes.
    if (information->Length < GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints))
      return USBD_STATUS_BUFFER_TOO_SMALL;
    choices[i] = {information, descriptor};
    at += information->Length;
  }

  // From here on, a failure leaves the device with every pipe closed, and configuration_ stays 0
  // if SET_CONFIGURATION itself fails.
  ClosePipes(device, -1, done);
  device.configuration_ = 0;
  const UCHAR value = request.ConfigurationDescriptor->bConfigurationValue;
  ULONG none = 0;
  if (DeviceRequest(device, Setup(0, USB_REQUEST_SET_CONFIGURATION, value, 0, 0), nullptr, &none) !=
      USBD_STATUS_SUCCESS)
    return USBD_STATUS_SET_CONFIG_FAILED;
  device.configuration_ = value;
  // A new configuration generation makes handles from any earlier configuration stop matching in
  // SelectInterface.
  device.configurationGeneration_ = ++device.generation_;
  for (size_t i = 0; i < interfaces; ++i) {
    const auto& [information, descriptor] = choices[i];
    // Setting a configuration selects alternate setting 0 of every interface, so SET_INTERFACE is
    // sent only for the other settings.
    if (descriptor->bAlternateSetting != 0) {
      const auto setup = Setup(BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE,
                               descriptor->bAlternateSetting, descriptor->bInterfaceNumber, 0);
      const USBD_STATUS status = DeviceRequest(device, setup, nullptr, &none);
      if (status != USBD_STATUS_SUCCESS) return status;
    }
    const USBD_STATUS status = OpenInterface(device, information, *descriptor);
    if (status != USBD_STATUS_SUCCESS) return status;
  }
  // The configuration handle always uses slot 0; SelectInterface rebuilds the same value to check
  // it.
  request.ConfigurationHandle = EncodeHandle(kConfigurationHandleTag, device.configurationGeneration_, 0);
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS HostController::SelectInterface(AttachedUnit& device, PURB urb, DoneList* done) {
  constexpr size_t kInterfaceAt = offsetof(_URB_SELECT_INTERFACE, Interface);
  constexpr size_t kPipesAt = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  if (urb->UrbHeader.Length < kInterfaceAt + kPipesAt) return USBD_STATUS_INVALID_PARAMETER;
  auto& request = urb->UrbSelectInterface;
  // Refused unless a configuration is set and the handle comes from the current one.
  if (device.configuration_ == 0 ||
      request.ConfigurationHandle !=
          EncodeHandle(kConfigurationHandleTag, device.configurationGeneration_, 0))
    return USBD_STATUS_INVALID_PARAMETER;
  PUSBD_INTERFACE_INFORMATION information = &request.Interface;
  // The interface information may be longer than its pipes need, never shorter.
  if (information->Length < kPipesAt || information->Length > urb->UrbHeader.Length - kInterfaceAt)
    return USBD_STATUS_INVALID_PARAMETER;
  auto* ours = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
      device.configurationDescriptor_.data());
  auto* descriptor = USBD_ParseConfigurationDescriptor(ours, information->InterfaceNumber,
                                                       information->AlternateSetting);
  if (descriptor == nullptr) return USBD_STATUS_INTERFACE_NOT_FOUND;
  if (information->Length < GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints))
    return USBD_STATUS_BUFFER_TOO_SMALL;

  // Only the named interface's pipes close; the device's other interfaces keep their pipes and
  // queued transfers.
  ClosePipes(device, descriptor->bInterfaceNumber, done);
  ULONG none = 0;
  const auto setup = Setup(BMREQUEST_TO_INTERFACE, USB_REQUEST_SET_INTERFACE,
                           descriptor->bAlternateSetting, descriptor->bInterfaceNumber, 0);
  const USBD_STATUS status = DeviceRequest(device, setup, nullptr, &none);
  if (status != USBD_STATUS_SUCCESS) return status;
  return OpenInterface(device, information, *descriptor);
}

// Cancels the queued transfers but leaves the pipe open, its handle valid and its halted state as
// it was.
USBD_STATUS HostController::AbortPipe(AttachedUnit& device, PURB urb, DoneList* done) {
  if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST)) return USBD_STATUS_INVALID_PARAMETER;
  Pipe* pipe = FindPipe(device, urb->UrbPipeRequest.PipeHandle);
  if (pipe == nullptr) return USBD_STATUS_INVALID_PIPE_HANDLE;
  FlushQueue(device, *pipe, USBD_STATUS_CANCELED, done);
  pipe->continues = false;
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS HostController::ResetPipe(AttachedUnit& device, PURB urb) {
  if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST)) return USBD_STATUS_INVALID_PARAMETER;
  Pipe* pipe = FindPipe(device, urb->UrbPipeRequest.PipeHandle);
  if (pipe == nullptr) return USBD_STATUS_INVALID_PIPE_HANDLE;
  // SYNC_RESET_PIPE skips the endpoint's CLEAR_FEATURE. If the unit stalls that request, the
  // pipe's state is left unchanged.
  if (urb->UrbHeader.Function != URB_FUNCTION_SYNC_RESET_PIPE) {
    ULONG none = 0;
    const auto setup = Setup(BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                             pipe->address, 0);
    const USBD_STATUS status = DeviceRequest(device, setup, nullptr, &none);
    if (status != USBD_STATUS_SUCCESS) return status;
  }
  // SYNC_CLEAR_STALL clears only the endpoint and leaves halted as it was; the two reset functions
  // clear halted and continues.
  if (urb->UrbHeader.Function != URB_FUNCTION_SYNC_CLEAR_STALL) {
    pipe->halted = false;
    pipe->continues = false;
  }
  return USBD_STATUS_SUCCESS;
}

}  // namespace sim::usb
