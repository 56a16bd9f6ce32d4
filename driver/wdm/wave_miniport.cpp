/*
 * Implements the port-class wave-cyclic miniport for one wave subdevice. Attach copies the slot's
 * stream states, row, rate controller and rate. Init then builds the filter descriptor at that
 * rate and takes references on the port, the adapter context and a new service group, which the
 * destructor releases. NewStream validates and admits a format, opens a stream on the matching
 * direction's state and hands it to the port. ProposeWaveDataFormat checks proposed formats
 * against the subdevice's rate.
 */
#include "driver/wdm/wave_miniport.h"

#include "driver/core/pool_allocation.h"
#include "driver/core/rate_controller.h"
#include "driver/usb/usb_device.h"
#include "driver/wdm/wave_formats.h"
#include "driver/wdm/wave_stream.h"
#include "driver/wdm/wave_stream_state.h"
#include "driver/wdm/wave_subdevice_set.h"

namespace {

// The access reported in answer to a basic-support query.
constexpr ULONG kProposeAccess = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_SET;

const PCPROPERTY_ITEM kFilterProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
     PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, ProposeWaveDataFormat},
};

DEFINE_PCAUTOMATION_TABLE_PROP(kFilterAutomation, kFilterProperties);

}  // namespace

// Basic support reports access as a full description when there is room for one, else as a bare
// ULONG, else returns nothing. A zero-size set asks for kProposedFormatReported bytes.
NTSTATUS ProposeWaveDataFormat(PPCPROPERTY_REQUEST request) {
  if (request->PropertyItem == nullptr ||
      request->PropertyItem->Id != KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
      auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(request->Value);
      RtlZeroMemory(description, sizeof(*description));
      description->AccessFlags = kProposeAccess;
      description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
      description->PropTypeSet.Set = GUID_NULL;
      request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
      return STATUS_SUCCESS;
    }
    if (request->ValueSize >= sizeof(ULONG)) {
      *static_cast<PULONG>(request->Value) = kProposeAccess;
      request->ValueSize = sizeof(ULONG);
      return STATUS_SUCCESS;
    }
    request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (request->ValueSize == 0) {
    request->ValueSize = kProposedFormatReported;
    return STATUS_BUFFER_OVERFLOW;
  }
  // A value at least this size but shorter than the full extensible record passes here, and
  // IsProposedWaveFormatAccepted then refuses it on its own size test.
  if (request->ValueSize < kProposedFormatReported) return STATUS_BUFFER_TOO_SMALL;
  if (!(request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_PARAMETER;
  if (request->MajorTarget == nullptr) return STATUS_INVALID_PARAMETER;
  // The major target is this miniport's unknown, and the rate checked is what its SampleRate
  // returns.
  const ULONG rate = CWaveMiniport::FromUnknown(request->MajorTarget)->SampleRate();
  return IsProposedWaveFormatAccepted(request->Value, request->ValueSize, rate) ? STATUS_SUCCESS
                                                                                : STATUS_NO_MATCH;
}

// Releases whatever Init managed to take, so a partly failed Init leaves nothing held, and frees
// the descriptor block.
CWaveMiniport::~CWaveMiniport() {
  if (AdapterContext) {
    AdapterContext->Release();
    AdapterContext = nullptr;
  }
  if (Port) {
    Port->Release();
    Port = nullptr;
  }
  if (ServiceGroup) {
    ServiceGroup->Release();
    ServiceGroup = nullptr;
  }
  FreeWaveFilterDescriptor(&Filter);
}

// Must run before Init and NewStream, which both refuse to work without the row it sets.
VOID CWaveMiniport::Attach(CWaveSubdeviceSlot* slot) {
  Slot = slot;
  RenderState = slot->RenderSide;
  CaptureState = slot->CaptureSide;
  StreamConfig = slot->StreamConfig;
  Row = slot->Definition;
  Rates = slot->RateController;
  Rate = slot->SampleRate;
  Index = slot->Index;
  Ordinal = slot->Ordinal;
}

STDMETHODIMP_(NTSTATUS) CWaveMiniport::NonDelegatingQueryInterface(REFIID InterfaceId,
                                                                  PVOID* Interface) {
  // All three interfaces resolve to this object's wave-cyclic interface, with a reference added
  // for the caller.
  if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
      IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclic)) {
    *Interface = static_cast<PMINIPORTWAVECYCLIC>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *Interface = nullptr;
  return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CWaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
  PAGED_CODE();
  if (!Description) return STATUS_INVALID_PARAMETER;
  *Description = WaveFilterDescriptor(&Filter);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveMiniport::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                                            PKSDATARANGE MatchingDataRange,
                                                            ULONG OutputBufferLength,
                                                            PVOID ResultantFormat,
                                                            PULONG ResultantFormatLength) {
  PAGED_CODE();
  if (Row == nullptr || ResultantFormatLength == nullptr) return STATUS_INVALID_PARAMETER;
  // Capture channels apply to a capture subdevice and to duplex capture host pin 2. Every other
  // pin, such as duplex pin 1, uses render channels.
  const BOOLEAN capture = Row->Kind == WaveKindCapture || PinId == kDuplexCaptureHostPin;
  const ULONG channels = static_cast<ULONG>(capture ? Row->CaptureChannels : Row->RenderChannels);
  return WaveDataRangeIntersection(channels, Rate, DataRange, MatchingDataRange,
                                   OutputBufferLength, ResultantFormat, ResultantFormatLength);
}

STDMETHODIMP_(NTSTATUS) CWaveMiniport::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST,
                                           PPORTWAVECYCLIC port) {
  PAGED_CODE();
  if (!port || Row == nullptr) return STATUS_INVALID_PARAMETER;
  // The filter is built from the row copied at Attach and at the rate current then.
  Filter.Kind = Row->Kind;
  Filter.RenderChannels = static_cast<ULONG>(Row->RenderChannels);
  Filter.CaptureChannels = static_cast<ULONG>(Row->CaptureChannels);
  Filter.Index = Index;
  Filter.Ordinal = Ordinal;
  if (!BuildWaveFilterDescriptor(&Filter, Rate, &kFilterAutomation)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The port is held before the adapter query, so after any failure from here on the destructor
  // releases it.
  Port = port;
  Port->AddRef();
  PVOID adapterContext = nullptr;
  NTSTATUS status = UnknownAdapter
                        ? UnknownAdapter->QueryInterface(IID_IAdapterContext, &adapterContext)
                        : STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status) || !adapterContext) {
    // A query that succeeds without returning an interface still fails Init.
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  AdapterContext = static_cast<PADAPTERCONTEXT>(adapterContext);
  status = PcNewServiceGroup(&ServiceGroup, nullptr);
  // Cleared on failure so that the destructor releases nothing.
  if (!NT_SUCCESS(status)) ServiceGroup = nullptr;
  return status;
}

STDMETHODIMP_(NTSTATUS) CWaveMiniport::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream,
                                                PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                                ULONG, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                                                PDMACHANNEL* DmaChannel,
                                                PSERVICEGROUP* serviceGroup) {
  PAGED_CODE();
  if (!Stream || !DmaChannel || !serviceGroup || !DataFormat || Row == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Stream = nullptr;
  *DmaChannel = nullptr;
  *serviceGroup = nullptr;
  // The outputs were cleared above, so any failure below returns them null. The header size is
  // checked before its SubFormat is read.
  if (DataFormat->FormatSize < sizeof(KSDATAFORMAT) ||
      !IsWaveFormatSubtype(DataFormat->SubFormat)) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG maxChannels =
      static_cast<ULONG>(Capture ? Row->CaptureChannels : Row->RenderChannels);
  if (!NT_SUCCESS(ValidateWaveFormat(DataFormat, maxChannels, Rate,
                                     StreamConfig->StreamLayout.RateAltSettings))) {
    return STATUS_INVALID_PARAMETER;
  }
  // A stream joins a running rate only at that rate.
  const ULONG rate = reinterpret_cast<PKSDATAFORMAT_WAVEFORMATEX>(DataFormat)->WaveFormatEx.nSamplesPerSec;
  // Either state leads to the shared set. When its locked rate is nonzero, it replaces the
  // subdevice rate as the reference.
  const CWaveStreamState* any = RenderState != nullptr ? RenderState : CaptureState;
  const ULONG locked = any != nullptr ? any->Set->LockedRate() : 0;
  const ULONG reference = locked != 0 ? locked : Rate;
  BOOLEAN admitted;
  // A rate in use, or an external clock, admits only the reference rate; otherwise any rate the
  // controller supports is admitted. Example: locked at 48000, a 44100 stream is refused.
  if (Rates->IsRateInUse()) {
    admitted = rate == reference;
  } else if (!Rates->ExternalClock) {
    admitted = Rates->IsRateSupported(rate) != 0;
  } else {
    admitted = rate == reference;
  }
  if (!admitted) return STATUS_INVALID_PARAMETER;

  auto* stream = new (PoolType, kWaveStreamPoolTag) CWaveStream(OuterUnknown, this, Capture, maxChannels);
  if (!stream) return STATUS_INSUFFICIENT_RESOURCES;
  // The creation reference keeps the stream alive while it opens; on failure, releasing it drops
  // the only reference.
  stream->NonDelegatingAddRef();
  CWaveStreamState* state = StreamState(Capture);
  if (state == nullptr || !stream->Open(state, DataFormat)) {
    stream->NonDelegatingRelease();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *Stream = static_cast<PMINIPORTWAVECYCLICSTREAM>(stream);
  // The one object serves as both the stream and the DMA channel, and each is handed out with its
  // own reference.
  stream->AddRef();
  *DmaChannel = static_cast<PDMACHANNEL>(stream);
  stream->AddRef();
  // All streams of this miniport share the one service group, with a reference added for each
  // stream.
  if (ServiceGroup) {
    ServiceGroup->AddRef();
    *serviceGroup = ServiceGroup;
  }
  // The creation reference goes; the port holds the two it was given.
  stream->NonDelegatingRelease();
  return STATUS_SUCCESS;
}

VOID CWaveMiniport::NotifyPort() {
  // Does nothing until Init has set both the port and the service group.
  if (Port && ServiceGroup) Port->Notify(ServiceGroup);
}
