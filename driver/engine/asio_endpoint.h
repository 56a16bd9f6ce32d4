// One channel of the ASIO client attached to the engine's mixer: a ring of
// 64 ASIO buffers in the client's shared block, in the client's sample
// format (16- or 32-bit integers, one channel per ring). Capture endpoint 0
// also drives its service's cycle and positions.
//
// The mixer calls these from the data cycle at DISPATCH_LEVEL under the
// engine's stream lock. The service sets the ring fields at PASSIVE_LEVEL
// only while the endpoint is not linked into the mixer.
#pragma once

#include <wdm.h>
#include <windef.h>

#include "driver/engine/channel_endpoint.h"

class CAsioService;

class CAsioEndpoint : public CChannelEndpoint {
 public:
  VOID CaptureWrite(const FLOAT* source, ULONG frames, ULONG stride) override;
  ULONG RenderRead(FLOAT* destination, ULONG frames) override;
  VOID RenderMix(FLOAT* destination, ULONG frames) override;
  VOID BeginCycle() override;
  VOID Advance(ULONG frames) override;

  // Ring fields: none of them point anywhere until the service lays the
  // rings out.
  VOID SetRing(PUCHAR begin, ULONG ringBytes, ULONG sampleBytes, ULONG positionOffset);
  VOID ClearRing();
  // The next cycle places the pointer by the service's ring position.
  VOID ForgetCurrent() { Current = nullptr; }

  CAsioService* Owner = nullptr;
  BOOLEAN FirstChannel = FALSE;  // capture endpoint 0 only
  BOOLEAN Capture = FALSE;
  PUCHAR Current = nullptr;
  PUCHAR Begin = nullptr;
  PUCHAR End = nullptr;
  ULONG SampleBytes = 0;
  ULONG PositionOffset = 0;  // frames: captureLead for capture, 0 for render
  ULONG Bits = 0;
  BOOLEAN Active = FALSE;  // set each cycle: data moves only while running
};
