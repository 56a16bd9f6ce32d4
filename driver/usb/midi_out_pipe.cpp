/*
 * Keeps a ring of 32-bit MIDI packets that the output streams fill and drains it into bulk OUT
 * transfers through the pipe's one-slot pool. Streams queue packets under PipeLock and then call
 * OnQueueWritten, which pumps when the pipe is running and idle. Each completion ends in
 * FinishCompletion, which pumps again, so the ring empties one transfer at a time. A failed or
 * empty completion outside a stop sets Halted, and Recover resets the pipe and throws away what
 * was queued.
 */
#include "driver/usb/midi_pipes.h"

#include "driver/usb/usb_device.h"

VOID CMidiOutPipe::Setup(CUsbDevice* owner, CPipeRecord* record, PVOID midiSubdevice) {
  SetupBase(owner, record);
  QueueStart = Queue;
  QueueEnd = Queue + kMidiQueuePackets;
  QueueRead = QueueStart;
  QueueWrite = QueueStart;
  OpenStreams = 0;
  MidiSubdevice = midiSubdevice;
  CableNumber = 0;
  PipeState = MidiPipeStopped;
}

ULONG CMidiOutPipe::QueuedPackets() const {
  const LONG_PTR used = QueueWrite - QueueRead;
  // A negative difference means the write pointer has wrapped: with read at index 10230 and write
  // at index 5, used = -10225 + 10240 = 15 packets.
  return static_cast<ULONG>(used >= 0 ? used : used + (QueueEnd - QueueStart));
}

ULONG CMidiOutPipe::QueueFreePlaces() const {
  // One place stays empty so that a full ring differs from an empty one.
  return static_cast<ULONG>(QueueEnd - QueueStart) - 1 - QueuedPackets();
}

BOOLEAN CMidiOutPipe::QueuePacket(ULONG packet) {
  if (QueueFreePlaces() == 0) {
    return FALSE;
  }
  *QueueWrite = packet;
  // Wraps to the start so the ring reuses its 10240 places.
  if (++QueueWrite == QueueEnd) {
    QueueWrite = QueueStart;
  }
  return TRUE;
}

VOID CMidiOutPipe::DropQueue() {
  QueueRead = QueueStart;
  QueueWrite = QueueStart;
}

VOID CMidiOutPipe::Pump() {
  // With 512 bytes per transfer this is 128 packets; a 64-byte maximum packet size gives 16.
  const ULONG packetsPerTransfer = TransferBytes() / sizeof(ULONG);
  // A pipe that cannot carry one packet would only send empty transfers;
  // one without its pool (a start that failed) has nothing to send with.
  if (packetsPerTransfer == 0 || !HasPool()) {
    return;
  }
  // The pool allows one slot in use, so after a submission the next pass normally stops at the
  // batching check or at AcquireSlot.
  while (!Halted && !Stopping) {
    if (QueueEmpty()) {
      return;
    }
    // While a transfer is out, wait for a full one's worth.
    if (InFlight() && QueuedPackets() < packetsPerTransfer) {
      return;
    }
    CTransferSlot* slot = AcquireSlot(&Pool);
    if (slot == nullptr) {
      return;
    }
    auto* target = static_cast<ULONG*>(slot->Buffer());
    ULONG moved = 0;
    // Fewer than a full transfer is sent only when nothing is in flight.
    while (moved < packetsPerTransfer && !QueueEmpty()) {
      target[moved++] = *QueueRead;
      if (++QueueRead == QueueEnd) {
        QueueRead = QueueStart;
      }
    }
    PrepareTransfer(slot, USBD_TRANSFER_DIRECTION_OUT, moved * sizeof(ULONG));
    // SubmitUnlocked drops PipeLock for the call, so the queue may grow before the loop looks
    // again.
    if (!SubmitUnlocked(slot)) {
      return;
    }
  }
}

NTSTATUS CMidiOutPipe::OnTransferComplete(CTransferSlot* slot) {
  LockPipe();
  const BOOLEAN failed =
      TransferFailed(slot) || slot->UrbAddress()->UrbBulkOrInterruptTransfer.TransferBufferLength == 0;
  // Transfers cancelled by a stop fail as expected and must not halt the pipe.
  if (failed && !Stopping) {
    Halted = 1;
  }
  FinishCompletion(slot);
  UnlockPipe();
  // The request stays with the slot so it can be reused.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID CMidiOutPipe::SetPipeState(MIDI_PIPE_STATE state) {
  LockPipe();
  PipeState = state;
  UnlockPipe();
}

VOID CMidiOutPipe::RequestRestart() {
  LockPipe();
  // Both stopped and already-requested pipes end up as RestartRequested.
  if (PipeState != MidiPipeRunning) {
    PipeState = MidiPipeRestartRequested;
  }
  UnlockPipe();
}

VOID CMidiOutPipe::OnQueueWritten() {
  LockPipe();
  // Nobody sends while stopped, so the packets are dropped instead of filling the ring.
  if (PipeState == MidiPipeStopped) {
    DropQueue();
  } else if (!QueueEmpty() && PipeState == MidiPipeRunning && !InFlight()) {
    Pump();
  }
  UnlockPipe();
}

VOID CMidiOutPipe::Recover() {
  StopPipe();
  // When the reset is skipped, Halted stays set and the queue is kept.
  if (ResetConnectedPipe()) {
    LockPipe();
    DropQueue();
    Halted = 0;
    HaltTicks = 0;
    UnlockPipe();
  }
}
