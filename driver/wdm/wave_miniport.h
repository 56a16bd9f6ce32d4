// The miniport of one wave subdevice: reports the filter built for its row
// and rate, answers data-range intersections and the proposed-format
// property, and opens at most one stream per streaming pin on the row's
// stream states.
//
// Init, NewStream, the property handler and destruction run at
// PASSIVE_LEVEL. NotifyPort may be called from the data cycle at
// DISPATCH_LEVEL (the port only queues its service group's DPC). The
// fields are written by AttachMiniport (before Init) and Init only.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>

#include "driver/core/adapter_object.h"
#include "driver/wdm/wave_filter_descriptors.h"
#include "driver/wdm/wave_subdevice_table.h"

class CWaveSubdeviceSlot;
class CWaveStreamState;
class CRateController;
class CUsbDevice;

inline constexpr ULONG kWaveMiniportPoolTag = 'rCcP';  // "PcCr"

class CWaveMiniport : public IMiniportWaveCyclic, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  DEFINE_STD_CONSTRUCTOR(CWaveMiniport);
  ~CWaveMiniport() override;
  IMP_IMiniportWaveCyclic;

  static CWaveMiniport* FromUnknown(PUNKNOWN unknown) {
    return static_cast<CWaveMiniport*>(
        static_cast<PMINIPORTWAVECYCLIC>(static_cast<PMINIPORT>(unknown)));
  }
  // What the slot hands over before the port initialises the miniport.
  VOID Attach(CWaveSubdeviceSlot* slot);
  VOID NotifyPort();

  ULONG SampleRate() const { return Rate; }
  const WaveSubdeviceDef* Definition() const { return Row; }
  CWaveStreamState* StreamState(BOOLEAN capture) const { return capture ? CaptureState : RenderState; }
  CRateController* RateControllerOf() const { return Rates; }

 private:
  PPORTWAVECYCLIC Port;
  PADAPTERCONTEXT AdapterContext;
  PSERVICEGROUP ServiceGroup;
  CWaveSubdeviceSlot* Slot;
  CWaveStreamState* RenderState;
  CWaveStreamState* CaptureState;
  CRateController* Rates;
  CUsbDevice* StreamConfig;
  const WaveSubdeviceDef* Row;
  ULONG Rate;
  WAVE_FILTER_BLOCK Filter;
  ULONG Index;
  ULONG Ordinal;
};

// The wave filters' one automation entry: KSPROPERTY_PIN_PROPOSEDATAFORMAT.
NTSTATUS ProposeWaveDataFormat(PPCPROPERTY_REQUEST request);
