// The device set: finding and opening the control device, its requests,
// the shared block and the host's buffers, rate changes, the kernel
// stream's open and close, and the settings program's launch.

#include "asio/device_set.h"

#include <cstdio>
#include <cstring>

#include "asio/asio_identity.h"
#include "asio/asio_trace.h"
#include "common/control_codes.h"

namespace {

// The fallback value each time a rate request to the kernel driver fails.
constexpr ULONG kDefaultRate = 44100;
constexpr ULONG kHostControllerNameBytes = 0x808;
// Together with kRatePollMs, ChangeRate waits at most 30 × 100 ms = 3 s per open record for the
// new rate to take hold.
constexpr ULONG kRatePolls = 30;
constexpr DWORD kRatePollMs = 100;

// Opened for reading and writing with no sharing. Callers treat INVALID_HANDLE_VALUE as "no usable
// device at this path".
HANDLE OpenControlDevice(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// Handles travel as 64-bit values, sign-extended in a 32-bit build.
ULONGLONG HandleValue(HANDLE handle) { return static_cast<ULONGLONG>(reinterpret_cast<LONG_PTR>(handle)); }

// The kernel driver's positions in the block, reset when a stream ends.
void ZeroStreamFields(AsioSharedBlock* block) {
  // A record without buffers has a null block, and nothing is written.
  if (block == nullptr) return;
  block->kernelPosition = block->stopFlag = block->acknowledge = 0;
  block->kernelSlot = block->clientSlot = 0;
  block->inputReadOffset = block->inputReadWraps = block->inputWriteOffset = block->inputWriteWraps = 0;
  block->outputReadOffset = block->outputReadWraps = block->outputWriteOffset = block->outputWriteWraps = 0;
}

// Unlocks only when a lock produced an address, then frees the memory. It nulls the caller's
// handle so a second call does nothing, but the address is left for the caller to clear.
void ReleaseMemory(HGLOBAL& memory, void* address) {
  if (memory == nullptr) return;
  if (address != nullptr) GlobalUnlock(memory);
  GlobalFree(memory);
  memory = nullptr;
}

}  // namespace

AsioSettingsReply DefaultAsioSettings() {
  AsioSettingsReply settings = {};
  settings.record.BufSize2 = 5;
  settings.record.AsioSampleContainer = 1;
  settings.record.OptionA.Enable = 1;
  settings.record.OptionB.Enable = 1;
  settings.record.DeviceOptionA = 1;
  return settings;
}

// The same record serves as input and output. The returned byte count is not checked, so true
// means only that DeviceIoControl succeeded.
bool CDevOne::Request(ULONG code, void* record, DWORD size) const {
  if (!IsOpen()) return false;
  DWORD returned = 0;
  return DeviceIoControl(handle, code, record, size, record, size, &returned, nullptr) != FALSE;
}

// Rounds up to a multiple of 64. For example, 0x1005 + 63 = 0x1044, masked to 0x1040. The extra 64
// bytes allocated in CreateRecordBuffers cover this shift.
BYTE* CDevOne::BufferStart() const {
  auto address = reinterpret_cast<ULONG_PTR>(bufferAddress);
  return reinterpret_cast<BYTE*>((address + 63) & ~ULONG_PTR{63});
}

// Record i gets index i and a path ending in i + 1, so records[0] holds the 001 path and
// records[7] the 008 path.
CAsioDeviceSet::CAsioDeviceSet() {
  for (ULONG i = 0; i < kRecords; ++i) {
    records[i].index = i;
    std::snprintf(records[i].path, sizeof(records[i].path), "\\\\.\\%s00%d", "Movakern", static_cast<int>(i + 1));
  }
}

// Called at the start of both CreateBuffers and FreeBuffers, so no channel stays flagged after
// either call.
void CAsioDeviceSet::ClearChannelFlags() {
  std::memset(inputActive, 0, sizeof(inputActive));
  std::memset(outputActive, 0, sizeof(outputActive));
}

// Sends the stored registration back to the kernel driver, then clears it whether or not the
// request succeeded.
void CAsioDeviceSet::Unregister(CDevOne& record) {
  record.Request(IOCTL_ASIO_UNREGISTER_EVENTS, &record.registration, sizeof(record.registration));
  record.registration = {};
}

// Sends openCount and sampleRate. The result is ignored.
void CAsioDeviceSet::SetClientInfo(CDevOne& record) const {
  ASIO_CLIENT_INFO_RECORD info = {};
  info.ClientValues[0] = openCount;
  info.ClientValues[1] = sampleRate;
  record.Request(IOCTL_ASIO_SET_CLIENT_INFO, &info, sizeof(info));
}

// Each searched path is first probed through a short-lived handle. Only a unit that answers
// non-zero to the high-speed question is reopened and kept. The first such unit becomes the master
// and ends the search: a successful registration returns true, and a refused one returns false
// without trying later records.
bool CAsioDeviceSet::FindMaster(HANDLE statusEvent, const HANDLE deviceGoneEvents[kRecords], HANDLE workerThread) {
  for (ULONG i = 0; i < kSearched; ++i) {
    CDevOne& record = records[i];
    HANDLE probe = OpenControlDevice(record.path);
    if (probe == INVALID_HANDLE_VALUE) continue;
    ULONG highSpeed = 0;
    DWORD returned = 0;
    // A failed query counts as full-speed, so the unit is skipped.
    if (!DeviceIoControl(probe, IOCTL_DEV_IS_HIGH_SPEED, &highSpeed, sizeof(highSpeed), &highSpeed, sizeof(highSpeed),
                         &returned, nullptr))
      highSpeed = 0;
    CloseHandle(probe);
    if (highSpeed == 0) continue;  // a unit on a full-speed port streams no audio

    record.handle = OpenControlDevice(record.path);
    if (!record.IsOpen()) continue;
    master = &record;

    // Falls back to 44100 when the active rate can't be read. That rate is then sent as a group
    // setting, with the last field 1, the same form ChangeRate uses in its final apply step.
    ASIO_VALUE_RECORD rate = {0, kDefaultRate};
    if (!record.Request(IOCTL_CLK_GET_ACTIVE_RATE, &rate, sizeof(rate))) rate.Value = kDefaultRate;
    sampleRate = rate.Value;
    ASIO_RATE_RECORD groupRate = {0, sampleRate, 1};
    record.Request(IOCTL_ASIO_SET_SAMPLE_RATE, &groupRate, sizeof(groupRate));
    ASIO_VALUE_RECORD sampleSize = {0, 2};
    if (!record.Request(IOCTL_ASIO_GET_SAMPLE_SIZE, &sampleSize, sizeof(sampleSize))) sampleSize.Value = 2;
    bytesPerSample = sampleSize.Value;
    // Bytes 4 and 5 give the output and input counts per device. A failed request zeroes the whole
    // buffer, leaving zero channels.
    BYTE counts[8] = {};
    if (!record.Request(IOCTL_DEV_GET_CHANNEL_COUNTS, counts, sizeof(counts))) std::memset(counts, 0, sizeof(counts));
    outputsPerDevice = counts[4];
    inputsPerDevice = counts[5];

    record.registration = {};
    record.registration.StatusFlag = 1;
    record.registration.StatusEvent = HandleValue(statusEvent);
    // The device-gone event is taken from the same index as the record, so event i belongs to
    // records[i].
    record.registration.DeviceGoneEvent = HandleValue(deviceGoneEvents[i]);
    record.registration.ClientThread = HandleValue(workerThread);
    if (record.Request(IOCTL_ASIO_REGISTER_EVENTS, &record.registration, sizeof(record.registration))) {
      // HasDevice and the buffer paths all require openCount to be non-zero.
      openCount = 1;
      return true;
    }
    // Another client holds the unit's events: no device for this object.
    Unregister(record);
    CloseHandle(record.handle);
    record.handle = INVALID_HANDLE_VALUE;
    master = nullptr;
    return false;
  }
  return false;
}

bool CAsioDeviceSet::Open(HANDLE statusEvent, const HANDLE deviceGoneEvents[kRecords], HANDLE workerThread) {
  // Resets the previous session's master and unregistered flag before searching again.
  openCount = 0;
  master = nullptr;
  unregistered_ = false;
  if (!FindMaster(statusEvent, deviceGoneEvents, workerThread)) return false;

  // The controller name and the settings are read only as a check: both requests must succeed, and
  // their contents are dropped.
  char name[kHostControllerNameBytes] = {};
  AsioSettingsReply scratch = DefaultAsioSettings();
  if (!master->Request(IOCTL_DEV_GET_HOST_CONTROLLER_NAME, name, sizeof(name)) ||
      !master->Request(IOCTL_DEV_GET_SETTINGS, &scratch, sizeof(scratch))) {
    return false;  // the caller closes the set once its worker has ended
  }
  // A snapshot of which records are open now. SyncBusTime, CreateBuffers and BufferPointers go by
  // present, and DeviceGone does not clear it; only Close does.
  for (ULONG i = 0; i < kRecords; ++i) present[i] = records[i].IsOpen() ? 1 : 0;
  for (CDevOne& record : records) {
    if (!record.IsOpen()) continue;
    record.clientWord = 0;
    SetClientInfo(record);
  }
  return true;
}

void CAsioDeviceSet::UnregisterAll() {
  // Runs once per Open. Close calls it again, and that second call has no effect.
  if (master == nullptr || unregistered_) return;
  for (CDevOne& record : records) {
    if (record.IsOpen()) Unregister(record);
  }
  unregistered_ = true;
}

void CAsioDeviceSet::Close() {
  // With no master nothing is open, so only the counters are reset.
  if (master != nullptr) {
    UnregisterAll();
    for (CDevOne& record : records) {
      if (!record.IsOpen()) continue;
      CloseHandle(record.handle);
      record.handle = INVALID_HANDLE_VALUE;
    }
    master = nullptr;
  }
  openCount = 0;
  for (ULONG& flag : present) flag = 0;
}

void CAsioDeviceSet::SyncBusTime() {
  // Covers only the first kSearched present records, sending each one's clientWord, which Open set
  // to 0.
  for (ULONG i = 0; i < kSearched; ++i) {
    if (!present[i]) continue;
    ASIO_VALUE_RECORD record = {0, records[i].clientWord};
    records[i].Request(IOCTL_ASIO_SYNC_BUS_TIME, &record, sizeof(record));
  }
}

bool CAsioDeviceSet::GetBufferSize(ASIO_BUFFER_SIZE_RECORD* sizes) const {
  *sizes = {};
  return MasterOpen() && master->Request(IOCTL_ASIO_GET_BUFFER_SIZE, sizes, sizeof(*sizes));
}

bool CAsioDeviceSet::GetLatencies(ULONG* input, ULONG* output) const {
  ASIO_LATENCY_RECORD record = {};
  // Both latencies are zero when the master is closed or the request fails.
  bool ok = MasterOpen() && master->Request(IOCTL_ASIO_GET_LATENCIES, &record, sizeof(record));
  *input = ok ? record.InputLatency : 0;
  *output = ok ? record.OutputLatency : 0;
  return ok;
}

bool CAsioDeviceSet::GetSettings(AsioSettingsReply* settings) const {
  return MasterOpen() && master->Request(IOCTL_DEV_GET_SETTINGS, settings, sizeof(*settings));
}

bool CAsioDeviceSet::SamplePosition(ULONG nowMs, ULONG* slotTimeMs, ULONG* slot) const {
  ASIO_SAMPLE_POSITION_RECORD record = {0, nowMs, 0, 0};
  // On failure the outputs are left untouched.
  if (!MasterOpen() || !master->Request(IOCTL_ASIO_GET_SAMPLE_POSITION, &record, sizeof(record))) return false;
  *slotTimeMs = record.SlotTimeMs;
  *slot = record.SlotIndex;
  return true;
}

bool CAsioDeviceSet::FetchEventFlags(ULONG* flags) const {
  ASIO_VALUE_RECORD record = {};
  if (!MasterOpen() || !master->Request(IOCTL_ASIO_FETCH_EVENT_FLAGS, &record, sizeof(record))) return false;
  *flags = record.Value;
  return true;
}

ULONG CAsioDeviceSet::DriverRate() const {
  ASIO_VALUE_RECORD record = {0, kDefaultRate};
  if (!MasterOpen() || !master->Request(IOCTL_CLK_GET_DRIVER_RATE, &record, sizeof(record))) return kDefaultRate;
  return record.Value;
}

// The new memory goes into locals first. The record's own memory is replaced only after the kernel
// driver accepts the buffers, so a failure frees just the new allocations and keeps the old ones.
bool CAsioDeviceSet::CreateRecordBuffers(CDevOne& record, bool isPresent, ULONG frames) {
  const ULONG channels = inputsPerDevice + outputsPerDevice;
  const ULONG bufferBytes = bytesPerSample * frames;
  HGLOBAL bufferMemory = nullptr, sharedMemory = nullptr;
  BYTE* bufferAddress = nullptr;
  AsioSharedBlock* shared = nullptr;
  auto release = [&] {
    ReleaseMemory(bufferMemory, bufferAddress);
    ReleaseMemory(sharedMemory, shared);
  };
  if (isPresent) {
    // Room for two halves per channel at the largest frame count, plus 64 bytes for BufferStart's
    // alignment. Example: 4 bytes × 16384 × 4 channels × 2 + 64 = 524352 bytes.
    bufferMemory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, SIZE_T{bytesPerSample} * kMaxFrames * channels * 2 + 64);
    bufferAddress = bufferMemory != nullptr ? static_cast<BYTE*>(GlobalLock(bufferMemory)) : nullptr;
    // The block header followed by the ring area, sized for the requested frames (not kMaxFrames):
    // bufferBytes × channels × kAsioRingSlots.
    sharedMemory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT,
                               SIZE_T{bufferBytes} * channels * kAsioRingSlots + sizeof(AsioSharedBlock));
    shared = sharedMemory != nullptr ? static_cast<AsioSharedBlock*>(GlobalLock(sharedMemory)) : nullptr;
    if (bufferAddress == nullptr || shared == nullptr) {
      release();
      return false;
    }
    // headerSize goes in as one 8-byte value, so kernelPosition starts at 0.
    ULONGLONG header = sizeof(AsioSharedBlock);
    std::memcpy(shared, &header, sizeof(header));
    shared->stopFlag = shared->acknowledge = shared->kernelSlot = shared->clientSlot = 0;
  }
  if (record.IsOpen()) {
    // Reports GlobalSize, which can exceed the size requested, rather than the computed size.
    const auto allocation = static_cast<ULONG>(GlobalSize(sharedMemory));
    bool created;
    // A 32-bit build sends the block's address in a 32-bit field. The other build uses the 64-bit
    // record layout.
    if constexpr (kAsio32BitBuild) {
      ASIO_CREATE_BUFFERS_RECORD32 request = {0, frames, frames * kAsioRingSlots,
                                              static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(shared)), allocation};
      created = record.Request(IOCTL_ASIO_CREATE_BUFFERS, &request, sizeof(request));
    } else {
      ASIO_CREATE_BUFFERS_RECORD request = {
          0,          frames, frames * kAsioRingSlots, 0, static_cast<ULONGLONG>(reinterpret_cast<ULONG_PTR>(shared)),
          allocation, 0};
      created = record.Request(IOCTL_ASIO_CREATE_BUFFERS, &request, sizeof(request));
    }
    AsioTrace("  >>CDevOne::CreateBuffer %s: max %d(%d samples), req %d(%d samples), chs %d\n",
              AsioResultText(created ? 0 : -1), static_cast<int>(bytesPerSample * kMaxFrames),
              static_cast<int>(kMaxFrames), static_cast<int>(bufferBytes), static_cast<int>(frames),
              static_cast<int>(channels));
    if (!created) {
      release();
      return false;
    }
  }
  if (isPresent) {
    ReleaseMemory(record.bufferMemory, record.bufferAddress);
    ReleaseMemory(record.sharedMemory, record.shared);
    record.bufferMemory = bufferMemory;
    record.bufferAddress = bufferAddress;
    record.sharedMemory = sharedMemory;
    record.shared = shared;
    // Ring sizes are in bytes: with 4-byte samples and 256 frames, bufferBytes is 1024 and each
    // ring is 1024 × kAsioRingSlots.
    shared->inputRingSize = shared->outputRingSize = bufferBytes * kAsioRingSlots;
    shared->inputReadOffset = shared->inputReadWraps = shared->inputWriteOffset = shared->inputWriteWraps = 0;
    shared->outputReadOffset = shared->outputReadWraps = shared->outputWriteOffset = shared->outputWriteWraps = 0;
  }
  return true;
}

bool CAsioDeviceSet::CreateBuffers(ULONG frames) {
  ClearChannelFlags();
  if (openCount == 0 || !MasterOpen()) return false;
  ASIO_BUFFER_SIZE_RECORD sizes;
  // The sizes are read only as a check. Frames above kMaxFrames are refused because the host
  // buffers are allocated for at most kMaxFrames.
  if (!GetBufferSize(&sizes) || frames > kMaxFrames) return false;
  // Used by BufferPointers to step between halves, for example 4 × 256 = 1024 bytes.
  bytesPerBuffer = bytesPerSample * frames;
  bool failed = false;
  // Stops at the first record that fails.
  for (ULONG i = 0; i < kSearched && !failed; ++i) failed = !CreateRecordBuffers(records[i], present[i] != 0, frames);
  AsioSettingsReply scratch = DefaultAsioSettings();
  // Read after creation; both the result and the contents are discarded.
  GetSettings(&scratch);
  if (failed) {
    // Frees every record that holds memory, including those created earlier in this call.
    FreeBuffers();
    return false;
  }
  return true;
}

void CAsioDeviceSet::FreeBuffers() {
  ClearChannelFlags();
  if (openCount == 0) return;
  for (CDevOne& record : records) {
    // The dispose request goes only to records holding both blocks; for a closed record, Request
    // sends nothing, but the memory is still freed.
    if (record.bufferMemory == nullptr || record.sharedMemory == nullptr) continue;
    record.Request(IOCTL_ASIO_DISPOSE_BUFFERS, nullptr, 0);
    ReleaseMemory(record.bufferMemory, record.bufferAddress);
    ReleaseMemory(record.sharedMemory, record.shared);
    // ReleaseMemory does not clear addresses, so this is done here; BufferPointers and HoldsMemory
    // then see no buffers.
    record.bufferAddress = nullptr;
    record.shared = nullptr;
  }
}

// Channels are numbered across present records, perDevice at a time. Within a record, the inputs
// come first, then the outputs, with two consecutive halves each. Example with 2 inputs and 2
// outputs: output 1 gives slot 2 × (2 + 1) = 6, so the halves start at 6 and 7 × bytesPerBuffer.
void CAsioDeviceSet::BufferPointers(bool input, LONG channel, void* buffers[2]) const {
  buffers[0] = buffers[1] = nullptr;
  if (channel < 0) return;
  auto c = static_cast<ULONG>(channel);
  const ULONG perDevice = input ? inputsPerDevice : outputsPerDevice;
  for (ULONG i = 0; i < kRecords; ++i) {
    if (!present[i]) continue;
    if (c >= perDevice) {
      c -= perDevice;
      continue;
    }
    const CDevOne& record = records[i];
    // The record that owns the channel has no buffers, so both pointers stay null.
    if (record.bufferAddress == nullptr) return;
    const ULONG slot = input ? 2 * c : 2 * (inputsPerDevice + c);
    for (ULONG half = 0; half < 2; ++half) buffers[half] = record.BufferStart() + SIZE_T{slot + half} * bytesPerBuffer;
    return;
  }
}

bool CAsioDeviceSet::CanRate(ULONG rate) {
  bool accepted = false;
  for (CDevOne& record : records) {
    ASIO_RATE_RECORD request = {0, rate, 0};
    // True when any record accepts the rate and answers with the same rate. A closed record fails
    // its request and counts as a refusal.
    if (record.Request(IOCTL_ASIO_CAN_SAMPLE_RATE, &request, sizeof(request)) && request.Rate == rate) accepted = true;
  }
  return accepted;
}

// The steps in order: check the rate, refuse while Windows audio is active on any open record,
// select the rate on each record, apply it on the master, poll each open record, then read the
// rate back.
bool CAsioDeviceSet::ChangeRate(ULONG rate) {
  if (!CanRate(rate)) return false;
  for (CDevOne& record : records) {
    if (!record.IsOpen()) continue;
    // A second handle: the question goes beside the ASIO connection.
    HANDLE probe = OpenControlDevice(record.path);
    if (probe == INVALID_HANDLE_VALUE) continue;
    ULONG wdmActive = 0;
    DWORD returned = 0;
    BOOL asked = DeviceIoControl(probe, IOCTL_CLK_GET_WDM_ACTIVE, &wdmActive, sizeof(wdmActive), &wdmActive,
                                 sizeof(wdmActive), &returned, nullptr);
    CloseHandle(probe);
    // Windows audio is using the current rate, so the change is refused before any record is
    // touched.
    if (asked && wdmActive != 0) return false;  // Windows audio streams at the current rate
  }
  bool selected = false;
  for (CDevOne& record : records) {
    ASIO_RATE_RECORD request = {0, rate, 0};
    if (record.Request(IOCTL_ASIO_SET_SAMPLE_RATE, &request, sizeof(request))) selected = true;
  }
  if (!selected) return false;
  ASIO_RATE_RECORD apply = {0, rate, 1};
  // The apply step with the last field 1 goes to the master only, after every record has been sent
  // the selection.
  master->Request(IOCTL_ASIO_SET_SAMPLE_RATE, &apply, sizeof(apply));
  for (CDevOne& record : records) {
    if (!record.IsOpen()) continue;
    // Polling never fails the change: after 30 polls it moves on to the next record.
    for (ULONG poll = 0; poll < kRatePolls; ++poll) {
      ASIO_VALUE_RECORD driverRate = {0, kDefaultRate};
      if (!record.Request(IOCTL_CLK_GET_DRIVER_RATE, &driverRate, sizeof(driverRate))) driverRate.Value = kDefaultRate;
      if (driverRate.Value == rate) break;
      Sleep(kRatePollMs);
    }
  }
  ASIO_VALUE_RECORD current = {0, kDefaultRate};
  if (!master->Request(IOCTL_ASIO_GET_SAMPLE_RATE, &current, sizeof(current))) current.Value = kDefaultRate;
  // The rate stored is what the master reports, which may differ from the rate requested.
  sampleRate = current.Value;
  SetClientInfo(*master);
  return true;
}

// Each open record is sent a member open first. The first refusal clears that record's active flag
// and stops without opening the rest.
bool CAsioDeviceSet::OpenStream(HANDLE switchEvent) {
  for (CDevOne& record : records) {
    if (!record.IsOpen()) continue;
    ASIO_OPEN_RECORD member = {0, 0, 0, 0, 0};
    if (!record.Request(IOCTL_ASIO_OPEN, &member, sizeof(member))) {
      record.active = 0;
      return false;
    }
  }
  if (!MasterOpen()) return true;  // the master went away: nothing to start
  // The group open, with the third field 1, carries the switch event.
  ASIO_OPEN_RECORD group = {0, 0, 1, 0, HandleValue(switchEvent)};
  if (!master->Request(IOCTL_ASIO_OPEN, &group, sizeof(group))) {
    master->active = 0;
    return false;
  }
  return true;
}

void CAsioDeviceSet::CloseStream() {
  if (openCount == 0) return;
  // Every close, member or group, zeroes the record's shared positions after the request.
  auto close = [](CDevOne& record, ULONG kind) {
    record.active = 0;
    ASIO_CLOSE_RECORD request = {0, kind, 0};
    record.Request(IOCTL_ASIO_CLOSE, &request, sizeof(request));
    ZeroStreamFields(record.shared);
  };
  for (CDevOne& record : records)
    if (record.IsOpen()) close(record, 0);
  // The master's group close comes last.
  if (MasterOpen()) close(*master, 1);
}

// The dispose request goes out first; Request skips it when the handle is already closed.
void CAsioDeviceSet::DeviceGone(ULONG i) {
  CDevOne& record = records[i];
  record.Request(IOCTL_ASIO_DISPOSE_BUFFERS, nullptr, 0);
  if (record.IsOpen()) Unregister(record);
  record.registration = {};
  if (record.IsOpen()) CloseHandle(record.handle);
  record.handle = INVALID_HANDLE_VALUE;
  // The master moves to the first record still open. If none is open, master keeps pointing at the
  // closed record and MasterOpen turns false.
  if (master == &record) {
    for (CDevOne& other : records) {
      if (other.IsOpen()) {
        master = &other;
        break;
      }
    }
  }
}

void CAsioDeviceSet::LaunchControlPanel() const {
  char commandLine[128];
  // A 32-bit build starts one program and names the settings program as its argument. Other builds
  // start the settings program directly.
  if constexpr (kAsio32BitBuild)
    std::snprintf(commandLine, sizeof(commandLine), "%s %s DrvConfig %d", "Movbrdg3.exe", "Movapanl.exe", 0);
  else
    std::snprintf(commandLine, sizeof(commandLine), "%s DrvConfig %d", "Movapanl.exe", 0);
  // WinExec returns a value above 31 on success. On failure the command line is shown in a message
  // box with the system's default caption.
  if (WinExec(commandLine, SW_SHOW) < 32) MessageBoxA(nullptr, commandLine, nullptr, MB_OK);
}
