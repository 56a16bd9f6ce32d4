/*
 * Moves one channel's samples between the engine's float buffers and the stream's cyclic buffer,
 * with channel 0 also keeping the stream's frame counts. BeginCycle fixes where this cycle starts,
 * the capture and render calls convert samples, and Advance moves the shared position and notifies
 * the port.
 */
#include "driver/wdm/wave_endpoint.h"

#include "driver/engine/sample_convert.h"
#include "driver/wdm/wave_stream_state.h"

PUCHAR CWaveEndpoint::Current() const { return First + Owner->Position; }

VOID CWaveEndpoint::BeginCycle() {
  Write = Current();
  // Capture counts its frames afresh each cycle, and only channel 0 resets the shared count.
  if (FirstChannel && !Owner->Render) Owner->CapturedFrames = 0;
}

VOID CWaveEndpoint::CaptureWrite(const FLOAT* source, ULONG frames, ULONG stride) {
  CWaveStreamState& state = *Owner;
  if (FirstChannel) {
    // Channel 0 spends one pre-roll step per call, and no frames count until the countdown reaches
    // zero.
    if (state.PreRollCountdown != 0) {
      --state.PreRollCountdown;
    } else {
      state.CapturedFrames += frames;
    }
  }
  if (!state.IsRunning() || state.PreRollCountdown != 0 || state.CapturedFrames == 0) return;
  const WAVE_STREAM_FORMAT& format = state.Format;
  CaptureConvert(First, End, &Write, source, frames, format.BlockAlign, format.BitsPerSample / 8,
                 stride, format.ValidBits);
}

ULONG CWaveEndpoint::RenderRead(FLOAT* destination, ULONG frames) {
  CWaveStreamState& state = *Owner;
  if (!state.IsRunning()) return 0;
  const WAVE_STREAM_FORMAT& format = state.Format;
  RenderConvert(First, End, Current(), destination, frames, format.BlockAlign,
                format.BitsPerSample / 8, format.ValidBits);
  // Returns 1 once the samples are converted, and 0 when the stream is not running.
  return 1;
}

VOID CWaveEndpoint::RenderMix(FLOAT* destination, ULONG frames) {
  CWaveStreamState& state = *Owner;
  if (!state.IsRunning()) return;
  const WAVE_STREAM_FORMAT& format = state.Format;
  RenderAdd(First, End, Current(), destination, frames, format.BlockAlign,
            format.BitsPerSample / 8, format.ValidBits);
}

VOID CWaveEndpoint::Advance(ULONG frames) {
  CWaveStreamState& state = *Owner;
  if (!FirstChannel || !state.IsRunning()) return;
  const ULONG advanced = state.Render ? frames : state.CapturedFrames;
  if (advanced == 0) return;
  // Example: position 1000 and 256 frames at BlockAlign 8 in a 2048-byte buffer give 1000 + 2048 =
  // 3048, which wraps to 1000.
  ULONG position = state.Position + advanced * state.Format.BlockAlign;
  if (position >= state.BufferSize) position -= state.BufferSize;
  // A cycle never moves more than a buffer; should it, the position still
  // stays inside.
  if (position >= state.BufferSize) position %= state.BufferSize;
  state.Position = position;
  state.NotifyPort();
}
