// The unit's sample-rate controller: the driver rate the settings program
// shows and chooses, whether a rate may be chosen now, its persistence as
// "DrvFreq", and the consequences of a new rate: the engine takes it, the
// wave subdevices are rebuilt for it, the ASIO client is told. It lives in
// the stream engine and reaches the engine, the wave subdevice set and the
// ASIO service only through the three interfaces below, which they
// implement.
//
// PASSIVE_LEVEL throughout (registry, subdevice registration). The
// rate-changing operations (SelectRate, ApplyPendingRate,
// OnEngineRateChanged, ReapplyDriverRate) run one at a time, serialised by
// the engine's attach lock: on the engine worker while the requester holds
// it, or in the engine's Detach. RequestWaveRate also comes from the wave
// set, with no lock held, when its last stream closes. The queries run on
// any passive thread. DriverRate and PendingRate are written only by
// Initialize and the rate-changing operations and read as single 32-bit
// values without a lock. The wave set's counts are read under its own rate
// lock, the ASIO group is told under the group lock; the controller holds
// no lock of its own.
#pragma once

#include <wdm.h>

#include "driver/core/driver_state.h"
#include "driver/core/settings_store.h"
#include "driver/engine/asio_group.h"

// The engine side: the stream configuration's engineRate and the engine's
// rate hand-over.
class IRateEngine {
 public:
  // The rate the clients run at (the stream configuration's engineRate).
  virtual ULONG EngineRate() = 0;
  // Records `rate` as the requested rate; TRUE when it became engineRate,
  // FALSE when it already was engineRate or the engine streams and keeps
  // its rate for now.
  virtual BOOLEAN SetEngineRate(ULONG rate) = 0;
  // Wakes the engine worker through its restart event.
  virtual VOID SignalRestartEvent() = 0;

 protected:
  ~IRateEngine() = default;
};

// What the wave subdevice set shows of its rate lock, read in one piece
// under that lock.
struct WAVE_RATE_STATE {
  ULONG OpenStreams;  // open wave streams
  ULONG HeldStreams;  // streams holding the rate besides the open ones
  ULONG CurrentRate;  // the rate the subdevices are registered at
  BOOLEAN Registered;  // registered with a device, so they can be rebuilt
};

// The wave side: the unit's wave subdevice set.
class IRateWaveSet {
 public:
  virtual VOID ReadRateState(WAVE_RATE_STATE* state) = 0;
  // The rate the subdevices should be at once nothing holds them.
  virtual VOID SetPendingWaveRate(ULONG rate) = 0;
  // Re-registers the wave subdevices under the names of `rate` and makes
  // it the current rate; FALSE when they stay as they were.
  virtual BOOLEAN RebuildWaveSubdevices(ULONG rate) = 0;

 protected:
  ~IRateWaveSet() = default;
};

// The ASIO side: the engine's ASIO service.
class IRateAsio {
 public:
  // TRUE while an ASIO client streams through the unit.
  virtual BOOLEAN IsAsioActive() = 0;
  // The driver-wide group whose rate the ASIO client runs at; null when
  // there is none.
  virtual CAsioGroup* AsioGroup() = 0;

 protected:
  ~IRateAsio() = default;
};

// Engine commands 5 to 8: who asks for the rate, which sets the rule that
// admits it and whether the wave subdevices follow it under FsSyncOff.
enum RATE_SELECT_COMMAND : ULONG {
  RateSelectWaveStream = 5,     // a wave stream's rate; the engine's start rate
  RateSelectSettings = 6,       // IOCTL_CLK_SET_DRIVER_RATE
  RateSelectAsio = 7,           // IOCTL_ASIO_SET_SAMPLE_RATE
  RateSelectWaveReopened = 8,   // a wave stream opened at another rate while clients run
};

class CRateController {
 public:
  // The rate a controller holds until Initialize reads the stored one.
  static constexpr ULONG kInitialDriverRate = 44100;

  CRateController();

  // Device start. `waveSet` may be null until the wave subdevices exist
  // (AttachWaveSet); without one no wave stream counts as open and nothing
  // is rebuilt. `rateAltSettings` is the stream layout's table of
  // kStreamRates + 1 entries (non-zero: the rate is supported), alive as
  // long as the controller. Picks the stored "DrvFreq", or the lowest
  // supported rate when the unit does not announce it, and hands it to the
  // engine.
  VOID Initialize(IRateEngine* engine, IRateWaveSet* waveSet, IRateAsio* asio,
                  const UCHAR* rateAltSettings, const CDriverState* settings,
                  const SETTINGS_LOCATION& location);
  VOID AttachWaveSet(IRateWaveSet* waveSet);

  // ---- Queries (1 or 0) ----
  ULONG IsRateSupported(ULONG rate) const;
  // Wave streams open, or the ASIO client active.
  ULONG IsRateInUse();
  ULONG IsWdmActive();
  ULONG IsAsioActive();
  // What a settings-program request may choose now.
  ULONG IsRateSelectable(ULONG rate);
  // What an ASIO client may choose now.
  ULONG CanAsioUseRate(ULONG rate);

  // ---- Rate changes ----
  // TRUE when `rate` is (or now becomes) the driver rate, which is then
  // stored; FALSE for an unsupported rate.
  BOOLEAN SetDriverRate(ULONG rate);
  // Teardown: stores the driver rate.
  VOID SaveDriverRate();
  // Engine commands 5..8: FALSE, with nothing changed, when the rate is
  // not admitted now; otherwise the driver rate and, unless the engine
  // streams, engineRate; a rate the engine cannot take yet waits as the
  // pending rate.
  _IRQL_requires_max_(PASSIVE_LEVEL)
  BOOLEAN SelectRate(ULONG command, ULONG rate);
  // After the engine stopped or restarts: the pending rate (else
  // engineRate) becomes the driver rate and goes to the engine.
  _IRQL_requires_max_(PASSIVE_LEVEL)
  BOOLEAN ApplyPendingRate();
  // After engineRate changed: the wave subdevices and the ASIO client
  // follow it.
  _IRQL_requires_max_(PASSIVE_LEVEL)
  VOID OnEngineRateChanged();
  // The engine's rate-reapply request: the engine takes the driver rate, or
  // is woken again while it still runs at another.
  _IRQL_requires_max_(PASSIVE_LEVEL)
  VOID ReapplyDriverRate();
  // The wave set's pending rate becomes `rate`; the subdevices are rebuilt
  // for it when they are registered at another rate and nothing holds
  // them, unless FsSyncOff holds back a `holdable` change (one that follows
  // an ASIO or wave-stream rate; the settings program's are not).
  VOID RequestWaveRate(ULONG rate, BOOLEAN holdable);
  // Raises the ASIO group's rate-change flag when its rate is not `rate`.
  VOID NotifyAsioRate(ULONG rate);

  ULONG GetDriverRate() const;
  ULONG GetPendingRate() const;
  // The engine's rate; 0 before Initialize (the control device answers
  // requests from early in device start on).
  ULONG EngineRate();

  // Reported by IOCTL_CLK_GET_STATUS; the controller never changes them
  // after Initialize. With ExternalClock only engineRate is selectable.
  UCHAR ExternalClock;
  UCHAR Locked;

 private:
  VOID StoreDriverRate(ULONG rate);
  VOID StorePendingRate(ULONG rate);
  WAVE_RATE_STATE ReadWaveState();
  // The admission rule of an engine command.
  ULONG IsRateAdmitted(ULONG command, ULONG rate);
  // Wave subdevices and ASIO client follow engineRate `rate`.
  VOID FollowEngineRate(ULONG rate, BOOLEAN holdable);

  SETTINGS_LOCATION Location;
  IRateEngine* Engine;
  IRateWaveSet* WaveSet;
  IRateAsio* Asio;
  const UCHAR* RateAltSettings;
  const CDriverState* Settings;
  LONG DriverRate;
  LONG PendingRate;  // 0 when none
};
