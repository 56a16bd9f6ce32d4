/*
 * Moves one channel's samples between the mixer's float buffers and one ring in the client's
 * shared block, through a byte pointer Current that wraps between Begin and End. BeginCycle runs
 * first in each cycle: it places a forgotten Current from the service's ring position and decides
 * from the service whether data moves. The conversion helpers return the advanced pointer, and
 * Advance silences what a render ring has just played.
 */
#include "driver/engine/asio_endpoint.h"

#include "driver/engine/asio_service.h"
#include "driver/engine/sample_convert.h"

VOID CAsioEndpoint::SetRing(PUCHAR begin, ULONG ringBytes, ULONG sampleBytes,
                            ULONG positionOffset) {
  Begin = begin;
  End = begin + ringBytes;
  Current = begin;
  SampleBytes = sampleBytes;
  Bits = sampleBytes * 8;
  PositionOffset = positionOffset;
  Active = FALSE;
}

VOID CAsioEndpoint::ClearRing() {
  Begin = End = Current = nullptr;
  SampleBytes = Bits = 0;
  Active = FALSE;
}

VOID CAsioEndpoint::BeginCycle() {
  // Only capture endpoint 0 runs the service's cycle state machine, so the service steps once per
  // mixer cycle and not once per channel.
  if (FirstChannel) Owner->RunCycle();
  if (Begin == nullptr) {
    Active = FALSE;
    return;
  }
  if (Current == nullptr) {
    const ULONGLONG ringBytes = static_cast<ULONGLONG>(End - Begin);
    const ULONGLONG frame = ULONGLONG{Owner->RingPosition()} + PositionOffset;
    // Example: with 4-byte samples, a 256-frame ring (1024 bytes), ring position 250 and offset
    // 10, frame 260 gives 1040 % 1024 = 16, so Current starts at Begin + 16.
    Current = Begin + frame * SampleBytes % ringBytes;
  }
  Active = Owner->DataMoves();
}

VOID CAsioEndpoint::CaptureWrite(const FLOAT* source, ULONG frames, ULONG stride) {
  if (!Active) return;
  CaptureConvert(Begin, End, &Current, source, frames, SampleBytes, SampleBytes, stride, Bits);
}

ULONG CAsioEndpoint::RenderRead(FLOAT* destination, ULONG frames) {
  if (!Active) return 0;
  Current = RenderConvert(Begin, End, Current, destination, frames, SampleBytes, SampleBytes, Bits);
  // The return value is 1 when this endpoint supplied data for the cycle and 0 when it did not.
  return 1;
}

VOID CAsioEndpoint::RenderMix(FLOAT* destination, ULONG frames) {
  if (!Active) return;
  Current = RenderAdd(Begin, End, Current, destination, frames, SampleBytes, SampleBytes, Bits);
}

VOID CAsioEndpoint::Advance(ULONG frames) {
  // Positions advance once per cycle, through capture endpoint 0, before the render silencing
  // below.
  if (FirstChannel) Owner->AdvancePositions(frames);
  if (Capture || !Active) return;
  // What was just played becomes silence, so a client that falls behind
  // plays nothing rather than the ring's old audio.
  const SIZE_T ringBytes = static_cast<SIZE_T>(End - Begin);
  SIZE_T bytes = SIZE_T{frames} * SampleBytes;
  // A step longer than the ring zeroes the whole ring once instead of running past it.
  if (bytes > ringBytes) bytes = ringBytes;
  const SIZE_T behind = static_cast<SIZE_T>(Current - Begin);
  if (bytes <= behind) {
    RtlZeroMemory(Current - bytes, bytes);
  } else {
    // Wrapped case, for example behind = 8 and bytes = 20: the first 8 bytes of the ring and its
    // last 12 bytes are zeroed.
    RtlZeroMemory(Begin, behind);
    RtlZeroMemory(End - (bytes - behind), bytes - behind);
  }
}
