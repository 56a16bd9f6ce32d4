/*
 * Builds the wave subdevices and arbitrates the rate they run at. Register fills the definition
 * and name tables, gives each slot its row, rate and stream states, then registers the slots
 * through the port; Reregister repeats that at a new rate. Open streams count against the rate
 * hold: TakeRateHold and ReleaseRateHold keep openStreams_ and lockedRate_ under RateLock.
 * RebuildWaveSubdevices runs only with no stream open, and the last release carries out a rate
 * change that was left pending.
 */
#include "driver/wdm/wave_subdevice_set.h"

#include "driver/core/pool_allocation.h"
#include "driver/engine/stream_engine.h"
#include "driver/wdm/wave_miniport.h"

namespace {

class CRateLockScope {
 public:
  // A spin lock, so only short field updates run while it is held.
  explicit CRateLockScope(PKSPIN_LOCK lock) : Lock(lock) { KeAcquireSpinLock(Lock, &Irql); }
  ~CRateLockScope() { KeReleaseSpinLock(Lock, Irql); }
  CRateLockScope(const CRateLockScope&) = delete;
  CRateLockScope& operator=(const CRateLockScope&) = delete;

 private:
  PKSPIN_LOCK Lock;
  KIRQL Irql;
};

}  // namespace

// ---- Slot ----

NTSTATUS CWaveSubdeviceSlot::CreateMiniport(PUNKNOWN* miniport, PUNKNOWN outerUnknown,
                                            POOL_TYPE poolType) {
  *miniport = nullptr;
  // Allocated from the port's pool type with the miniport tag; the one reference taken here is the
  // caller's.
  auto* created = new (poolType, kWaveMiniportPoolTag) CWaveMiniport(outerUnknown);
  if (!created) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  created->NonDelegatingAddRef();
  *miniport = static_cast<PUNKNOWN>(static_cast<PMINIPORTWAVECYCLIC>(created));
  return STATUS_SUCCESS;
}

VOID CWaveSubdeviceSlot::AttachMiniport(PUNKNOWN miniport) {
  CWaveMiniport* wave = CWaveMiniport::FromUnknown(miniport);
  wave->Attach(this);
  // Both stream states learn the miniport, so their NotifyPort calls reach it.
  if (RenderSide != nullptr) RenderSide->Miniport = wave;
  if (CaptureSide != nullptr) CaptureSide->Miniport = wave;
}

// ---- Set ----

CWaveSubdeviceSet::CWaveSubdeviceSet()
    : RateController(nullptr),
      Engine(nullptr),
      StreamConfig(nullptr),
      RegisteredCount(0),
      Definitions(),
      DeviceObject(nullptr),
      Adapter(nullptr),
      currentRate_(0),
      pendingRate_(0),
      lockedRate_(0),
      openStreams_(0),
      rebuilding_(FALSE) {
  KeInitializeSpinLock(&RateLock);
}

VOID CWaveSubdeviceSet::Setup(CStreamEngine* engine, CUsbDevice* streamConfig) {
  Engine = engine;
  StreamConfig = streamConfig;
  RateController = &engine->RateController;
}

BOOLEAN CWaveSubdeviceSet::Register(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter,
                                    ULONG rate) {
  FillWaveSubdeviceTable(Definitions);
  FillWaveNameTable(&Names);
  const ULONG rateSlot = WaveRateSlot(rate);

  ULONG ordinals[4] = {0, 0, 0, 0};  // by kind
  for (ULONG i = 0; i < kWaveSubdevices; ++i) {
    const WaveSubdeviceDef& row = Definitions[i];
    CWaveSubdeviceSlot& slot = Slots[i];
    // Rows are counted per kind, so a state's index is the row's ordinal among rows of its kind;
    // that ordinal also picks the name.
    ULONG& ordinal = ordinals[row.Kind & 3];
    slot.RenderSide = nullptr;
    slot.CaptureSide = nullptr;
    if (row.Kind == WaveKindRender || row.Kind == WaveKindDuplex) {
      slot.RenderSide = &RenderStates[ordinal];
      slot.RenderSide->Initialize(Engine, StreamConfig, this, row.FirstChannel, row.RenderChannels);
    }
    if (row.Kind == WaveKindCapture || row.Kind == WaveKindDuplex) {
      slot.CaptureSide = &CaptureStates[ordinal];
      slot.CaptureSide->Initialize(Engine, StreamConfig, this, row.FirstChannel,
                                   row.CaptureChannels);
    }
    slot.StreamConfig = StreamConfig;
    slot.Definition = &row;
    slot.RateController = RateController;
    slot.SampleRate = rate;
    slot.Index = i;
    slot.Ordinal = ordinal;
    slot.Clear();
    ++ordinal;
  }

  // Registers from the last slot down. A failure returns at once, leaving the higher slots
  // registered and RegisteredCount unchanged.
  for (ULONG i = kWaveSubdevices; i-- > 0;) {
    CWaveSubdeviceSlot& slot = Slots[i];
    PWSTR name = WaveSubdeviceName(&Names, slot.Definition->Kind, rateSlot, slot.Ordinal);
    if (!RegisterSubdevice(&slot, deviceObject, irp, name, CLSID_PortWaveCyclic, adapter, TRUE)) {
      return FALSE;
    }
  }
  RegisteredCount = kWaveSubdevices;
  return TRUE;
}

BOOLEAN CWaveSubdeviceSet::Reregister(ULONG rate) {
  // Only the slots counted by the last complete registration are unregistered.
  for (ULONG i = 0; i < RegisteredCount; ++i) Slots[i].Unregister(DeviceObject);
  // A failed pass leaves the set as far as it got; the rate changes anyway.
  Register(DeviceObject, nullptr, Adapter, rate);
  return TRUE;
}

VOID CWaveSubdeviceSet::UnregisterAll() {
  PDEVICE_OBJECT device;
  {
    // Clearing the device under RateLock makes later rebuilds refuse and ReadRateState report
    // unregistered; the unregistering itself runs after the lock is dropped.
    CRateLockScope held(&RateLock);
    device = DeviceObject;
    DeviceObject = nullptr;
    Adapter = nullptr;
  }
  if (device == nullptr) return;
  for (ULONG i = 0; i < kWaveSubdevices; ++i) Slots[i].Unregister(device);
}

PWSTR CWaveSubdeviceSet::Name(ULONG index) {
  if (index >= kWaveSubdevices || Slots[index].Definition == nullptr) return nullptr;
  return WaveSubdeviceName(&Names, Slots[index].Definition->Kind,
                           WaveRateSlot(Slots[index].SampleRate), Slots[index].Ordinal);
}

VOID CWaveSubdeviceSet::ReadRateState(WAVE_RATE_STATE* state) {
  CRateLockScope held(&RateLock);
  state->OpenStreams = openStreams_;
  // No held streams are reported apart from the open count.
  state->HeldStreams = 0;
  state->CurrentRate = currentRate_;
  // Reported unregistered during a rebuild as well as after removal.
  state->Registered = DeviceObject != nullptr && !rebuilding_;
}

VOID CWaveSubdeviceSet::SetPendingWaveRate(ULONG rate) {
  CRateLockScope held(&RateLock);
  pendingRate_ = rate;
}

BOOLEAN CWaveSubdeviceSet::RebuildWaveSubdevices(ULONG rate) {
  {
    CRateLockScope held(&RateLock);
    // A stream that opened since the caller looked keeps the subdevices.
    if (openStreams_ != 0 || rebuilding_ || DeviceObject == nullptr) return FALSE;
    // While rebuilding_ is set, TakeRateHold refuses, so no stream opens on subdevices being
    // replaced.
    rebuilding_ = TRUE;
  }
  // Runs without RateLock, since registration needs PASSIVE_LEVEL.
  Reregister(rate);
  CRateLockScope held(&RateLock);
  // The new rate becomes current only after the pass ends.
  currentRate_ = rate;
  rebuilding_ = FALSE;
  return TRUE;
}

BOOLEAN CWaveSubdeviceSet::TakeRateHold(ULONG rate) {
  CRateLockScope held(&RateLock);
  if (rebuilding_) return FALSE;
  // The first stream fixes the locked rate, and later ones only add to the count. Example: opens
  // at 48000 then 44100 leave lockedRate_ at 48000 and openStreams_ at 2.
  if (openStreams_ == 0) lockedRate_ = rate;
  ++openStreams_;
  return TRUE;
}

VOID CWaveSubdeviceSet::MoveRateHold(ULONG rate) {
  CRateLockScope held(&RateLock);
  // With other streams open, the locked rate stays where it is.
  if (openStreams_ == 1) lockedRate_ = rate;
}

VOID CWaveSubdeviceSet::ReleaseRateHold() {
  ULONG pending = 0;
  BOOLEAN waiting = FALSE;
  {
    CRateLockScope held(&RateLock);
    // A release with nothing held is ignored, so the count never wraps below 0.
    if (openStreams_ == 0) return;
    if (--openStreams_ != 0) return;
    lockedRate_ = 0;
    pending = pendingRate_;
    // Example: pending 48000 while current is 44100 means a change was waiting; pending 0, or
    // pending equal to current, means none.
    waiting = pending != 0 && pending != currentRate_;
  }
  if (!waiting || RateController == nullptr) return;
  // The engine's rate operations run under its attach lock; so does this
  // one, so a rebuild never overlaps another.
  Engine->AcquireAttachLock();
  // RateLock was dropped above, because RebuildWaveSubdevices takes it and registration needs
  // PASSIVE_LEVEL.
  RateController->RequestWaveRate(pending, TRUE);
  Engine->ReleaseAttachLock();
}

ULONG CWaveSubdeviceSet::LockedRate() {
  CRateLockScope held(&RateLock);
  return lockedRate_;
}

ULONG CWaveSubdeviceSet::CurrentRate() {
  CRateLockScope held(&RateLock);
  return currentRate_;
}
