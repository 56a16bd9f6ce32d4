#include "driver/core/rate_controller.h"

#include "driver/usb/stream_rates.h"

namespace {

// A single 32-bit read of a value another thread writes.
ULONG ReadShared(const LONG* value) {
  return static_cast<ULONG>(InterlockedCompareExchange(const_cast<LONG*>(value), 0, 0));
}

}  // namespace

CRateController::CRateController()
    : ExternalClock(0),
      Locked(0),
      Location{nullptr, 0},
      Engine(nullptr),
      WaveSet(nullptr),
      Asio(nullptr),
      RateAltSettings(nullptr),
      Settings(nullptr),
      DriverRate(kInitialDriverRate),
      PendingRate(0) {}

VOID CRateController::Initialize(IRateEngine* engine, IRateWaveSet* waveSet, IRateAsio* asio,
                                 const UCHAR* rateAltSettings, const CDriverState* settings,
                                 const SETTINGS_LOCATION& location) {
  Engine = engine;
  WaveSet = waveSet;
  Asio = asio;
  RateAltSettings = rateAltSettings;
  Settings = settings;
  Location = location;
  StorePendingRate(0);
  StoreDriverRate(EngineRate());
  ExternalClock = 0;
  Locked = 0;

  // A stored rate the unit does not announce gives way to the lowest one
  // it does, so the unit never starts at a rate it cannot stream.
  const ULONG stored = ReadDriverRate(Location);
  ULONG rate = stored;
  if (!IsRateSupported(rate)) {
    for (ULONG i = 0; i < kStreamRates; ++i) {
      if (IsRateSupported(kStreamRateHz[i])) {
        rate = kStreamRateHz[i];
        break;
      }
    }
  }
  // SetDriverRate stores only a change of the driver rate; a replaced
  // stored rate is rewritten even when the engine already runs at its
  // replacement.
  if (rate != 0 && SetDriverRate(rate) && stored != 0 && stored != rate) {
    WriteDriverRate(Location, rate);
  }
  Engine->SetEngineRate(GetDriverRate());
}

VOID CRateController::AttachWaveSet(IRateWaveSet* waveSet) { WaveSet = waveSet; }

ULONG CRateController::IsRateSupported(ULONG rate) const {
  if (RateAltSettings == nullptr) return 0;
  return RateAltSettings[StreamRateEntry(rate)] != 0 ? 1 : 0;
}

ULONG CRateController::IsRateInUse() { return (IsWdmActive() || IsAsioActive()) ? 1 : 0; }

ULONG CRateController::IsWdmActive() { return ReadWaveState().OpenStreams > 0 ? 1 : 0; }

ULONG CRateController::IsAsioActive() {
  return (Asio != nullptr && Asio->IsAsioActive()) ? 1 : 0;
}

ULONG CRateController::IsRateSelectable(ULONG rate) {
  if (IsRateInUse() || ExternalClock) return rate == EngineRate() ? 1 : 0;
  return IsRateSupported(rate);
}

// Unlike IsRateSelectable, an active ASIO client does not pin the rate:
// the client asking is that client.
ULONG CRateController::CanAsioUseRate(ULONG rate) {
  const WAVE_RATE_STATE wave = ReadWaveState();
  if (wave.OpenStreams > 0 || wave.HeldStreams > 0 || ExternalClock) {
    return rate == EngineRate() ? 1 : 0;
  }
  return IsRateSupported(rate);
}

BOOLEAN CRateController::SetDriverRate(ULONG rate) {
  if (rate == GetDriverRate()) return TRUE;
  if (!IsRateSupported(rate)) return FALSE;
  StoreDriverRate(rate);
  WriteDriverRate(Location, rate);
  return TRUE;
}

VOID CRateController::SaveDriverRate() { WriteDriverRate(Location, GetDriverRate()); }

ULONG CRateController::IsRateAdmitted(ULONG command, ULONG rate) {
  switch (command) {
    case RateSelectWaveStream:
      return IsRateSupported(rate);
    case RateSelectSettings:
    case RateSelectWaveReopened:
      return IsRateSelectable(rate);
    case RateSelectAsio:
      return CanAsioUseRate(rate);
    default:
      return 0;
  }
}

BOOLEAN CRateController::SelectRate(ULONG command, ULONG rate) {
  PAGED_CODE();
  if (!IsRateAdmitted(command, rate) || !SetDriverRate(rate)) return FALSE;
  if (Engine->SetEngineRate(rate)) {
    // Only the settings program's choice rebuilds the wave subdevices
    // against FsSyncOff.
    FollowEngineRate(rate, command != RateSelectSettings);
  } else {
    StorePendingRate(rate == EngineRate() ? 0 : rate);
  }
  return TRUE;
}

// When the engine takes the pending rate here, the wave subdevices and the
// ASIO client follow it at once, as they do for any other change of
// engineRate; otherwise the ASIO client would keep running at the old rate.
BOOLEAN CRateController::ApplyPendingRate() {
  PAGED_CODE();
  const ULONG pending = GetPendingRate();
  const ULONG rate = pending != 0 ? pending : EngineRate();
  if (!SetDriverRate(rate)) return FALSE;
  if (Engine->SetEngineRate(rate)) OnEngineRateChanged();
  return TRUE;
}

VOID CRateController::OnEngineRateChanged() {
  PAGED_CODE();
  const ULONG rate = EngineRate();
  const BOOLEAN wasPending = rate == GetPendingRate();
  if (wasPending) StorePendingRate(0);
  FollowEngineRate(rate, wasPending);
}

VOID CRateController::ReapplyDriverRate() {
  PAGED_CODE();
  const ULONG driverRate = GetDriverRate();
  if (Engine->SetEngineRate(driverRate)) OnEngineRateChanged();
  if (EngineRate() != driverRate) Engine->SignalRestartEvent();
}

VOID CRateController::FollowEngineRate(ULONG rate, BOOLEAN holdable) {
  RequestWaveRate(rate, holdable);
  NotifyAsioRate(rate);
}

VOID CRateController::RequestWaveRate(ULONG rate, BOOLEAN holdable) {
  if (WaveSet == nullptr) return;
  WaveSet->SetPendingWaveRate(rate);
  const WAVE_RATE_STATE wave = ReadWaveState();
  if (!wave.Registered || rate == wave.CurrentRate) return;
  if (wave.OpenStreams > 0 || wave.HeldStreams > 0) return;
  const BOOLEAN fsSyncOff = Settings != nullptr && Settings->Active.FsSyncOff != 0;
  if (fsSyncOff && holdable) return;
  WaveSet->RebuildWaveSubdevices(rate);
}

VOID CRateController::NotifyAsioRate(ULONG rate) {
  CAsioGroup* group = Asio != nullptr ? Asio->AsioGroup() : nullptr;
  if (group == nullptr) return;
  KIRQL irql;
  KeAcquireSpinLock(&group->Lock, &irql);
  if (AsioGroupService(group, AgGetSampleRate, 0, 0, 0) != rate) {
    AsioGroupService(group, AgRateChanged, 0, 0, 0);
  }
  KeReleaseSpinLock(&group->Lock, irql);
}

WAVE_RATE_STATE CRateController::ReadWaveState() {
  WAVE_RATE_STATE state = {0, 0, 0, FALSE};
  if (WaveSet != nullptr) WaveSet->ReadRateState(&state);
  return state;
}

ULONG CRateController::EngineRate() { return Engine != nullptr ? Engine->EngineRate() : 0; }

ULONG CRateController::GetDriverRate() const { return ReadShared(&DriverRate); }
ULONG CRateController::GetPendingRate() const { return ReadShared(&PendingRate); }

VOID CRateController::StoreDriverRate(ULONG rate) {
  InterlockedExchange(&DriverRate, static_cast<LONG>(rate));
}

VOID CRateController::StorePendingRate(ULONG rate) {
  InterlockedExchange(&PendingRate, static_cast<LONG>(rate));
}
