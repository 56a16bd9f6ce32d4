// The driver object's life and its query methods.

#include "asio/asio_ours.h"

#include <cstdio>
#include <cstring>

#include "asio/asio_identity.h"
#include "asio/asio_trace.h"
#include "asio/latency_computation.h"

namespace {

// Copied into errorText_ by the constructor when no device opens, and getErrorMessage then hands
// it to the host.
constexpr char kNoDeviceText[] = "Can not found a device. Please connect the device.";

// Names are indexed by the channel number within one device. getChannelInfo uses an entry only
// while the channel is below both inputsPerDevice and the table's ten entries.
constexpr const char* kInputNames[] = {"DECK1 DVS IN",  "DECK1 DVS IN(R)",  "DECK2 DVS IN", "DECK2 DVS IN(R)",
                                       "MASTER RECORD", "MASTER RECORD(R)", "VORT IN",      "VORT IN(R)",
                                       "MIC RECORD",    "MIC RECORD(R)"};
// Output names are used the same way, bounded by outputsPerDevice and the table's four entries.
constexpr const char* kOutputNames[] = {"MASTER OUTPUT", "MASTER OUTPUT(R)", "CUE OUTPUT", "CUE OUTPUT(R)"};

// snprintf with the array size keeps at most 31 characters plus the terminator, so a longer source
// is cut rather than run past the 32-byte name field.
void CopyName(char (&to)[32], const char* from) { std::snprintf(to, sizeof(to), "%s", from); }

}  // namespace

void AsioOursBase::getDriverName(char* name) {
  // sizeof counts the terminator, so it is copied too, and the host's buffer must hold that many
  // bytes.
  if (name != nullptr) std::memcpy(name, kAsioDriverName, sizeof(kAsioDriverName));
}

void AsioOursBase::getErrorMessage(char* text) {
  if (text == nullptr) return;
  // At most 123 characters, the rest of the 124 bytes zero.
  const size_t length = strnlen(errorText_, 123);
  std::memcpy(text, errorText_, length);
  std::memset(text + length, 0, 124 - length);
}

// The two input-monitor selectors succeed without doing anything, and the range from time-code
// read to output meter reports not present. Every other selector is an invalid parameter.
ASIOError AsioOursBase::future(LONG selector, void* /*never read*/) {
  if (selector == kAsioSetInputMonitor || selector == kAsioCanInputMonitor) return ASE_SUCCESS;
  if (selector >= kAsioEnableTimeCodeRead && selector <= kAsioCanOutputMeter) return ASE_NotPresent;
  return ASE_InvalidParameter;
}

// settings_ starts from defaults so it holds values even when no device opens; only a successful
// open overwrites it with the unit's settings.
AsioOurs::AsioOurs(IUnknown* outer) : AsioOursBase(outer), thread_(this), settings_(DefaultAsioSettings()) {
  if (OpenDevices()) {
    devices().SyncBusTime();
    devices().GetSettings(&settings_);
    CLockScope reset(resetLock_);
    // All four reset flags start cleared, under resetLock_, the lock that guards them.
    prepared_ = sizeUnsupported_ = rateChangedWhilePrepared_ = resetRequested_ = 0;
  } else {
    // With no device, init reports false and the queries below return ASE_NotPresent; this text
    // tells the host why.
    std::snprintf(errorText_, sizeof(errorText_), "%s", kNoDeviceText);
  }
}

// Teardown order: the stream is stopped outside apiLock_, then buffers are disposed under it
// (DisposeProcedure calls stop again), then the reset flags are cleared, and only after that are
// the devices and the worker thread closed.
AsioOurs::~AsioOurs() {
  if (HasDevice() && bufferSize_ != 0) StopProcedure();
  {
    CLockScope api(apiLock_);
    if (HasDevice() && bufferSize_ != 0) DisposeProcedure();
    ClearPrepared();
  }
  {
    CLockScope reset(resetLock_);
    prepared_ = sizeUnsupported_ = rateChangedWhilePrepared_ = resetRequested_ = 0;
  }
  CloseDevices();
}

bool AsioOurs::OpenDevices() {
  CAsioDeviceSet& set = devices();
  // The count and master pointer are cleared first, so a failed open leaves the set reporting no
  // device.
  set.openCount = 0;
  set.master = nullptr;
  // The thread must run before Open, which is given its handle. If either step fails, Stop closes
  // whatever events and thread were made.
  if (!thread_.CreateEvents() || !thread_.Start()) {
    thread_.Stop();
    return false;
  }
  // Each record gets its own device-gone event from the first kRecords indexes of the thread's
  // event array; the status event follows them.
  HANDLE deviceGone[CAsioDeviceSet::kRecords];
  for (ULONG i = 0; i < CAsioDeviceSet::kRecords; ++i) deviceGone[i] = thread_.event(i);
  if (!set.Open(thread_.event(CAsioTh::kStatusEvent), deviceGone, thread_.threadHandle())) {
    // CloseDevices also stops the worker started above, so a failed open leaves no thread running.
    CloseDevices();
    return false;
  }
  return true;
}

void AsioOurs::CloseDevices() {
  // The worker reads the records while it handles an event that was already
  // signalled; it must be gone before they are closed.
  devices().UnregisterAll();
  thread_.Stop();
  devices().Close();
}

STDMETHODIMP AsioOurs::InnerQueryInterface(REFIID id, void** out) {
  // Only the driver's class identifier yields IASIO, because hosts request the interface with it.
  // Every other identifier goes to CUnknown's handling, and AddRef forwards to the owner.
  if (IsEqualGUID(id, CLSID_TarvikAsio)) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<IASIO*>(this);
    static_cast<IASIO*>(this)->AddRef();
    return S_OK;
  }
  return CUnknown::InnerQueryInterface(id, out);
}

ASIOBool AsioOurs::init(void* sysHandle) {
  AsioTrace("Asio init : hWndMain=%p\n", sysHandle);
  // The window handle is only traced; the result says whether construction opened a device.
  return HasDevice() ? ASIOTrue : ASIOFalse;
}

ASIOError AsioOurs::getChannels(LONG* numInputChannels, LONG* numOutputChannels) {
  ASIOError result = ASE_OK;
  LONG inputs = 0, outputs = 0;
  if (!HasDevice()) {
    result = ASE_NotPresent;
  } else {
    // Counts scale with the open units: with inputsPerDevice 10 and openCount 2, the host sees 20
    // inputs.
    inputs = static_cast<LONG>(devices().inputsPerDevice * devices().openCount);
    outputs = static_cast<LONG>(devices().outputsPerDevice * devices().openCount);
  }
  // Whenever a pointer is given it is written, with zeros on failure.
  if (numInputChannels != nullptr) *numInputChannels = inputs;
  if (numOutputChannels != nullptr) *numOutputChannels = outputs;
  AsioTrace("AsioOurs::getChannels()... %s\n", AsioResultText(result));
  // Finish stores the result in lastResult_ and returns it.
  return Finish(result);
}

ASIOError AsioOurs::getLatencies(LONG* inputLatency, LONG* outputLatency) {
  ASIOError result = ASE_OK;
  LONG input = 0, output = 0;
  if (!HasDevice()) {
    result = ASE_NotPresent;
  } else {
    ULONG kernelInput = 0, kernelOutput = 0;
    devices().GetLatencies(&kernelInput, &kernelOutput);
    ASIO_BUFFER_SIZE_RECORD sizes;
    devices().GetBufferSize(&sizes);
    // Before createBuffers the preferred size stands in; after it, the size the host chose is
    // used.
    const ULONG frames = bufferSize_ != 0 ? static_cast<ULONG>(bufferSize_) : sizes.Preferred;
    AsioLatencyParts parts = {};
    ComputeAsioLatency(frames, devices().sampleRate, BufferLevel(), &parts);
    // Input latency is the kernel's plus one buffer: a kernel latency of 64 and a 256-frame buffer
    // give 320.
    input = static_cast<LONG>(kernelInput + frames);
    // Output latency adds the lead and offset that ComputeAsioLatency derives from the frames, the
    // rate and BufSize2. start presets the output write position with the same offset.
    output = static_cast<LONG>(kernelOutput + parts.lead + parts.offset);
  }
  if (inputLatency != nullptr) *inputLatency = input;
  if (outputLatency != nullptr) *outputLatency = output;
  AsioTrace("AsioOurs::getLatencies()... %s\n", AsioResultText(result));
  return Finish(result);
}

ASIOError AsioOurs::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) {
  ASIO_BUFFER_SIZE_RECORD sizes = {};
  ASIOError result = HasDevice() && devices().GetBufferSize(&sizes) ? ASE_OK : ASE_NotPresent;
  // After a failed query the record is zeroed, so partly filled values are never reported.
  if (result != ASE_OK) sizes = {};
  if (minSize != nullptr) *minSize = static_cast<LONG>(sizes.Minimum);
  if (maxSize != nullptr) *maxSize = static_cast<LONG>(sizes.Maximum);
  if (preferredSize != nullptr) *preferredSize = static_cast<LONG>(sizes.Preferred);
  if (granularity != nullptr) *granularity = static_cast<LONG>(sizes.Granularity);
  AsioTrace("AsioOurs::getBufferSize() : min=%d, max=%d, prefer=%d, granu=%d [%s]\n", static_cast<int>(sizes.Minimum),
            static_cast<int>(sizes.Maximum), static_cast<int>(sizes.Preferred), static_cast<int>(sizes.Granularity),
            AsioResultText(result));
  return Finish(result);
}

ASIOError AsioOurs::canSampleRate(ASIOSampleRate sampleRate) {
  ASIOError result = ASE_NotPresent;
  // Rounds to the nearest whole rate: both 44100.4 and 44099.6 become 44100.
  const auto rounded = static_cast<ULONG>(sampleRate + 0.5);
  if (HasDevice()) {
    // Only rates within 0.1 of a whole number pass. 44100.05 is tested, while 44100.3 rounds to
    // 44100 yet gives ASE_NoClock.
    const bool close = sampleRate > rounded - 0.1 && sampleRate < rounded + 0.1;
    result = close && devices().CanRate(rounded) ? ASE_OK : ASE_NoClock;
  }
  AsioTrace("AsioOurs::canSampleRate(%f [%d])... %s\n", sampleRate, static_cast<int>(rounded), AsioResultText(result));
  return Finish(result);
}

ASIOError AsioOurs::getSampleRate(ASIOSampleRate* sampleRate) {
  ASIOError result = ASE_NotPresent;
  // A missing pointer is an invalid parameter only when a device exists; without one the result is
  // not present either way.
  if (HasDevice() && sampleRate != nullptr) {
    *sampleRate = devices().sampleRate;
    result = ASE_OK;
  } else if (HasDevice()) {
    result = ASE_InvalidParameter;
  }
  AsioTrace("AsioOurs::getSampleRate(%3.1f)... %s\n", static_cast<double>(devices().sampleRate),
            AsioResultText(result));
  return Finish(result);
}

ASIOError AsioOurs::getClockSources(ASIOClockSource* clocks, LONG* numSources) {
  ASIOError result = ASE_NotPresent;
  if (HasDevice() && (clocks == nullptr || numSources == nullptr)) {
    result = ASE_InvalidParameter;
  } else if (HasDevice()) {
    // Only clocks[0] is written, so the host's array needs just one entry, and the single source
    // is always current.
    clocks[0] = {};
    clocks[0].index = 0;
    clocks[0].associatedChannel = 0;
    clocks[0].associatedGroup = 0;
    clocks[0].isCurrentSource = ASIOTrue;
    CopyName(clocks[0].name, "Device");
    *numSources = 1;
    result = ASE_OK;
  }
  AsioTrace("AsioOurs::getClockSources()... %s\n", AsioResultText(result));
  return Finish(result);
}

ASIOError AsioOurs::setClockSource(LONG reference) {
  // Only reference 0, the one source getClockSources lists, is accepted.
  ASIOError result = !HasDevice() ? ASE_NotPresent : reference == 0 ? ASE_OK : ASE_InvalidParameter;
  AsioTrace("AsioOurs::setClockSource(%d)... %s\n", static_cast<int>(reference), AsioResultText(result));
  return Finish(result);
}

ASIOError AsioOurs::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
  if (!HasDevice()) return Finish(ASE_NotPresent);
  if (sPos == nullptr || tStamp == nullptr) return Finish(ASE_InvalidParameter);
  // The lock makes the position and stamp one consistent pair with what BufferSwitch publishes
  // under the same lock.
  CLockScope position(positionLock_);
  // Each 64-bit value is split into ASIO's halves: 0x100000005 gives hi 1 and lo 5.
  sPos->hi = static_cast<ULONG>(samplePosition_ >> 32);
  sPos->lo = static_cast<ULONG>(samplePosition_);
  tStamp->hi = static_cast<ULONG>(timeStamp_ >> 32);
  tStamp->lo = static_cast<ULONG>(timeStamp_);
  return Finish(ASE_OK);
}

ASIOError AsioOurs::getChannelInfo(ASIOChannelInfo* info) {
  ASIOError result = ASE_NotPresent;
  if (HasDevice()) {
    // The flag tables hold 512 channels; nothing past them is touched.
    if (info == nullptr || info->channel < 0 || info->channel >= static_cast<LONG>(CAsioDeviceSet::kChannelFlags)) {
      result = ASE_InvalidParameter;
    } else {
      const auto channel = static_cast<ULONG>(info->channel);
      // createBuffers sets these flags for each channel the host asked for.
      info->isActive =
          static_cast<ASIOBool>(info->isInput ? devices().inputActive[channel] : devices().outputActive[channel]);
      info->channelGroup = 0;
      const ULONG bytes = devices().bytesPerSample;
      // 3- and 4-byte samples both report 32-bit little-endian, and any other width reports
      // 16-bit.
      info->type = bytes == 3 || bytes == 4 ? ASIOSTInt32LSB : ASIOSTInt16LSB;
      // A channel at or past one device's channel count gets no name here; the name field keeps
      // whatever the host passed.
      if (info->isInput && channel < devices().inputsPerDevice && channel < std::size(kInputNames))
        CopyName(info->name, kInputNames[channel]);
      else if (!info->isInput && channel < devices().outputsPerDevice && channel < std::size(kOutputNames))
        CopyName(info->name, kOutputNames[channel]);
      result = ASE_OK;
    }
  }
  AsioTrace("AsioOurs::getChannelInfo()... %s\n", AsioResultText(result));
  return Finish(result);
}

ASIOError AsioOurs::controlPanel() {
  // Runs whether or not a device is present and always reports success.
  devices().LaunchControlPanel();
  return Finish(ASE_OK);
}
