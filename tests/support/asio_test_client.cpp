/*
 * Drives the device's ASIO control codes from a test process and shares a memory block with the
 * kernel. Each request sends one record in place and reads the reply back from the same record.
 * CreateBuffers allocates a header plus per-channel rings and passes the block's address to the
 * device. Start opens the member stream and then the group stream. SwitchCompletedSlots consumes
 * the slots the kernel has filled, and Stop closes both streams and resets positions in the block.
 * The destructor undoes the completed steps in reverse. ClientThread runs a body on its own
 * thread, gated by a go event.
 */
#include "tests/support/asio_test_client.h"

#include <cstring>
#include <string>
#include <utility>

#include "common/control_codes.h"

namespace asiotest {

namespace {

constexpr ULONG kHeaderBytes = sizeof(AsioSharedBlock);

// Handles travel in the records as 64-bit words, whatever the bitness of the process.
ULONGLONG HandleWord(HANDLE handle) { return reinterpret_cast<ULONG_PTR>(handle); }

}  // namespace

AsioTestClient::AsioTestClient(int deviceNumber, bool thirtyTwoBit)
    : deviceNumber_(deviceNumber), thirtyTwoBit_(thirtyTwoBit) {}

AsioTestClient::~AsioTestClient() {
  if (IsOpen()) {
    if (started_) Stop();
    if (buffersCreated_) DisposeBuffers();
    if (registered_) UnregisterEvents();
    CloseDevice();
  }
  FreeBlock();
  for (HANDLE event : {switchEvent_, statusEvent_, deviceGoneEvent_}) {
    if (event != nullptr) CloseHandle(event);
  }
}

bool AsioTestClient::Open() {
  // Appends a single digit, so device 1 gives "\\.\Movakern001" and only numbers 0 to 9 form a
  // valid name.
  const std::u16string path = u"\\\\.\\Movakern00" + std::u16string(1, char16_t(u'0' + deviceNumber_));
  device_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED, nullptr);
  if (device_ == INVALID_HANDLE_VALUE) return false;
  // All three events are auto-reset and start unsignaled. Open reports success only if every event
  // was created.
  switchEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  statusEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  deviceGoneEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return switchEvent_ != nullptr && statusEvent_ != nullptr && deviceGoneEvent_ != nullptr;
}

DWORD AsioTestClient::Request(ULONG code, void* record, DWORD size) {
  DWORD returned = 0;
  // The same buffer serves as input and output, so the device's reply overwrites the record that
  // callers read back. Returns 0 on success, otherwise the Win32 error.
  if (DeviceIoControl(device_, code, record, size, record, size, &returned, nullptr)) return 0;
  return GetLastError();
}

DWORD AsioTestClient::RegisterEvents(HANDLE thread, bool statusEvent) {
  ASIO_EVENT_RECORD record = {};
  record.StatusFlag = statusEvent ? 1 : 0;
  record.StatusEvent = HandleWord(statusEvent_);
  record.DeviceGoneEvent = HandleWord(deviceGoneEvent_);
  record.ClientThread = HandleWord(thread);
  const DWORD error = Request(IOCTL_ASIO_REGISTER_EVENTS, &record, sizeof(record));
  // A refused registration leaves an earlier one in place.
  if (error == 0) {
    registration_ = record;
    registered_ = true;
  }
  return error;
}

DWORD AsioTestClient::UnregisterEvents() {
  // Sends back the exact record that registration stored.
  const DWORD error = Request(IOCTL_ASIO_UNREGISTER_EVENTS, &registration_, sizeof(registration_));
  registration_.StatusFlag = 0;
  registered_ = false;
  return error;
}

ULONG AsioTestClient::UseActiveRate() {
  // The record is read whether or not the request succeeds, so 44100 is returned if it fails. The
  // same rate is then set with the last field 1.
  ASIO_VALUE_RECORD active = {0, 44100};
  Request(IOCTL_CLK_GET_ACTIVE_RATE, &active, sizeof(active));
  ASIO_RATE_RECORD rate = {0, active.Value, 1};
  Request(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate));
  return active.Value;
}

DWORD AsioTestClient::ChangeRate(ULONG rate) {
  ASIO_RATE_RECORD engine = {0, rate, 0};
  // The rate is sent with the last field 0 and then 1. A failure on the first send skips the
  // second.
  const DWORD error = Request(IOCTL_ASIO_SET_SAMPLE_RATE, &engine, sizeof(engine));
  if (error != 0) return error;
  ASIO_RATE_RECORD group = {0, rate, 1};
  return Request(IOCTL_ASIO_SET_SAMPLE_RATE, &group, sizeof(group));
}

namespace {

// Volatile access makes every read and write touch the memory the kernel also updates, instead of
// a cached copy.
ULONG ReadShared(const ULONG& field) { return *static_cast<const volatile ULONG*>(&field); }
void WriteShared(ULONG& field, ULONG value) { *static_cast<volatile ULONG*>(&field) = value; }

// Moves an (offset, wraps) pair on by `bytes` in a ring of `size` bytes.
void AdvanceRing(ULONG& offset, ULONG& wraps, ULONG bytes, ULONG size) {
  // Example in a 4096-byte ring: offset 3000 plus 1024 gives 4024. A further 1024 gives 5048,
  // which becomes 952 with wraps incremented. At most one wrap is counted per call.
  ULONG next = ReadShared(offset) + bytes;
  if (next >= size) {
    next -= size;
    WriteShared(wraps, ReadShared(wraps) + 1);
  }
  WriteShared(offset, next);
}

}  // namespace

ULONG AsioTestClient::SwitchCompletedSlots(const std::function<void(ULONG slot)>& onSlot) {
  if (block_ == nullptr) return 0;
  const ULONG bytes = bufferFrames_ * sampleBytes_;
  ULONG switched = 0;
  // Handles slots from clientSlot up to kernelSlot. Both are reread on every pass, so slots the
  // kernel completes during the loop are handled too.
  for (ULONG slot = ReadShared(block_->clientSlot); slot != ReadShared(block_->kernelSlot);
       slot = ReadShared(block_->clientSlot)) {
    onSlot(slot);
    AdvanceRing(block_->inputReadOffset, block_->inputReadWraps, bytes, ringBytes());
    AdvanceRing(block_->outputWriteOffset, block_->outputWriteWraps, bytes, ringBytes());
    // clientSlot advances only after onSlot and both offsets, so the kernel never sees the slot
    // released early.
    WriteShared(block_->clientSlot, (slot + 1) % kAsioRingSlots);
    ++switched;
  }
  return switched;
}

const uint8_t* AsioTestClient::InputSlot(ULONG channel) const {
  return InputRing(channel) + ReadShared(block_->inputReadOffset);
}

ULONG AsioTestClient::SampleSize() {
  // Returns 2 if the request fails.
  ASIO_VALUE_RECORD record = {0, 2};
  Request(IOCTL_ASIO_GET_SAMPLE_SIZE, &record, sizeof(record));
  return record.Value;
}

ULONG AsioTestClient::FetchEventFlags() {
  ASIO_VALUE_RECORD record = {};
  return Request(IOCTL_ASIO_FETCH_EVENT_FLAGS, &record, sizeof(record)) == 0 ? record.Value : 0;
}

ULONG AsioTestClient::SampleRate() {
  ASIO_VALUE_RECORD record = {0, 44100};
  Request(IOCTL_ASIO_GET_SAMPLE_RATE, &record, sizeof(record));
  return record.Value;
}

ASIO_SAMPLE_POSITION_RECORD AsioTestClient::SamplePosition(ULONG callerTimeMs) {
  ASIO_SAMPLE_POSITION_RECORD record = {0, callerTimeMs, 0, 0};
  Request(IOCTL_ASIO_GET_SAMPLE_POSITION, &record, sizeof(record));
  return record;
}

ASIO_BUFFER_SIZE_RECORD AsioTestClient::BufferSize() {
  ASIO_BUFFER_SIZE_RECORD record = {};
  Request(IOCTL_ASIO_GET_BUFFER_SIZE, &record, sizeof(record));
  return record;
}

DWORD AsioTestClient::CreateBuffers(ULONG bufferFrames) {
  const ULONG sampleBytes = SampleSize();
  // The block holds one ring per input and output channel, each of kAsioRingSlots buffers of
  // bufferFrames samples, after the header.
  const SIZE_T bytes = SIZE_T{bufferFrames} * sampleBytes * (kInputs + kOutputs) * kAsioRingSlots +
                       kHeaderBytes;
  // Zero-initialised, so every offset and slot starts at 0. The lock gives a fixed address that
  // stays valid until FreeBlock.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (memory == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* block = static_cast<AsioSharedBlock*>(GlobalLock(memory));
  // The header size goes in as one 8-byte value, so kernelPosition starts
  // at 0.
  const ULONGLONG header = kHeaderBytes;
  std::memcpy(block, &header, sizeof(header));

  DWORD error;
  const auto length = static_cast<ULONG>(GlobalSize(memory));
  if (thirtyTwoBit_) {
    // The 32-bit record carries the block's address truncated to 32 bits.
    ASIO_CREATE_BUFFERS_RECORD32 record = {0, bufferFrames, bufferFrames * kAsioRingSlots,
                                           static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(block)),
                                           length};
    error = Request(IOCTL_ASIO_CREATE_BUFFERS, &record, sizeof(record));
  } else {
    ASIO_CREATE_BUFFERS_RECORD record = {0, bufferFrames, bufferFrames * kAsioRingSlots, 0,
                                         reinterpret_cast<ULONG_PTR>(block), length, 0};
    error = Request(IOCTL_ASIO_CREATE_BUFFERS, &record, sizeof(record));
  }
  // On refusal only the new block is freed; any earlier block and its fields stay as they were.
  if (error != 0) {
    GlobalUnlock(memory);
    GlobalFree(memory);
    return error;
  }
  FreeBlock();
  blockMemory_ = memory;
  block_ = block;
  bufferFrames_ = bufferFrames;
  sampleBytes_ = sampleBytes;
  buffersCreated_ = true;
  // Ring sizes are written into the header only after the device has accepted the block.
  block_->inputRingSize = ringBytes();
  block_->outputRingSize = ringBytes();
  return 0;
}

DWORD AsioTestClient::DisposeBuffers() {
  // The flag is cleared first, so the destructor never retries even if the request fails.
  buffersCreated_ = false;
  return Request(IOCTL_ASIO_DISPOSE_BUFFERS, nullptr, 0);
}

DWORD AsioTestClient::Start() {
  ASIO_OPEN_RECORD member = {0, 0, 0, 0, 0};
  DWORD error = Request(IOCTL_ASIO_OPEN, &member, sizeof(member));
  if (error != 0) return error;
  // The group open carries the switch event. started_ is set only when both the member and the
  // group opens succeed.
  ASIO_OPEN_RECORD group = {0, 0, 1, 0, HandleWord(switchEvent_)};
  error = Request(IOCTL_ASIO_OPEN, &group, sizeof(group));
  started_ = error == 0;
  return error;
}

DWORD AsioTestClient::Stop() {
  // Both closes are always sent. The member's error, if any, is reported ahead of the group's.
  started_ = false;
  ASIO_CLOSE_RECORD member = {0, 0, 0};
  const DWORD memberError = Request(IOCTL_ASIO_CLOSE, &member, sizeof(member));
  ASIO_CLOSE_RECORD group = {0, 1, 0};
  const DWORD groupError = Request(IOCTL_ASIO_CLOSE, &group, sizeof(group));
  if (block_ != nullptr) {
    // The client's side of a stream close: positions and slots start over.
    std::memset(reinterpret_cast<uint8_t*>(block_) + 0x04, 0, 0x14);
    std::memset(reinterpret_cast<uint8_t*>(block_) + 0x28, 0, 0x10);
    std::memset(reinterpret_cast<uint8_t*>(block_) + 0x50, 0, 0x10);
  }
  return memberError != 0 ? memberError : groupError;
}

uint8_t* AsioTestClient::InputRing(ULONG channel) const {
  // Channel rings follow the header back to back, with output rings placed after all the input
  // rings.
  return reinterpret_cast<uint8_t*>(block_) + kHeaderBytes + SIZE_T{channel} * ringBytes();
}

uint8_t* AsioTestClient::OutputRing(ULONG channel) const { return InputRing(kInputs + channel); }

void AsioTestClient::CloseDevice() {
  if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
  device_ = INVALID_HANDLE_VALUE;
}

void AsioTestClient::FreeBlock() {
  if (blockMemory_ == nullptr) return;
  GlobalUnlock(blockMemory_);
  GlobalFree(blockMemory_);
  blockMemory_ = nullptr;
  block_ = nullptr;
}

ClientThread::ClientThread(std::function<void()> body)
    : body_(std::move(body)), go_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  handle_ = CreateThread(nullptr, 0, &ClientThread::Routine, this, 0, nullptr);
}

ClientThread::~ClientThread() {
  Join();
  CloseHandle(go_);
}

DWORD WINAPI ClientThread::Routine(LPVOID self) {
  static_cast<ClientThread*>(self)->body_();
  return 0;
}

void ClientThread::Go() { SetEvent(go_); }

void ClientThread::WaitForGo() { WaitForSingleObject(go_, INFINITE); }

void ClientThread::Join() {
  if (handle_ == nullptr) return;
  // Signalling go first lets a body blocked in WaitForGo finish. Without it, Join would wait
  // forever.
  Go();
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace asiotest
