// The unit's seven wave subdevices: their slots, stream states, definition
// and name tables, their registration at device start and re-registration
// under new names when the rate changes, and the rate lock that open wave
// streams hold. Lives in the device context; the rate controller reaches
// it as its IRateWaveSet.
//
// Registration and re-registration run at PASSIVE_LEVEL: from device
// start, and from the rate-change path (the engine worker while a
// requester holds the engine's AttachLock, or the last closing stream,
// which takes it too), so passes never overlap. RateLock (a spin lock, a
// leaf) guards CurrentRate, PendingRate, LockedRate, OpenStreams and
// Rebuilding; RequestWaveRate is called with no lock held.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "driver/core/rate_controller.h"
#include "driver/wdm/subdevice_slot.h"
#include "driver/wdm/wave_stream_state.h"
#include "driver/wdm/wave_subdevice_table.h"

class CStreamEngine;
class CUsbDevice;

inline constexpr ULONG kWaveSlots = 64;
inline constexpr ULONG kWaveStreamStates = 32;

class CWaveSubdeviceSlot final : public CSubdeviceSlot {
 public:
  NTSTATUS CreateMiniport(PUNKNOWN* miniport, PUNKNOWN outerUnknown, POOL_TYPE poolType) override;
  // Hands the miniport the slot's row, rate and stream states.
  VOID AttachMiniport(PUNKNOWN miniport) override;

  CWaveStreamState* RenderSide = nullptr;
  CWaveStreamState* CaptureSide = nullptr;
  CUsbDevice* StreamConfig = nullptr;
  const WaveSubdeviceDef* Definition = nullptr;
  CRateController* RateController = nullptr;
  ULONG SampleRate = 0;
  ULONG Index = 0;
  ULONG Ordinal = 0;
};

class CWaveSubdeviceSet final : public IRateWaveSet {
 public:
  CWaveSubdeviceSet();

  // Device start, before the first registration.
  VOID Setup(CStreamEngine* engine, CUsbDevice* streamConfig);
  // Registers the seven subdevices at `rate`, index 6 down to 0; FALSE at
  // the first slot that fails.
  BOOLEAN Register(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter, ULONG rate);
  // Unregisters the registered slots and registers them again at `rate`
  // with the device object and adapter of the first registration.
  BOOLEAN Reregister(ULONG rate);
  // Removal: unregisters every slot and forgets the device, so nothing is
  // rebuilt any more.
  VOID UnregisterAll();

  // IRateWaveSet.
  VOID ReadRateState(WAVE_RATE_STATE* state) override;
  VOID SetPendingWaveRate(ULONG rate) override;
  BOOLEAN RebuildWaveSubdevices(ULONG rate) override;

  // The rate hold of open streams. TakeRateHold fails while a rebuild
  // runs. ReleaseRateHold carries out a rate change that waited for the
  // last stream (PASSIVE_LEVEL, no lock held).
  BOOLEAN TakeRateHold(ULONG rate);
  VOID ReleaseRateHold();
  // A reformatting stream moves its hold to `rate` without letting go.
  VOID MoveRateHold(ULONG rate);
  ULONG LockedRate();
  ULONG CurrentRate();

  PWSTR Name(ULONG index);

  CRateController* RateController;
  CStreamEngine* Engine;
  CUsbDevice* StreamConfig;
  CWaveSubdeviceSlot Slots[kWaveSlots];
  ULONG RegisteredCount;
  CWaveStreamState CaptureStates[kWaveStreamStates];
  CWaveStreamState RenderStates[kWaveStreamStates];
  WaveSubdeviceDef Definitions[kWaveSubdevices];
  WAVE_NAME_TABLE Names;
  // Stored after the first registration, for re-registration.
  PDEVICE_OBJECT DeviceObject;
  PUNKNOWN Adapter;

  KSPIN_LOCK RateLock;

 private:
  ULONG currentRate_;  // 0 until the rate controller first sets it
  ULONG pendingRate_;
  ULONG lockedRate_;   // the first open stream's rate; 0 while none is open
  ULONG openStreams_;
  BOOLEAN rebuilding_;
};
