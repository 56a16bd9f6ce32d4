// One channel of a wave stream attached to the engine's mixer: reads or
// writes its channel's samples in the stream's cyclic buffer. The first
// channel of a stream also counts the pre-roll and captured frames,
// advances the stream's position and notifies the port.
//
// The mixer calls these from the data cycle at DISPATCH_LEVEL under the
// engine's stream lock; they read the stream state's running flag,
// position and buffer without a lock of their own. The stream state sets
// the address fields at PASSIVE_LEVEL only while the endpoint is not
// linked into the mixer.
#pragma once

#include <wdm.h>
#include <windef.h>

#include "driver/engine/channel_endpoint.h"

class CWaveStreamState;

class CWaveEndpoint : public CChannelEndpoint {
 public:
  VOID CaptureWrite(const FLOAT* source, ULONG frames, ULONG stride) override;
  ULONG RenderRead(FLOAT* destination, ULONG frames) override;
  VOID RenderMix(FLOAT* destination, ULONG frames) override;
  VOID BeginCycle() override;
  VOID Advance(ULONG frames) override;

  CWaveStreamState* Owner = nullptr;
  ULONG FirstChannel = 0;  // 1 for channel 0 of the stream
  ULONG Index = 0;         // channel within the stream
  // This channel's samples: the cyclic buffer shifted by its byte offset
  // in a frame, so a sample's place wraps by the buffer size.
  PUCHAR First = nullptr;
  PUCHAR End = nullptr;
  PUCHAR Write = nullptr;  // where the next captured sample goes

 private:
  // The sample this cycle starts at.
  PUCHAR Current() const;
};
