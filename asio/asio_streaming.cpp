// The driver object's buffers and stream: createBuffers, start, stop,
// disposeBuffers, setSampleRate and the reset protocol.

#include <windows.h>
// after <windows.h>, as on Windows
#include <mmsystem.h>

#include <cstring>

#include "asio/asio_ours.h"
#include "asio/asio_trace.h"
#include "asio/latency_computation.h"

// A reset is pending after an unsupported buffer size or a rate change while prepared.
// resetRequested_ is a separate flag recording that the host was already asked.
bool AsioOurs::ResetPending() {
  CLockScope reset(resetLock_);
  return sizeUnsupported_ != 0 || rateChangedWhilePrepared_ != 0;
}

// sizeUnsupported_ and resetRequested_ are left as they are; createBuffers clears sizeUnsupported_
// itself.
void AsioOurs::ClearPrepared() {
  CLockScope reset(resetLock_);
  prepared_ = 0;
  rateChangedWhilePrepared_ = 0;
}

bool AsioOurs::DeliverResetRequest() {
  // apiLock_ is taken before callbackLock_, which keeps the header's order. Without buffers there
  // are no callbacks to ask through.
  CLockScope api(apiLock_);
  if (bufferSize_ == 0) return false;
  CLockScope callback(callbackLock_);
  if (callbacks_ == nullptr || callbacks_->asioMessage == nullptr) return false;
  // A host that does not support the selector never receives it.
  if (callbacks_->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr) == 0) return false;
  // Returning true lets callers set resetRequested_. Nothing shown here clears that flag before
  // destruction, so start and createBuffers then refuse with ASE_InvalidMode.
  callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
  return true;
}

void AsioOurs::StopProcedure() {
  {
    CLockScope callback(callbackLock_);
    // Clearing running_ under callbackLock_ lets a switch in progress finish; later switches
    // return at once, before the kernel stream closes.
    running_ = 0;
  }
  devices().CloseStream();
}

void AsioOurs::DisposeProcedure() {
  // stop runs first so the worker stops switching. callbacks_ is cleared under callbackLock_
  // before the buffers are freed, and bufferSize_ 0 marks the object unprepared.
  stop();
  CLockScope callback(callbackLock_);
  callbacks_ = nullptr;
  devices().FreeBuffers();
  bufferSize_ = 0;
}

ASIOError AsioOurs::stop() {
  // Without createBuffers, stop is ASE_InvalidMode. With buffers it closes the stream even when
  // not running.
  ASIOError result = !HasDevice() ? ASE_NotPresent : bufferSize_ == 0 ? ASE_InvalidMode : ASE_OK;
  if (result == ASE_OK) StopProcedure();
  AsioTrace("AsioOurs::stop()... %s\n", AsioResultText(result));
  return Finish(result);
}

ASIOError AsioOurs::start() {
  CLockScope api(apiLock_);
  ASIOError result = ASE_OK;
  bool requested;
  {
    CLockScope reset(resetLock_);
    // Read under resetLock_, which is released before any other lock is taken, as the header's
    // order requires.
    requested = resetRequested_ != 0;
  }
  if (!HasDevice()) {
    result = ASE_NotPresent;
  } else if (bufferSize_ == 0) {
    result = ASE_InvalidMode;
  } else if (requested || ResetPending()) {
    if (DeliverResetRequest()) {
      CLockScope reset(resetLock_);
      resetRequested_ = 1;
    }
    result = ASE_InvalidMode;
  } else {
    // A second start restarts from zero instead of continuing.
    if (running_) stop();
    CAsioDeviceSet& set = devices();
    bufferIndex_ = 0;
    sampleCounter_ = 0;
    {
      CLockScope position(positionLock_);
      samplePosition_ = 0;
      publishedTimeMs_ = timeGetTime();
      // The stamp is the current millisecond time in nanoseconds: 1234 ms gives 1234000000.
      timeStamp_ = ULONGLONG{publishedTimeMs_} * 1'000'000;
    }
    publishedSlot_ = 0;
    for (CDevOne& record : set.records) {
      if (!record.IsOpen() || !record.HoldsMemory()) continue;
      // Clears the allocation from the buffer start to its end, so the host's halves begin silent.
      std::memset(record.BufferStart(), 0,
                  GlobalSize(record.bufferMemory) - static_cast<SIZE_T>(record.BufferStart() - record.bufferAddress));
      // The shared memory after the block holds the channel rings, so every ring starts silent.
      std::memset(record.RingArea(), 0, GlobalSize(record.sharedMemory) - sizeof(AsioSharedBlock));
      record.active = 1;
    }
    AsioLatencyParts parts = {};
    ComputeAsioLatency(static_cast<ULONG>(bufferSize_), set.sampleRate, BufferLevel(), &parts);
    {
      CLockScope callback(callbackLock_);
      // Must be set before the priming switch below, because BufferSwitch returns at once while
      // running_ is 0.
      running_ = 1;
    }
    for (CDevOne& record : set.records) {
      if (!record.IsOpen() || record.shared == nullptr) continue;
      AsioSharedBlock* block = record.shared;
      block->outputReadOffset = block->outputReadWraps = block->outputWriteOffset = block->outputWriteWraps = 0;
      // Writes start parts.offset samples ahead, in bytes: an offset of 128 with 4-byte samples
      // presets 512. A preset that does not fit in the ring falls back to 0.
      const ULONG preset = parts.offset * set.bytesPerSample;
      block->outputWriteOffset = preset < block->outputRingSize ? preset : 0;
    }
    // The host fills the first output half before the kernel stream runs.
    BufferSwitch(true);
    // Input positions are reset after the priming switch, because that switch advanced them by one
    // buffer.
    for (CDevOne& record : set.records) {
      if (!record.IsOpen() || record.shared == nullptr) continue;
      AsioSharedBlock* block = record.shared;
      block->inputReadOffset = block->inputReadWraps = block->inputWriteOffset = block->inputWriteWraps = 0;
    }
    // The stream opens last, so the kernel's switch events arrive only once rings and positions
    // are set. On failure the host sees ASE_NotPresent.
    if (!set.OpenStream(thread_.event(CAsioTh::kSwitchEvent))) {
      set.CloseStream();
      stop();
      result = ASE_NotPresent;
    }
  }
  AsioTrace("AsioOurs::start() %s\n", AsioResultText(result));
  return Finish(result);
}

ASIOError AsioOurs::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                  ASIOCallbacks* callbacks) {
  CLockScope api(apiLock_);
  ASIOError result = ASE_OK;
  bool requested;
  {
    CLockScope reset(resetLock_);
    requested = resetRequested_ != 0;
  }
  CAsioDeviceSet& set = devices();
  ASIO_BUFFER_SIZE_RECORD sizes = {};
  if (!HasDevice()) {
    result = ASE_NotPresent;
  } else if (bufferSize_ != 0 || requested) {
    result = ASE_InvalidMode;
  } else {
    {
      CLockScope reset(resetLock_);
      sizeUnsupported_ = 0;
      // Marked prepared before the size check, so any later rate change counts as a change under
      // prepared buffers.
      prepared_ = 1;
    }
    if (!set.GetBufferSize(&sizes)) {
      result = ASE_NotPresent;
    } else if (sizes.Granularity != 0 && bufferSize < 0) {
      result = ASE_InvalidParameter;
    } else {
      // With granularity 0 only the minimum is accepted. Otherwise the size must lie in range and
      // be a multiple: with min 64, max 2048 and granularity 32, a size of 96 passes and 100 is
      // flagged.
      const bool unsupported = sizes.Granularity == 0 ? bufferSize != static_cast<LONG>(sizes.Minimum)
                                                      : bufferSize > static_cast<LONG>(sizes.Maximum) ||
                                                            bufferSize < static_cast<LONG>(sizes.Minimum) ||
                                                            bufferSize % static_cast<LONG>(sizes.Granularity) != 0;
      if (unsupported) {
        // Still used, but start will ask the host for a reset.
        CLockScope reset(resetLock_);
        sizeUnsupported_ = 1;
        prepared_ = 1;
      }
    }
  }
  if (result == ASE_OK) {
    // Infos name channels of the two 512-entry flag tables; a host's
    // negative count, missing table or bad channel number is refused here.
    ULONG inputs = 0, outputs = 0;
    // A positive size is required; with zero channels the info table is never read.
    if (numChannels < 0 || (numChannels > 0 && bufferInfos == nullptr) || bufferSize <= 0)
      result = ASE_InvalidParameter;
    for (LONG i = 0; result == ASE_OK && i < numChannels; ++i) {
      const ASIOBufferInfo& info = bufferInfos[i];
      if (info.channelNum < 0 || info.channelNum >= static_cast<LONG>(CAsioDeviceSet::kChannelFlags))
        result = ASE_InvalidParameter;
      (info.isInput ? inputs : outputs) += 1;
    }
    // The limit covers all open units: 2 units with inputsPerDevice 10 allow up to 20 input infos.
    if (result == ASE_OK &&
        (inputs > set.inputsPerDevice * set.openCount || outputs > set.outputsPerDevice * set.openCount))
      result = ASE_InvalidParameter;
  }
  // Memory is allocated only after every check passes, so a refused call allocates nothing.
  if (result == ASE_OK && !set.CreateBuffers(static_cast<ULONG>(bufferSize))) result = ASE_NoMemory;
  if (result == ASE_OK) {
    for (LONG i = 0; i < numChannels; ++i) {
      ASIOBufferInfo& info = bufferInfos[i];
      (info.isInput ? set.inputActive : set.outputActive)[info.channelNum] = 1;
      // Fills the host's two buffer pointers for this channel from the allocation just made.
      set.BufferPointers(info.isInput != 0, info.channelNum, info.buffers);
    }
    // A nonzero bufferSize_ enables start, stop and disposeBuffers, and it makes another
    // createBuffers fail.
    bufferSize_ = bufferSize;
    set.GetSettings(&settings_);
    CLockScope callback(callbackLock_);
    // Published last, under callbackLock_, so the worker only sees callbacks once the buffers are
    // in place.
    callbacks_ = callbacks;
  } else {
    ClearPrepared();
  }
  AsioTrace("AsioOurs::createBuffers() : ch=%d, size=%d... %s\n", static_cast<int>(numChannels),
            static_cast<int>(bufferSize), AsioResultText(result));
  return Finish(result);
}

ASIOError AsioOurs::disposeBuffers() {
  ASIOError result;
  {
    CLockScope api(apiLock_);
    result = !HasDevice() ? ASE_NotPresent : bufferSize_ == 0 ? ASE_InvalidMode : ASE_OK;
    if (result == ASE_OK) DisposeProcedure();
  }
  // Runs even when dispose was refused, after apiLock_ is released.
  ClearPrepared();
  AsioTrace("AsioOurs::disposeBuffers()... %s\n", AsioResultText(result));
  return Finish(result);
}

ASIOError AsioOurs::setSampleRate(ASIOSampleRate sampleRate) {
  CLockScope api(apiLock_);
  ASIOError result = ASE_NoClock;
  CAsioDeviceSet& set = devices();
  if (!HasDevice()) {
    result = ASE_NotPresent;
  } else if (canSampleRate(sampleRate) == ASE_OK) {
    const auto rate = static_cast<ULONG>(sampleRate + 0.5);
    // Nothing is changed when both the set's rate and the driver's rate already match.
    if (rate == set.sampleRate && rate == set.DriverRate()) {
      result = ASE_OK;
    } else if (set.ChangeRate(rate)) {
      result = ASE_OK;
      CLockScope reset(resetLock_);
      // A change after createBuffers leaves the prepared buffers stale, so a reset becomes
      // pending.
      if (prepared_) rateChangedWhilePrepared_ = 1;
    }
  }
  // Checked even when the rate call failed, so an earlier unsupported size also triggers the
  // request here.
  if (ResetPending() && DeliverResetRequest()) {
    CLockScope reset(resetLock_);
    resetRequested_ = 1;
  }
  AsioTrace("  *** AsioOurs::setSampleRate(%f) %s ***\n", sampleRate, AsioResultText(result));
  return Finish(result);
}
