/*
 * Runs one wave stream's side of the engine: the format, a non-paged cyclic buffer sized for
 * kWaveBufferMilliseconds of audio, per-channel endpoints placed into that buffer, and the client
 * map that attaches them to the engine. Open takes the set's rate hold, allocates, fills the map
 * and attaches. Close stops, detaches, frees and gives the hold back. Reformat re-attaches at a
 * new rate and replaces the buffer. Buffer pointers, position and the running flag change under
 * the engine's StreamLock; attach, detach and rate commands run under its attach lock.
 */
#include "driver/wdm/wave_stream_state.h"

#include "driver/engine/stream_engine.h"
#include "driver/wdm/wave_miniport.h"
#include "driver/wdm/wave_subdevice_set.h"

namespace {

// High-speed USB counts eight microframes per millisecond; PreRollCycles scales the in-flight
// milliseconds by it.
constexpr ULONG kMicroframesPerMillisecond = 8;

// Holds the engine's attach lock for a scope.
class CAttachLockScope {
 public:
  explicit CAttachLockScope(CStreamEngine* engine) : Engine(engine) { Engine->AcquireAttachLock(); }
  ~CAttachLockScope() { Engine->ReleaseAttachLock(); }
  CAttachLockScope(const CAttachLockScope&) = delete;
  CAttachLockScope& operator=(const CAttachLockScope&) = delete;

 private:
  CStreamEngine* Engine;
};

class CStreamLockScope {
 public:
  // Raises to DISPATCH_LEVEL while held, so code inside must not page or block.
  explicit CStreamLockScope(PKSPIN_LOCK lock) : Lock(lock) { KeAcquireSpinLock(Lock, &Irql); }
  ~CStreamLockScope() { KeReleaseSpinLock(Lock, Irql); }
  CStreamLockScope(const CStreamLockScope&) = delete;
  CStreamLockScope& operator=(const CStreamLockScope&) = delete;

 private:
  PKSPIN_LOCK Lock;
  KIRQL Irql;
};

BOOLEAN AnyClientAttached(CStreamEngine* engine) {
  for (LONG& count : engine->ClientCounts) {
    // A compare-exchange of 0 with 0 reads the count atomically without changing it.
    if (InterlockedCompareExchange(&count, 0, 0) != 0) return TRUE;
  }
  return FALSE;
}

}  // namespace

VOID CWaveStreamState::Initialize(CStreamEngine* engine, CUsbDevice* streamConfig,
                                  CWaveSubdeviceSet* set, ULONG firstChannel,
                                  ULONG channelCount) {
  // 16-bit stereo at 44.1 kHz: 176400 bytes per second, 4 bytes per frame.
  Format = {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 18, 16, 6};
  // 10 ms worth: 44100 × 10 / 1000 = 441 frames, × 4 bytes = 1764 bytes.
  PeriodSize = (Format.SamplesPerSec * 10 / 1000) * Format.BlockAlign;
  BufferStart = nullptr;
  BufferEnd = nullptr;
  BufferSize = 0;
  Render = 0;
  PreRoll = 0;
  PreRollCountdown = 0;
  CapturedFrames = 0;
  Position = 0;
  Running = 0;
  RateHeld = FALSE;
  Engine = engine;
  StreamLock = &engine->StreamLock;
  Miniport = nullptr;
  StreamConfig = streamConfig;
  Set = set;
  ChannelCount = channelCount;
  FirstChannel = firstChannel;
  ResetClientMap();
  for (ULONG i = 0; i < kWaveStreamEndpoints; ++i) {
    CWaveEndpoint& endpoint = Endpoints[i];
    endpoint.Owner = this;
    endpoint.FirstChannel = i == 0 ? 1 : 0;
    endpoint.Index = i;
    endpoint.First = endpoint.End = endpoint.Write = nullptr;
    endpoint.Next = nullptr;
  }
}

VOID CWaveStreamState::ResetClientMap() { RtlZeroMemory(&ClientMap, sizeof(ClientMap)); }

BOOLEAN CWaveStreamState::AllocateBuffer() {
  // Drops any earlier buffer first, so a reallocation never keeps the old one.
  FreeBuffer();
  // Example: 16-bit stereo at 48 kHz gives 48000 × 4 × 100 / 1000 = 19200 bytes. A zero rate or
  // alignment gives size 0 and fails without allocating.
  const ULONG size = Format.SamplesPerSec * Format.BlockAlign * kWaveBufferMilliseconds / 1000;
  auto* buffer =
      size != 0 ? static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kWaveBufferPoolTag))
                : nullptr;
  if (buffer == nullptr) return FALSE;
  // The pointers are published under StreamLock after the allocation, so the data cycle sees
  // either no buffer or a complete one.
  CStreamLockScope held(StreamLock);
  BufferStart = buffer;
  BufferEnd = buffer + size;
  BufferSize = size;
  Position = 0;
  return TRUE;
}

VOID CWaveStreamState::FreeBuffer() {
  PUCHAR buffer;
  {
    CStreamLockScope held(StreamLock);
    buffer = BufferStart;
    BufferStart = BufferEnd = nullptr;
    BufferSize = 0;
    Position = 0;
    for (CWaveEndpoint& endpoint : Endpoints) endpoint.First = endpoint.End = endpoint.Write = nullptr;
  }
  // Freed after the lock is released; the pointers were already cleared, so the data cycle, which
  // reads them under StreamLock, no longer sees this buffer.
  if (buffer != nullptr) ExFreePoolWithTag(buffer, kWaveBufferPoolTag);
}

// Channel i reads and writes the bytes at i × (block alignment / channels)
// of every frame.
VOID CWaveStreamState::PlaceEndpoints() {
  CStreamLockScope held(StreamLock);
  // Example: 16-bit stereo gives 2 bytes per sample, so endpoint 1 spans BufferStart + 2 to
  // BufferEnd + 2. Endpoints past the format's channel count are not placed.
  const ULONG sampleBytes = Format.Channels != 0 ? Format.BlockAlign / Format.Channels : 0;
  for (ULONG i = 0; i < Format.Channels && i < kWaveStreamEndpoints; ++i) {
    CWaveEndpoint& endpoint = Endpoints[i];
    endpoint.First = BufferStart + i * sampleBytes;
    endpoint.End = BufferEnd + i * sampleBytes;
    endpoint.Write = endpoint.First;
  }
}

ULONG CWaveStreamState::PreRollCycles() const {
  const ULONG rate = StreamConfig->EngineRate;
  const ULONG inFlight = Engine->MillisecondsInFlight();
  ULONG offset = 0;
  const CDriverState* settings = StreamConfig->Settings;
  if (settings != nullptr) {
    // The table ends at the first row with rate 0; with no matching row, or no settings, the
    // offset is 0.
    for (const DEVICE_LATENCY_ROW& row : settings->LatencyTable) {
      if (row.Rate == 0) break;
      if (static_cast<ULONG>(row.Rate) != rate) continue;
      offset = StreamConfig->HighSpeed ? row.Microframes + row.Reserved6
                                       : row.Milliseconds + row.Reserved4;
      break;
    }
  }
  // High-speed example: a row giving 3 microframes plus 1, with 2 ms in flight, yields 4 + 8 × 2 =
  // 20 cycles. Full speed adds the milliseconds as they are.
  return StreamConfig->HighSpeed ? offset + kMicroframesPerMillisecond * inFlight
                                 : offset + inFlight;
}

BOOLEAN CWaveStreamState::Open(const KSDATAFORMAT* format, BOOLEAN render) {
  // An open state, or one still holding the rate, cannot be opened again.
  if (BufferStart != nullptr || RateHeld) return FALSE;
  const WAVE_STREAM_FORMAT wanted = MakeWaveStreamFormat(format);
  const ULONG rate = wanted.SamplesPerSec;
  // When other clients already run the engine at a different rate, the engine is asked to switch
  // first. A zero reply fails the open before anything is held.
  if (AnyClientAttached(Engine) && StreamConfig->EngineRate != rate) {
    CAttachLockScope attach(Engine);
    if (Engine->SendCommand(RateSelectWaveReopened, rate) == 0) return FALSE;
  }
  // The hold comes before the state is touched, so a rebuild that would
  // re-initialise it cannot start in between.
  if (!Set->TakeRateHold(rate)) return FALSE;
  RateHeld = TRUE;
  Format = wanted;
  // Close gives the hold back because RateHeld is already set.
  if (!AllocateBuffer()) {
    Close();
    return FALSE;
  }
  PreRoll = PreRollCycles();
  Render = render ? 1 : 0;
  ResetClientMap();
  PlaceEndpoints();
  // Maps format channel i to engine channel FirstChannel + i, leaving channels past the engine's
  // render or capture count unmapped. Example: FirstChannel 4 with stereo render fills Render[4]
  // and Render[5].
  for (ULONG i = 0; i < Format.Channels; ++i) {
    const ULONG channel = FirstChannel + i;
    if (render && channel < kEngineRenderChannels) {
      ClientMap.Render[channel] = &Endpoints[i];
    } else if (!render && channel < kEngineCaptureChannels) {
      ClientMap.Capture[channel] = &Endpoints[i];
    }
  }
  BOOLEAN attached;
  {
    CAttachLockScope attach(Engine);
    attached = Engine->Attach(&ClientMap, rate);
  }
  if (!attached) {
    // Close detaches, frees the buffer and releases the hold, leaving the state idle.
    Close();
    return FALSE;
  }
  return TRUE;
}

VOID CWaveStreamState::Close() {
  if (BufferStart == nullptr && !RateHeld) return;
  // Running is cleared first, so the data cycle stops treating the stream as live before it is
  // detached and freed.
  Stop();
  {
    CAttachLockScope attach(Engine);
    Engine->Detach(&ClientMap);
  }
  ResetClientMap();
  FreeBuffer();
  // The hold goes back last: the final release may rebuild the subdevices, and Register
  // re-initialises every stream state.
  if (RateHeld) {
    RateHeld = FALSE;
    Set->ReleaseRateHold();
  }
}

BOOLEAN CWaveStreamState::Reformat(const KSDATAFORMAT* format) {
  const WAVE_STREAM_FORMAT wanted = MakeWaveStreamFormat(format);
  {
    CAttachLockScope attach(Engine);
    // A failed re-attach returns before format, buffer or hold change.
    if (!Engine->ReattachWdmClient(&ClientMap, wanted.SamplesPerSec)) return FALSE;
  }
  // The set moves its locked rate only when this is the one open stream.
  Set->MoveRateHold(wanted.SamplesPerSec);
  FreeBuffer();
  Format = wanted;
  // On failure the state stays attached and holding the rate with no buffer, and IsOpen then
  // reports FALSE.
  if (!AllocateBuffer()) return FALSE;
  PlaceEndpoints();
  return TRUE;
}

VOID CWaveStreamState::Run() {
  CStreamLockScope held(StreamLock);
  // A second Run while running keeps the current position.
  if (Running) return;
  Position = 0;
  // Only capture counts down the pre-roll; render keeps data from the first cycle.
  PreRollCountdown = Render ? 0 : PreRoll;
  CapturedFrames = 0;
  Running = 1;
}

VOID CWaveStreamState::Stop() {
  CStreamLockScope held(StreamLock);
  Running = 0;
}

BOOLEAN CWaveStreamState::IsRunning() const {
  // Read atomically, without StreamLock.
  return InterlockedCompareExchange(const_cast<LONG*>(&Running), 0, 0) != 0;
}

ULONG CWaveStreamState::SetNotificationPeriod(ULONG* framingSize) {
  const ULONG milliseconds = Engine->RequestMilliseconds();
  // Example: 10 ms at 48 kHz with 4-byte frames: 10 × 48000 / 1000 = 480 frames, × 4 = 1920 bytes.
  // The bytes go out through framingSize; the return value is the milliseconds.
  PeriodSize = (milliseconds * Format.SamplesPerSec / 1000) * Format.BlockAlign;
  if (framingSize != nullptr) *framingSize = PeriodSize;
  return milliseconds;
}

LONGLONG CWaveStreamState::NormalizePosition(LONGLONG position) const {
  ULONG rate = Set->CurrentRate();
  if (rate == 0) rate = Format.SamplesPerSec;
  if (rate == 0 || Format.BlockAlign == 0) return 0;
  // Example: 4-byte frames at 48 kHz give 2500000 units per byte, and 192000 bytes (one second) ×
  // 2500000 / 48000 = 10000000. The per-byte factor is truncated when the alignment does not
  // divide 10000000; 6 gives 1666666.
  const ULONG unitsPerByte = 10'000'000u / Format.BlockAlign;
  return position * static_cast<LONGLONG>(unitsPerByte) / static_cast<LONGLONG>(rate);
}

const UCHAR* CWaveStreamState::StreamConfigRates() const {
  return StreamConfig->StreamLayout.RateAltSettings;
}

VOID CWaveStreamState::NotifyPort() {
  // Does nothing until the slot's AttachMiniport has set Miniport.
  if (Miniport != nullptr) Miniport->NotifyPort();
}
