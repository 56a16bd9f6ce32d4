// An ASIO host as typical music programs are: it creates the driver
// through COM, asks it everything (name, channels and their names, buffer
// sizes, the usual rates), sets the rate, creates buffers for every channel
// at the preferred size, reads the latencies, starts, and answers the
// driver's messages: it supports kAsioResetRequest and answers one by
// releasing the driver and creating it again, as hosts do. Each buffer
// switch is checked (index alternation, sample position steps) and handed
// to the caller's hook, which fills outputs and reads inputs.
//
// Runs on a thread of a simulated user-mode process with COM initialised;
// the hook runs on the driver's worker thread. One host per process at a
// time: ASIO callbacks carry no context, so the running host is global.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/asio/asio_interface.h"

namespace asiohost {

// One buffer switch as the hook sees it: the halves of this switch.
struct SwitchView {
  LONG index = 0;
  LONG frames = 0;
  LONG sampleBytes = 4;        // 2 (ASIOSTInt16LSB) or 4 (ASIOSTInt32LSB)
  ULONGLONG position = 0;      // getSamplePosition: frames switched so far, this buffer included
  ULONGLONG timeStampNs = 0;   // its time stamp
  std::vector<void*> inputs;   // per input channel
  std::vector<void*> outputs;  // per output channel
};

struct HostOptions {
  double rate = 48000;  // setSampleRate; 0 keeps the driver's
  bool answerResetSelector = true;
  std::function<void(const SwitchView&)> onSwitch;  // on the driver's thread
};

// What the host learnt from the driver when it created it.
struct DriverInfo {
  std::string name;
  LONG version = 0;
  bool initialised = false;
  std::string errorText;
  LONG inputs = 0, outputs = 0;
  std::vector<std::string> inputNames, outputNames;
  LONG sampleType = 0;
  LONG minSize = 0, maxSize = 0, preferredSize = 0, granularity = 0;
  std::vector<std::pair<double, ASIOError>> canRates;  // the usual rates asked
  ASIOError setRateResult = ASE_OK;
  double rate = 0;
  ASIOError createResult = ASE_OK;
  LONG inputLatency = 0, outputLatency = 0;
};

struct HostStats {
  uint64_t switches = 0;
  uint64_t lostBuffers = 0;       // positions skipped between two calls
  uint64_t repeatedBuffers = 0;   // a position seen twice
  uint64_t indexErrors = 0;       // an index that did not alternate
  uint32_t resetRequests = 0;     // kAsioResetRequest received
  uint32_t recreations = 0;       // driver objects created after the first
  std::vector<LONG> bufferSizes;  // of every creation, in order
};

class AsioHost {
 public:
  explicit AsioHost(HostOptions options);
  ~AsioHost();  // Close
  AsioHost(const AsioHost&) = delete;
  AsioHost& operator=(const AsioHost&) = delete;

  // Creates the driver and prepares it (every query, the rate, buffers for
  // all channels at the preferred size). False with a message when the
  // driver cannot be created or has no device.
  bool Open(const CLSID& classId, std::string* error);
  ASIOError Start();
  // Lets `ms` of machine time pass, recreating the driver (and starting it
  // again) whenever it asked for a reset.
  void RunFor(DWORD ms);
  // stop, disposeBuffers and Release, as a host closing the driver does.
  void Close();
  // Releases the driver without stop or disposeBuffers.
  void Abandon();

  IASIO* driver() const { return driver_; }
  const DriverInfo& info() const { return info_; }
  HostStats stats() const;
  bool resetPending() const { return resetPending_; }

 private:
  static void BufferSwitch(LONG index, ASIOBool directProcess);
  static void SampleRateDidChange(ASIOSampleRate rate);
  static LONG AsioMessage(LONG selector, LONG value, void* message, double* opt);
  static ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, LONG index, ASIOBool directProcess);
  void OnBufferSwitch(LONG index);
  bool Prepare(std::string* error);
  void Recreate();

  HostOptions options_;
  CLSID classId_ = {};
  IASIO* driver_ = nullptr;
  DriverInfo info_;
  ASIOCallbacks callbacks_ = {};
  std::vector<ASIOBufferInfo> buffers_;
  bool started_ = false;
  std::atomic<bool> resetPending_{false};
  // Written by the driver's thread in switches; `statsLock_` is held only
  // for the update or the copy, never across a platform call.
  mutable std::mutex statsLock_;
  HostStats stats_;
  ULONGLONG lastPosition_ = 0;
  LONG lastIndex_ = -1;
};

}  // namespace asiohost
