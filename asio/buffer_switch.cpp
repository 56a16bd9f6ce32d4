// The worker thread's handlers: the buffer switch with its catch-up rule,
// the status handler and device-gone handling. A switch copies B bytes per
// channel between the shared rings and the host's buffer halves (at most
// two copies at the ring's end), sends no request and allocates nothing.

#include <windows.h>
// after <windows.h>, as on Windows
#include <mmsystem.h>

#include <cstring>

#include "asio/asio_ours.h"

namespace {

constexpr ULONGLONG kNanosecondsPerMs = 1'000'000;

// A realignment the kernel driver began: this record moves no data.
bool Realigning(const AsioSharedBlock* block) { return block->stopFlag != 0 || block->acknowledge != 0; }

// Copies `bytes` between a ring position and a flat buffer, continuing at
// the ring's start when its end is reached.
void CopyWrapped(BYTE* ringStart, BYTE* ringEnd, ULONG offset, BYTE* flat, ULONG bytes, bool fromRing) {
  BYTE* at = ringStart + offset;
  const auto first = static_cast<ULONG>(ringEnd - at) < bytes ? static_cast<ULONG>(ringEnd - at) : bytes;
  if (fromRing) {
    std::memcpy(flat, at, first);
    std::memcpy(flat + first, ringStart, bytes - first);
  } else {
    std::memcpy(at, flat, first);
    std::memcpy(ringStart, flat + first, bytes - first);
  }
}

// Advances a client offset by one buffer, counting its wraps.
void AdvanceOffset(ULONG& offset, ULONG& wraps, ULONG bytes, ULONG ringSize) {
  offset += bytes;
  if (offset >= ringSize) {
    offset -= ringSize;
    ++wraps;
  }
}

}  // namespace

ULONG AsioOurs::MasterClientSlot() const {
  const CAsioDeviceSet& set = thread_.devices;
  return set.HasDevice() && set.MasterActive() && set.master->shared != nullptr ? set.master->shared->clientSlot : 0;
}

bool AsioOurs::AdvanceClientSlots() {
  bool advanced = false;
  for (CDevOne& record : devices().records) {
    if (!record.IsOpen() || !record.active || record.shared == nullptr) continue;
    record.shared->clientSlot = (record.shared->clientSlot + 1) % kAsioRingSlots;
    advanced = true;
  }
  return advanced;
}

void AsioOurs::CopyInputs(CDevOne& record) {
  CAsioDeviceSet& set = devices();
  AsioSharedBlock* block = record.shared;
  const ULONG bytes = set.bytesPerBuffer;
  for (ULONG c = 0; c < set.inputsPerDevice; ++c) {
    BYTE* ringStart = record.RingArea() + SIZE_T{c} * kAsioRingSlots * bytes;
    BYTE* ringEnd = ringStart + block->inputRingSize;
    std::memcpy(block->clientReserved1, &ringStart, sizeof(ringStart));
    std::memcpy(block->clientReserved1 + 2, &ringEnd, sizeof(ringEnd));
    if (block->inputReadOffset < block->inputRingSize && bytes <= block->inputRingSize) {
      BYTE* half = record.BufferStart() + SIZE_T{2 * c + static_cast<ULONG>(bufferIndex_)} * bytes;
      CopyWrapped(ringStart, ringEnd, block->inputReadOffset, half, bytes, true);
    }
  }
  AdvanceOffset(block->inputReadOffset, block->inputReadWraps, bytes, block->inputRingSize);
}

void AsioOurs::CopyOutputs(CDevOne& record) {
  CAsioDeviceSet& set = devices();
  AsioSharedBlock* block = record.shared;
  const ULONG bytes = set.bytesPerBuffer;
  for (ULONG k = 0; k < set.outputsPerDevice; ++k) {
    BYTE* ringStart = record.RingArea() + SIZE_T{set.inputsPerDevice + k} * kAsioRingSlots * bytes;
    BYTE* ringEnd = ringStart + block->outputRingSize;
    std::memcpy(block->clientReserved2 + 1, &ringStart, sizeof(ringStart));
    std::memcpy(block->clientReserved2 + 3, &ringEnd, sizeof(ringEnd));
    if (block->outputWriteOffset < block->outputRingSize && bytes <= block->outputRingSize) {
      BYTE* half =
          record.BufferStart() + SIZE_T{2 * (set.inputsPerDevice + k) + static_cast<ULONG>(bufferIndex_)} * bytes;
      CopyWrapped(ringStart, ringEnd, block->outputWriteOffset, half, bytes, false);
    }
  }
  AdvanceOffset(block->outputWriteOffset, block->outputWriteWraps, bytes, block->outputRingSize);
}

void AsioOurs::BufferSwitch(bool withCallback) {
  CLockScope callback(callbackLock_);
  if (!running_ || callbacks_ == nullptr) return;
  CAsioDeviceSet& set = devices();
  sampleCounter_ += static_cast<ULONGLONG>(bufferSize_);
  const ULONGLONG published = ULONGLONG{publishedTimeMs_} * kNanosecondsPerMs;
  {
    CLockScope position(positionLock_);
    samplePosition_ = sampleCounter_;
    // Between published slots the stamp moves on by one buffer's time, but
    // never past the kernel's own.
    if (MasterClientSlot() < publishedSlot_ && set.sampleRate != 0) {
      const ULONGLONG next = timeStamp_ + ULONGLONG(bufferSize_) * 1'000'000'000ULL / set.sampleRate;
      timeStamp_ = next < published ? next : published;
    } else {
      timeStamp_ = published;
    }
  }
  for (CDevOne& record : set.records)
    if (record.IsOpen() && record.active && record.HoldsMemory() && !Realigning(record.shared)) CopyInputs(record);
  if (withCallback && callbacks_->bufferSwitch != nullptr) callbacks_->bufferSwitch(bufferIndex_, ASIOTrue);
  for (CDevOne& record : set.records)
    if (record.IsOpen() && record.active && record.HoldsMemory() && !Realigning(record.shared)) CopyOutputs(record);
  bufferIndex_ = 1 - bufferIndex_;
}

void AsioOurs::OnSwitchEvent() {
  CAsioDeviceSet& set = devices();
  for (;;) {
    ULONG closed = 0, stopped = 0, open = 0;
    for (CDevOne& record : set.records) {
      if (!record.IsOpen()) {
        ++closed;
        continue;
      }
      ++open;
      // A record without a block has nothing the kernel could have filled.
      if (record.shared == nullptr || record.shared->kernelSlot == record.shared->clientSlot) return;
      if (record.shared->stopFlag != 0) {
        // The kernel began a realignment: silence, acknowledge, stand still.
        std::memset(record.BufferStart(), 0,
                    GlobalSize(record.bufferMemory) - static_cast<SIZE_T>(record.BufferStart() - record.bufferAddress));
        record.shared->acknowledge = 1;
        record.active = 0;
        ++stopped;
        continue;
      }
      record.active = 1;
    }
    if (closed == CAsioDeviceSet::kRecords || (open > 0 && stopped == open)) return;
    if (!set.MasterOpen()) return;
    ULONG slotTime = 0, slot = 0;
    if (!set.SamplePosition(timeGetTime(), &slotTime, &slot)) return;
    publishedTimeMs_ = slotTime;
    publishedSlot_ = slot;
    if (!AdvanceClientSlots()) return;
    for (;;) {
      const ULONG current = MasterClientSlot();
      if (current == publishedSlot_ || (current + 1) % kAsioRingSlots == publishedSlot_) {
        BufferSwitch(true);
        break;  // and look at the rings again
      }
      // Behind the kernel by more than a slot: catch up without the host.
      BufferSwitch(false);
      if (!AdvanceClientSlots()) return;
    }
  }
}

void AsioOurs::OnStatusEvent() {
  if (!devices().MasterOpen()) return;
  ULONG flags = 0;
  if (!devices().FetchEventFlags(&flags) || (flags & 1) == 0) return;
  if (DeliverResetRequest()) {
    CLockScope reset(resetLock_);
    resetRequested_ = 1;
  }
}

void AsioOurs::OnDeviceGone(ULONG record) { devices().DeviceGone(record); }
