/*
 * Adapts one stream state to the port's cyclic-stream, DRM and DMA-channel interfaces. The
 * miniport builds it, then Open binds it to a stream state. Until that succeeds State stays null
 * and every method answers with a neutral value. Format and state requests pass through to the
 * state. The DMA accessors report the state's cyclic buffer through the cached Size and
 * BufferAddress, which are refreshed after Open and SetFormat.
 */
#include "driver/wdm/wave_stream.h"

#include "driver/wdm/wave_formats.h"
#include "driver/wdm/wave_miniport.h"
#include "driver/wdm/wave_stream_state.h"

CWaveStream::CWaveStream(PUNKNOWN outerUnknown, CWaveMiniport* miniport, BOOLEAN capture,
                         ULONG maxChannels)
    : CUnknown(outerUnknown),
      Miniport(miniport),
      State(nullptr),
      Size(0),
      BufferAddress(nullptr),
      Mode(0),
      Capture(capture),
      MaxChannels(maxChannels) {
  // The stream keeps its miniport alive; the destructor drops this reference after closing the
  // state.
  Miniport->AddRef();
}

CWaveStream::~CWaveStream() {
  if (State != nullptr) State->Close();
  Miniport->Release();
}

BOOLEAN CWaveStream::Open(CWaveStreamState* state, const KSDATAFORMAT* format) {
  // The state takes a render flag, so a capture stream passes FALSE; on failure State stays null.
  if (!state->Open(format, Capture ? FALSE : TRUE)) return FALSE;
  State = state;
  // Cache the buffer the state just allocated; the port reads these through the DMA accessors.
  Size = state->BufferSize;
  BufferAddress = state->BufferStart;
  return TRUE;
}

STDMETHODIMP_(NTSTATUS) CWaveStream::NonDelegatingQueryInterface(REFIID InterfaceId,
                                                                PVOID* Interface) {
  // IUnknown resolves to the cyclic-stream interface, and each successful lookup adds a reference
  // for the caller.
  if (IsEqualGUID(InterfaceId, IID_IUnknown) ||
      IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclicStream)) {
    *Interface = static_cast<PMINIPORTWAVECYCLICSTREAM>(this);
  } else if (IsEqualGUID(InterfaceId, IID_IDrmAudioStream)) {
    *Interface = static_cast<PDRMAUDIOSTREAM>(this);
  } else if (IsEqualGUID(InterfaceId, IID_IDmaChannel)) {
    *Interface = static_cast<PDMACHANNEL>(this);
  } else {
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  AddRef();
  return STATUS_SUCCESS;
}

// ---- IMiniportWaveCyclicStream ----

STDMETHODIMP_(NTSTATUS) CWaveStream::SetFormat(PKSDATAFORMAT DataFormat) {
  PAGED_CODE();
  // Refused while not open or while running, or when the format fails validation against the
  // channel limit, the miniport's rate and the unit's rate table.
  if (State == nullptr || State->IsRunning() ||
      !NT_SUCCESS(ValidateWaveFormat(DataFormat, MaxChannels, Miniport->SampleRate(),
                                     State->StreamConfigRates()))) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (!State->Reformat(DataFormat)) return STATUS_INVALID_DEVICE_REQUEST;
  // Reformat replaced the buffer, so the cached size and address are read again.
  Size = State->BufferSize;
  BufferAddress = State->BufferStart;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CWaveStream::SetNotificationFreq(ULONG, PULONG FramingSize) {
  // The requested interval is ignored; the state derives the period from the engine's request
  // length and returns that length in milliseconds.
  return State != nullptr ? State->SetNotificationPeriod(FramingSize) : 0;
}

STDMETHODIMP_(NTSTATUS) CWaveStream::SetState(KSSTATE NewState) {
  PAGED_CODE();
  // KSSTATE_STOP is the lowest state, so only out-of-range values are ignored. ACQUIRE and PAUSE
  // both reach Stop, so a later RUN finds Running cleared and restarts Position at 0.
  if (State == nullptr || NewState < KSSTATE_STOP) return STATUS_SUCCESS;
  if (NewState == KSSTATE_RUN) {
    State->Run();
  } else {
    State->Stop();
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveStream::GetPosition(PULONG Position) {
  // Reports the state's byte offset into the cyclic buffer, or 0 when not open.
  if (!Position) return STATUS_INVALID_PARAMETER;
  *Position = State != nullptr ? State->Position : 0;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CWaveStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition) {
  // Converts to 100-ns units through the state; 0 when not open.
  if (!PhysicalPosition) return STATUS_INVALID_PARAMETER;
  *PhysicalPosition = State != nullptr ? State->NormalizePosition(*PhysicalPosition) : 0;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CWaveStream::Silence(PVOID Buffer, ULONG ByteCount) {
  RtlZeroMemory(Buffer, ByteCount);
}

// ---- IDrmAudioStream ----

STDMETHODIMP_(NTSTATUS) CWaveStream::SetContentId(ULONG, PCDRMRIGHTS) { return STATUS_SUCCESS; }

// ---- IDmaChannel: the stream's own cyclic buffer ----

STDMETHODIMP_(NTSTATUS) CWaveStream::AllocateBuffer(ULONG, PPHYSICAL_ADDRESS) {
  // The buffer belongs to the stream state and is allocated at Open, so allocating and freeing
  // here do nothing.
  return STATUS_SUCCESS;
}
STDMETHODIMP_(void) CWaveStream::FreeBuffer() {}
STDMETHODIMP_(ULONG) CWaveStream::TransferCount() { return Size; }
STDMETHODIMP_(ULONG) CWaveStream::MaximumBufferSize() { return Size; }
STDMETHODIMP_(ULONG) CWaveStream::AllocatedBufferSize() { return Size; }
STDMETHODIMP_(ULONG) CWaveStream::BufferSize() { return Size; }
// Changes only the size reported to the port, not the state's buffer.
STDMETHODIMP_(void) CWaveStream::SetBufferSize(ULONG BufferSize) { Size = BufferSize; }
STDMETHODIMP_(PVOID) CWaveStream::SystemAddress() { return BufferAddress; }

STDMETHODIMP_(PHYSICAL_ADDRESS) CWaveStream::PhysicalAddress() {
  PHYSICAL_ADDRESS address;
  address.QuadPart = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(BufferAddress));
  return address;
}

// No system DMA adapter backs this channel.
STDMETHODIMP_(PADAPTER_OBJECT) CWaveStream::GetAdapterObject() { return nullptr; }

STDMETHODIMP_(void) CWaveStream::CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) {
  // Copies only while the state holds a buffer.
  if (State != nullptr && State->IsOpen()) RtlCopyMemory(Destination, Source, ByteCount);
}

STDMETHODIMP_(void) CWaveStream::CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) {
  if (State != nullptr && State->IsOpen()) RtlCopyMemory(Destination, Source, ByteCount);
}
