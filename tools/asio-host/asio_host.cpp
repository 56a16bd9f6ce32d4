/*
 * Loads one ASIO driver through COM and runs it. Open creates the driver from its class id, and
 * Prepare reads its name, channels, buffer sizes and rates, sets any requested rate, and creates
 * buffers for every input and output. The driver's static callbacks find the instance through a
 * process-wide atomic pointer, so only one host gets them at a time. Each buffer switch is checked
 * for alternating indices and position steps under statsLock_, and the outputs are zeroed before
 * the user hook runs. A reset request only sets a flag; RunFor polls it every 10 ms and reopens
 * the driver on the calling thread.
 */
#include "tools/asio-host/asio_host.h"

#include <mmsystem.h>
#include <objbase.h>

#include <cstring>

namespace asiohost {

namespace {

// The static callbacks carry no context pointer, so they reach the host through this pointer,
// which Open and Recreate set.
std::atomic<AsioHost*> runningHost{nullptr};

constexpr double kUsualRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr DWORD kSliceMs = 10;

// Joins two 32-bit halves into one 64-bit value; for example, hi 1 and lo 5 give 4294967301.
ULONGLONG Join(ULONG hi, ULONG lo) { return (ULONGLONG{hi} << 32) | lo; }

}  // namespace

AsioHost::AsioHost(HostOptions options) : options_(std::move(options)) {
  callbacks_.bufferSwitch = &AsioHost::BufferSwitch;
  callbacks_.sampleRateDidChange = &AsioHost::SampleRateDidChange;
  callbacks_.asioMessage = &AsioHost::AsioMessage;
  callbacks_.bufferSwitchTimeInfo = &AsioHost::BufferSwitchTimeInfo;
}

AsioHost::~AsioHost() { Close(); }

HostStats AsioHost::stats() const {
  std::lock_guard<std::mutex> guard(statsLock_);
  return stats_;
}

bool AsioHost::Open(const CLSID& classId, std::string* error) {
  classId_ = classId;
  // This is set before the driver exists, so callbacks made while it initialises or creates
  // buffers already find this host.
  runningHost = this;
  HRESULT created =
      CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, classId, reinterpret_cast<void**>(&driver_));
  if (FAILED(created) || driver_ == nullptr) {
    *error = "CoCreateInstance failed";
    return false;
  }
  return Prepare(error);
}

bool AsioHost::Prepare(std::string* error) {
  info_ = DriverInfo{};
  char text[128] = {};
  driver_->getDriverName(text);
  info_.name = text;
  info_.version = driver_->getDriverVersion();
  info_.initialised = driver_->init(nullptr) == ASIOTrue;
  std::memset(text, 0, sizeof(text));
  driver_->getErrorMessage(text);
  info_.errorText = text;
  if (!info_.initialised) {
    *error = "init failed: " + info_.errorText;
    return false;
  }
  driver_->getChannels(&info_.inputs, &info_.outputs);
  // Inputs are read first, then outputs; sampleType ends up as the type of the last channel read.
  for (int input = 1; input >= 0; --input) {
    const LONG count = input ? info_.inputs : info_.outputs;
    for (LONG c = 0; c < count; ++c) {
      ASIOChannelInfo channel = {};
      channel.channel = c;
      channel.isInput = input;
      driver_->getChannelInfo(&channel);
      (input ? info_.inputNames : info_.outputNames).push_back(channel.name);
      info_.sampleType = channel.type;
    }
  }
  driver_->getBufferSize(&info_.minSize, &info_.maxSize, &info_.preferredSize, &info_.granularity);
  // Each usual rate is stored together with the driver's answer to canSampleRate, before any rate
  // is set.
  for (double rate : kUsualRates) info_.canRates.emplace_back(rate, driver_->canSampleRate(rate));
  if (options_.rate > 0) info_.setRateResult = driver_->setSampleRate(options_.rate);
  driver_->getSampleRate(&info_.rate);
  // The rate may change the preferred size.
  driver_->getBufferSize(&info_.minSize, &info_.maxSize, &info_.preferredSize, &info_.granularity);

  buffers_.clear();
  // Inputs come before outputs; OnBufferSwitch sorts them by isInput, so that order also holds in
  // its views.
  for (LONG c = 0; c < info_.inputs; ++c) buffers_.push_back({ASIOTrue, c, {nullptr, nullptr}});
  for (LONG c = 0; c < info_.outputs; ++c) buffers_.push_back({ASIOFalse, c, {nullptr, nullptr}});
  // lastIndex_ of −1 keeps the first switch after creation out of the index and repeat checks.
  lastPosition_ = 0;
  lastIndex_ = -1;
  info_.createResult =
      driver_->createBuffers(buffers_.data(), static_cast<LONG>(buffers_.size()), info_.preferredSize, &callbacks_);
  if (info_.createResult != ASE_OK) {
    *error = "createBuffers failed";
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(statsLock_);
    // Each successful Prepare adds one size, so after each recreation the list shows the size in
    // use.
    stats_.bufferSizes.push_back(info_.preferredSize);
  }
  driver_->getLatencies(&info_.inputLatency, &info_.outputLatency);
  return true;
}

ASIOError AsioHost::Start() {
  if (driver_ == nullptr) return ASE_NotPresent;
  ASIOError result = driver_->start();
  started_ = result == ASE_OK;
  return result;
}

void AsioHost::Recreate() {
  // The flag is cleared before reopening, so a reset requested during the reopen sets it again and
  // is handled on the next poll.
  resetPending_ = false;
  Close();
  runningHost = this;
  std::string error;
  if (!Open(classId_, &error)) return;
  {
    std::lock_guard<std::mutex> guard(statsLock_);
    // Counted only once Open has succeeded; if it fails, the driver is not started.
    ++stats_.recreations;
  }
  Start();
}

void AsioHost::RunFor(DWORD ms) {
  const DWORD begin = timeGetTime();
  // Unsigned subtraction keeps the elapsed time right even when timeGetTime wraps.
  while (timeGetTime() - begin < ms) {
    Sleep(kSliceMs);
    if (resetPending_) Recreate();
  }
}

void AsioHost::Close() {
  if (driver_ == nullptr) return;
  if (started_) driver_->stop();
  started_ = false;
  driver_->disposeBuffers();
  driver_->Release();
  driver_ = nullptr;
}

// Releases the driver without stop or disposeBuffers, unlike Close.
void AsioHost::Abandon() {
  if (driver_ != nullptr) driver_->Release();
  driver_ = nullptr;
  started_ = false;
}

void AsioHost::BufferSwitch(LONG index, ASIOBool) {
  if (AsioHost* host = runningHost.load()) host->OnBufferSwitch(index);
}

void AsioHost::SampleRateDidChange(ASIOSampleRate) {}

LONG AsioHost::AsioMessage(LONG selector, LONG value, void*, double*) {
  AsioHost* host = runningHost.load();
  if (host == nullptr) return 0;
  switch (selector) {
    case kAsioSelectorSupported:
      // The reset selector is reported as supported only when the options ask for it; the engine
      // version selector always is.
      return value == kAsioResetRequest    ? (host->options_.answerResetSelector ? 1 : 0)
             : value == kAsioEngineVersion ? 1
                                           : 0;
    case kAsioEngineVersion:
      return 2;
    case kAsioResetRequest: {
      std::lock_guard<std::mutex> guard(host->statsLock_);
      ++host->stats_.resetRequests;
      // Released and created again from the host's own thread, not here.
      host->resetPending_ = true;
      return 1;
    }
    default:
      return 0;
  }
}

ASIOTime* AsioHost::BufferSwitchTimeInfo(ASIOTime* params, LONG, ASIOBool) { return params; }

void AsioHost::OnBufferSwitch(LONG index) {
  SwitchView view;
  view.index = index;
  view.frames = info_.preferredSize;
  // Int16LSB samples are 2 bytes; every other type is treated as 4.
  view.sampleBytes = info_.sampleType == ASIOSTInt16LSB ? 2 : 4;
  ASIOSamples position = {};
  ASIOTimeStamp stamp = {};
  driver_->getSamplePosition(&position, &stamp);
  view.position = Join(position.hi, position.lo);
  view.timeStampNs = Join(stamp.hi, stamp.lo);
  for (const ASIOBufferInfo& buffer : buffers_)
    (buffer.isInput ? view.inputs : view.outputs).push_back(buffer.buffers[index & 1]);
  {
    std::lock_guard<std::mutex> guard(statsLock_);
    ++stats_.switches;
    // Indices must alternate between 0 and 1; for example, 0 followed by 0 counts one error.
    if (lastIndex_ >= 0 && index != 1 - lastIndex_) ++stats_.indexErrors;
    const ULONGLONG step = view.position - lastPosition_;
    if (lastIndex_ >= 0 && step == 0) ++stats_.repeatedBuffers;
    // With 256 frames, a step of 768 counts 2 lost buffers; a step of 0 counts as a repeat.
    if (step > static_cast<ULONGLONG>(view.frames)) stats_.lostBuffers += step / view.frames - 1;
    lastIndex_ = index;
    lastPosition_ = view.position;
  }
  // Outputs are cleared first, so they stay silent when no hook is set or the hook writes nothing.
  for (void* output : view.outputs) std::memset(output, 0, SIZE_T(view.frames) * view.sampleBytes);
  if (options_.onSwitch) options_.onSwitch(view);
}

}  // namespace asiohost
