// Isochronous packet scheduling: request geometry, the start-up alignment
// of the IN and OUT streams (and against a partner unit), and the data
// cycle that answers every IN request with one OUT request carrying exactly
// its frames (implicit feedback).
//
// Completions run at DISPATCH_LEVEL holding their stream's lock and, from
// step 2 of InCompletion on, the engine's StreamLock. SubmitInitial runs on
// the worker at PASSIVE_LEVEL.
#include <usbdlib.h>

#include "driver/engine/driver_state_service.h"
#include "driver/engine/stream_engine.h"

namespace {

// The fill rate is expressed in 8000ths of the numerator that PrepareStart computes.
constexpr ULONG kFillDivisor = 8000;
// A status value written into each IN packet before submission; the bus overwrites it.
constexpr ULONG kInPacketStatusUnset = 0xFFFFFFFF;

LONG ReadLong(const LONG* value) { return InterlockedCompareExchange(const_cast<LONG*>(value), 0, 0); }

// The URB inside a slot, seen as an isochronous transfer.
_URB_ISOCH_TRANSFER& TransferOf(CIsoSlot* slot) { return slot->UrbAddress()->UrbIsochronousTransfer; }

// A fresh transfer block for `packets` packets on `pipe`.
_URB_ISOCH_TRANSFER& BuildTransfer(CIsoSlot* slot, CPipeRecord* pipe, ULONG packets, ULONG flags) {
  // The slot is prepared before the URB is zeroed; only the header fields set below are non-zero
  // afterwards.
  slot->PrepareRequest();
  RtlZeroMemory(slot->UrbAddress(), slot->UrbSize);
  _URB_ISOCH_TRANSFER& transfer = TransferOf(slot);
  transfer.Hdr.Length = static_cast<USHORT>(slot->UrbSize);
  transfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  transfer.PipeHandle = pipe->PipeHandle;
  transfer.TransferFlags = flags;
  transfer.TransferBuffer = slot->Buffer();
  // With START_ISO_TRANSFER_ASAP the start frame is left at 0. The completed transfer holds the
  // frame actually used, which the completions read.
  transfer.StartFrame = 0;
  transfer.NumberOfPackets = packets;
  return transfer;
}

// Packet k (1..P) of F frames of S bytes ends at floor(F x k / P) x S.
VOID SplitFrames(_URB_ISOCH_TRANSFER& transfer, ULONG frames, ULONG frameBytes) {
  // For example, with F 10, P 3 and S 8, the packets end at 24, 48 and 80, giving lengths 24, 24
  // and 32.
  const ULONG packets = transfer.NumberOfPackets;
  ULONG begin = 0;
  for (ULONG k = 1; k <= packets; ++k) {
    // The 64-bit product keeps frames × k from overflowing before the division.
    const ULONG end = static_cast<ULONG>(ULONGLONG{frames} * k / packets) * frameBytes;
    transfer.IsoPacket[k - 1].Offset = begin;
    transfer.IsoPacket[k - 1].Length = end - begin;
    begin = end;
  }
  transfer.TransferBufferLength = frames * frameBytes;
}

// Submits unless the pipe has no device to go to; a refused request has
// been through its completion already.
BOOLEAN Submit(TRANSFER_POOL* pool, CPipeRecord* pipe, CIsoSlot* slot) {
  // With no lower device, the slot goes back to the pool and nothing is submitted.
  if (pipe->Owner == nullptr || pipe->Owner->LowerDeviceObject == nullptr) {
    ReleaseSlot(pool, slot);
    return FALSE;
  }
  return SubmitSlot(pipe, slot);
}

// a - b as a signed frame distance: frame numbers wrap at 32 bits.
LONG FrameDistance(ULONG a, ULONG b) { return static_cast<LONG>(a - b); }

// The non-negative remainder of a signed distance.
ULONG PositiveModulo(LONG value, ULONG modulus) {
  // For example, -3 modulo 8 gives (-3 + 8) % 8 = 5. The modulus must fit in a LONG.
  const LONG m = static_cast<LONG>(modulus);
  return static_cast<ULONG>(((value % m) + m) % m);
}

}  // namespace

ULONG CStreamEngine::RequestMilliseconds() { return StateCommand(DsRequestMilliseconds); }

ULONG CStreamEngine::RequestsInFlight() { return StateCommand(DsRequestsInFlight); }

ULONG CStreamEngine::MillisecondsInFlight() { return StateCommand(DsRequestFramesInFlight); }

BOOLEAN CStreamEngine::PrepareStart() {
  const ULONG busRate = StreamConfig->BusRate;
  // For a bus rate of 48000 the numerator is 47952, so FillQuotient is 5 and FillRemainder 7952.
  // FillFrames then averages 47952/8000 ≈ 5.99 frames per filled packet.
  const ULONG numerator = busRate - busRate / 1000;
  NominalFramesPerPacket = busRate / 1000 / kIsoPacketsPerMillisecond;
  FillDivisor = kFillDivisor;
  FillQuotient = numerator / kFillDivisor;
  FillRemainder = numerator % kFillDivisor;
  FillAccumulator = 0;
  // The broken and gap flags are cleared before any request goes out.
  InterlockedExchange(&StreamBroken, 0);
  InterlockedExchange(&InputGapSeen, 0);
  InterlockedExchange(&ResyncNeeded, 0);
  KIRQL irql;
  KeAcquireSpinLock(&StreamLock, &irql);
  // The device records are cleared and the start state reset to 0 under StreamLock, so completions
  // see a fresh start-up.
  StateCommand(DsClearDeviceRecords, ControlIndex);
  StateCommand(DsSetStartState, ControlIndex, 0);
  KeReleaseSpinLock(&StreamLock, irql);
  Mixer.OutFrameBytes = CEngineMixer::kRenderFrameBytes;
  Mixer.InFrameBytes = CEngineMixer::kCaptureFrameBytes;
  // T1 and T2 are read anew at every start.
  RequestMs = RequestMilliseconds();
  RequestCount = RequestsInFlight();
  return PreparePools();
}

BOOLEAN CStreamEngine::PreparePools() {
  PDEVICE_OBJECT lower = Device->LowerDeviceObject;
  // The pools are sized from T1 and each direction's channel count. If the OUT pool fails, the IN
  // pool is released too.
  if (!PrepareIsoPool(&InStream.Pool, &InStream, lower, RequestMs, CEngineMixer::kCaptureChannels)) {
    return FALSE;
  }
  if (!PrepareIsoPool(&OutStream.Pool, &OutStream, lower, RequestMs, CEngineMixer::kRenderChannels)) {
    ReleaseIsoPool(&InStream.Pool);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN CStreamEngine::SubmitInitial() {
  // Cleared before submitting, because an IN completion reaching state 2, or MarkBroken, sets it.
  KeClearEvent(&InReadyEvent);
  // T2 IN requests go out first.
  for (ULONG i = 0; i < RequestCount; ++i) {
    if (!SubmitIn()) {
      return FALSE;
    }
  }
  // Waits at PASSIVE_LEVEL, with no timeout, until start-up state 2 or a failure sets the event.
  KeWaitForSingleObject(&InReadyEvent, Executive, KernelMode, FALSE, nullptr);
  // A TRUE here leaves RunMode at 1, so OnTick counts the broken stream.
  if (ReadLong(&StreamBroken) != 0) {
    // The watchdog restarts what broke during the start.
    return TRUE;
  }
  // T1 milliseconds of bus frames, one millisecond at a time with the carry
  // of a rate that is not a whole number of frames per millisecond.
  const ULONG busRate = StreamConfig->BusRate;
  ULONG frames = 0;
  ULONG carry = 0;
  // For example, with a bus rate of 44100 and T1 of 2, each millisecond adds 44 frames and 100 to
  // the carry, so frames ends at 88. Over 10 ms the carry reaches 1000 and adds one frame.
  for (ULONG ms = 0; ms < RequestMs; ++ms) {
    frames += busRate / 1000;
    carry += busRate % 1000;
    if (carry >= 1000) {
      carry -= 1000;
      ++frames;
    }
  }
  // T2 silent OUT requests, each as long as T1 milliseconds of bus frames.
  for (ULONG i = 0; i < RequestCount; ++i) {
    if (!SubmitSilentOut(frames)) {
      return FALSE;
    }
  }
  return TRUE;
}

BOOLEAN CStreamEngine::SubmitIn() { return SubmitInPackets(0); }

BOOLEAN CStreamEngine::SubmitInAlign(ULONG packets) { return SubmitInPackets(packets); }

BOOLEAN CStreamEngine::SubmitInPackets(ULONG packets) {
  auto* slot = static_cast<CIsoSlot*>(AcquireSlot(&InStream.Pool));
  if (slot == nullptr) {
    return FALSE;
  }
  // A packet count of 0, or one not below the slot's packet count, means a full slot.
  const ULONG count = packets != 0 && packets < slot->PacketCount ? packets : slot->PacketCount;
  ULONG capacity = InStream.PacketCapacity;
  // The capacity shrinks so all packets fit the buffer. For example, 8 packets of 200 bytes in a
  // 1000-byte buffer become 125 bytes each.
  if (count * capacity > slot->BufferSize) {
    capacity = slot->BufferSize / count;
  }
  _URB_ISOCH_TRANSFER& transfer = BuildTransfer(slot, InStream.Pipe, count,
                                                USBD_START_ISO_TRANSFER_ASAP | USBD_TRANSFER_DIRECTION_IN);
  for (ULONG k = 0; k < count; ++k) {
    transfer.IsoPacket[k].Offset = k * capacity;
    // The length starts at 0 and the status at the marker; the bus reports what each packet really
    // carried.
    transfer.IsoPacket[k].Length = 0;
    transfer.IsoPacket[k].Status = kInPacketStatusUnset;
  }
  transfer.TransferBufferLength = count * capacity;
  // The buffer is zeroed so unfilled bytes read as silence.
  RtlZeroMemory(slot->Buffer(), transfer.TransferBufferLength);
  return Submit(&InStream.Pool, InStream.Pipe, slot);
}

BOOLEAN CStreamEngine::SubmitOut(ULONG frames, ULONG* renderFrames) {
  return SubmitOutPackets(frames, 0, FALSE, renderFrames, nullptr);
}

BOOLEAN CStreamEngine::SubmitSilentOut(ULONG frames) {
  return SubmitOutPackets(frames, 0, TRUE, nullptr, nullptr);
}

BOOLEAN CStreamEngine::SubmitOutPackets(ULONG frames, ULONG packets, BOOLEAN silent,
                                        ULONG* renderFrames, ULONG* sentFrames) {
  // The outputs are zeroed first, so every early return reports 0.
  if (renderFrames != nullptr) *renderFrames = 0;
  if (sentFrames != nullptr) *sentFrames = 0;
  // Zero frames sends nothing and counts as success.
  if (frames == 0) {
    return TRUE;
  }
  auto* slot = static_cast<CIsoSlot*>(AcquireSlot(&OutStream.Pool));
  if (slot == nullptr) {
    return FALSE;
  }
  const ULONG count = packets != 0 && packets < slot->PacketCount ? packets : slot->PacketCount;
  const ULONG frameBytes = CEngineMixer::kRenderFrameBytes;
  // Frames beyond the slot buffer are dropped; CountDataCycle then counts a mismatched request.
  if (frames * frameBytes > slot->BufferSize) {
    frames = slot->BufferSize / frameBytes;
  }
  _URB_ISOCH_TRANSFER& transfer = BuildTransfer(slot, OutStream.Pipe, count, USBD_START_ISO_TRANSFER_ASAP);
  auto* destination = static_cast<FLOAT*>(slot->Buffer());
  if (silent) {
    RtlZeroMemory(destination, frames * frameBytes);
  } else {
    // The mixer renders straight into the transfer buffer and reports the engine frames it took.
    const ULONG taken = Mixer.RenderCycle(frames, destination);
    if (renderFrames != nullptr) *renderFrames = taken;
  }
  SplitFrames(transfer, frames, frameBytes);
  // Read before submitting: the request may complete inside the call.
  const ULONG carried = transfer.TransferBufferLength / frameBytes;
  const BOOLEAN submitted = Submit(&OutStream.Pool, OutStream.Pipe, slot);
  // sentFrames is reported only for a request that was actually submitted.
  if (submitted && sentFrames != nullptr) *sentFrames = carried;
  return submitted;
}

ULONG CStreamEngine::FillFrames() {
  // Worked from PrepareStart's example: 5 frames, plus one whenever the accumulator passes 8000. A
  // remainder of 7952 makes most calls yield 6.
  ULONG frames = FillQuotient;
  FillAccumulator += FillRemainder;
  if (FillAccumulator >= FillDivisor) {
    FillAccumulator -= FillDivisor;
    ++frames;
  }
  return frames;
}

// The cut-off uses integer halving. For example, a nominal 6 frames makes anything under 3 frames
// short.
BOOLEAN CStreamEngine::IsShortPacket(ULONG frames) const { return frames < NominalFramesPerPacket / 2; }

ULONG CStreamEngine::CountInFrames(CIsoSlot* slot) {
  _URB_ISOCH_TRANSFER& transfer = TransferOf(slot);
  ULONG total = 0;
  for (ULONG k = 0; k < transfer.NumberOfPackets; ++k) {
    const ULONG frames = transfer.IsoPacket[k].Length / CEngineMixer::kCaptureFrameBytes;
    // Uses the same fill substitution as RunDataCycle and advances the same accumulator, so every
    // call here consumes fill steps.
    total += IsShortPacket(frames) ? FillFrames() : frames;
  }
  return total;
}

VOID CStreamEngine::SetStartState(LONG state) { StateCommand(DsSetStartState, ControlIndex, state); }

VOID CStreamEngine::MarkBroken() {
  // BrokenEvents counts only the change from 0 to 1, not repeated failures.
  if (InterlockedExchange(&StreamBroken, 1) == 0) {
    InterlockedIncrement(&BrokenEvents);
  }
  // Also ends SubmitInitial's wait, so a failure during start-up cannot leave the worker blocked.
  KeSetEvent(&InReadyEvent, IO_NO_INCREMENT, FALSE);
}

VOID CStreamEngine::InCompletion(CIsoSlot* slot, BOOLEAN failed) {
  if (failed) {
    MarkBroken();
  }
  // Once broken, completions stop resubmitting and the streams drain; the watchdog restarts them.
  if (ReadLong(&StreamBroken) != 0) {
    return;
  }
  // Every healthy IN completion resets the watchdog count.
  ClearWatchdog();
  KIRQL irql;
  KeAcquireSpinLock(&StreamLock, &irql);
  // Recorded for a partner unit, whose state 0 reads it through DsGetInLastFrame.
  StateCommand(DsSetInLastFrame, ControlIndex, TransferOf(slot).StartFrame);
  if (StepStartup(slot)) {
    RunDataCycle(slot);
  }
  KeReleaseSpinLock(&StreamLock, irql);
}

BOOLEAN CStreamEngine::StepStartup(CIsoSlot* slot) {
  const ULONG startFrame = TransferOf(slot).StartFrame;
  // States that break move on and are handled in the same completion; each return FALSE ends this
  // completion with a request already resubmitted.
  for (;;) {
    switch (static_cast<LONG>(StateCommand(DsGetStartState, ControlIndex))) {
      case 0: {
        StateCommand(DsSetInActive, ControlIndex);
        // A negative index means there is no partner.
        const LONG partner = static_cast<LONG>(StateCommand(DsFindPartner, ControlIndex));
        if (partner < 0) {
          SetStartState(2);
          break;
        }
        // While the partner has not reached state 3, this unit only keeps its IN stream running
        // and waits.
        if (static_cast<LONG>(StateCommand(DsGetStartState, partner)) < 3) {
          SubmitIn();
          return FALSE;
        }
        // The partner's requests start every T1 frames from its last one.
        const ULONG offset = PositiveModulo(
            FrameDistance(startFrame, StateCommand(DsGetInLastFrame, partner)), RequestMs);
        if (offset == 0) {
          SetStartState(2);
          break;
        }
        const ULONG packets = kIsoPacketsPerMillisecond * (RequestMs - offset);
        if (SubmitInAlign(packets)) {
          AlignPackets = packets;
          SetStartState(1);
        }
        return FALSE;
      }
      case 1:
        // State 1 waits for the shortened request to complete, recognised by its packet count.
        if (SubmitIn() && TransferOf(slot).NumberOfPackets == AlignPackets) {
          SetStartState(2);
          break;
        }
        return FALSE;
      case 2:
        if (SubmitIn()) {
          // Releases SubmitInitial, which then sends the silent OUT requests.
          KeSetEvent(&InReadyEvent, IO_NO_INCREMENT, FALSE);
          SetStartState(3);
        }
        return FALSE;
      case 3:
        // This request's start frame becomes the IN base frame.
        StateCommand(DsSetInBaseFrame, ControlIndex, startFrame);
        SetStartState(4);
        break;
      case 4:
        if (!StepAlignOut(slot)) {
          return FALSE;
        }
        break;
      case 5:
        // State 6 falls to the default, so this completion runs the data cycle.
        SetStartState(6);
        break;
      default:
        return TRUE;
    }
  }
}

// State 4: the OUT stream started; move its request boundaries onto the
// IN stream's. TRUE when the completion goes on with state 5.
BOOLEAN CStreamEngine::StepAlignOut(CIsoSlot* slot) {
  if (StateCommand(DsGetOutActive, ControlIndex) == 0) {
    // Until the first OUT request completes, every IN request is answered
    // by silence of its own length.
    if (SubmitSilentOut(CountInFrames(slot))) {
      // The next IN request goes out only when the silent answer did.
      SubmitIn();
    }
    return FALSE;
  }
  const ULONG outBase = StateCommand(DsGetOutBaseFrame, ControlIndex);
  // Distance from the IN base to the OUT base, in frames.
  LONG distance = FrameDistance(outBase, StateCommand(DsGetInBaseFrame, ControlIndex));
  const LONG t1 = static_cast<LONG>(RequestMs);
  if (distance < 0) {
    // OUT ahead of IN: only the phase matters.
    distance = static_cast<LONG>(PositiveModulo(distance, RequestMs));
  }
  if (distance == 0) {
    SetStartState(5);
    return TRUE;
  }
  // The IN stream is resubmitted before any step below changes the OUT stream.
  if (!SubmitIn()) {
    return FALSE;
  }
  // The OUT base record moves back by T1 per completion. For example, with T1 4, a distance of 10
  // becomes 6 and then 2.
  if (distance > t1) {
    StateCommand(DsSetOutBaseFrame, ControlIndex, outBase - RequestMs);
  } else {
    SetStartState(5);
    if (distance < t1) {
      // One shorter request shifts the OUT boundaries by T1 - d frames.
      const ULONG normal = kIsoPacketsPerMillisecond * RequestMs;
      const ULONG packets = kIsoPacketsPerMillisecond * static_cast<ULONG>(t1 - distance);
      // For example, 48 IN frames with a distance of 3 and T1 4: the short request has a quarter
      // of the normal packets and carries 12 frames.
      const ULONG frames = static_cast<ULONG>(ULONGLONG{CountInFrames(slot)} * packets / normal);
      SubmitOutPackets(frames, packets, TRUE, nullptr, nullptr);
    }
  }
  return FALSE;
}

VOID CStreamEngine::RunDataCycle(CIsoSlot* slot) {
  _URB_ISOCH_TRANSFER& transfer = TransferOf(slot);
  const auto* buffer = static_cast<const UCHAR*>(slot->Buffer());
  // The mixer's cycle starts at this request's start frame.
  Mixer.BeginCycle(transfer.StartFrame);

  // A gap followed by data means the unit lost frames: the streams restart.
  for (ULONG k = 0; k < transfer.NumberOfPackets; ++k) {
    if (IsShortPacket(transfer.IsoPacket[k].Length / CEngineMixer::kCaptureFrameBytes)) {
      // InputGapSeen persists between requests, so a gap at the end of one request followed by
      // data in the next also counts.
      InputGapSeen = 1;
    } else if (InputGapSeen) {
      ResyncNeeded = 1;
      InputGapSeen = 0;
    }
  }
  if (ResyncNeeded) {
    // The cycle still completes, but the check at the end skips resubmitting.
    MarkBroken();
    ResyncNeeded = 0;
  }

  ULONG busFrames = 0;
  ULONG captureFrames = 0;
  for (ULONG k = 0; k < transfer.NumberOfPackets; ++k) {
    ULONG frames = transfer.IsoPacket[k].Length / CEngineMixer::kCaptureFrameBytes;
    const FLOAT* source;
    if (IsShortPacket(frames)) {
      // A short packet becomes FillFrames frames of silence, and the accumulator moves on.
      frames = FillFrames();
      source = reinterpret_cast<const FLOAT*>(Silence);
      ++Statistics.FilledPackets;
    } else {
      source = reinterpret_cast<const FLOAT*>(buffer + transfer.IsoPacket[k].Offset);
    }
    captureFrames += Mixer.CaptureCycle(source, frames);
    // busFrames includes the filled frames, so the OUT request answers the IN request frame for
    // frame.
    busFrames += frames;
  }

  ULONG renderFrames = 0;
  ULONG sentFrames = 0;
  // The mixer advances only when the OUT request was submitted.
  if (SubmitOutPackets(busFrames, 0, FALSE, &renderFrames, &sentFrames)) {
    Mixer.Advance(renderFrames, captureFrames);
  }
  // The cycle is counted even when no OUT request went out; sentFrames is then 0.
  CountDataCycle(busFrames, sentFrames, captureFrames, renderFrames);
  if (ReadLong(&StreamBroken) == 0) {
    SubmitIn();
  }
}

VOID CStreamEngine::CountDataCycle(ULONG busFrames, ULONG sentFrames, ULONG captureFrames,
                                   ULONG renderFrames) {
  ENGINE_STREAM_STATISTICS& s = Statistics;
  ++s.InRequests;
  s.BusFramesIn += busFrames;
  s.BusFramesOut += sentFrames;
  s.CaptureEngineFrames += captureFrames;
  s.RenderEngineFrames += renderFrames;
  // A minimum of 0 means no cycle has been counted yet.
  if (s.MinRequestFrames == 0 || busFrames < s.MinRequestFrames) s.MinRequestFrames = busFrames;
  if (busFrames > s.MaxRequestFrames) s.MaxRequestFrames = busFrames;
  // A mismatch is counted only when a request went out with a different frame count, for example
  // after clipping to the buffer.
  if (sentFrames != 0 && sentFrames != busFrames) ++s.MismatchedRequests;
}

VOID CStreamEngine::OutCompletion(CIsoSlot* slot, BOOLEAN failed) {
  if (failed) {
    MarkBroken();
  }
  if (ReadLong(&StreamBroken) != 0) {
    return;
  }
  const ULONG startFrame = TransferOf(slot).StartFrame;
  KIRQL irql;
  KeAcquireSpinLock(&StreamLock, &irql);
  // The first OUT completion after a start sets the OUT active flag and the base frame that
  // StepAlignOut compares.
  if (StateCommand(DsGetOutActive, ControlIndex) == 0) {
    StateCommand(DsSetOutActive, ControlIndex);
    StateCommand(DsSetOutBaseFrame, ControlIndex, startFrame);
  }
  // The last OUT frame is updated on every completion.
  StateCommand(DsSetOutLastFrame, ControlIndex, startFrame);
  ++Statistics.OutRequests;
  KeReleaseSpinLock(&StreamLock, irql);
}
