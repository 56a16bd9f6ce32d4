// A small user-mode ASIO client for tests: what the ASIO driver does toward
// the kernel, and nothing else. It opens a control device with CreateFile,
// allocates the shared block (header plus 64-buffer rings) with
// GlobalAlloc, creates its events with CreateEvent and talks to the kernel
// only through DeviceIoControl. Use it from a thread of a simulated
// user-mode process (Rig::RunClient); the thread handle given to
// RegisterEvents is the one the kernel's watcher follows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>

#include "common/asio_records.h"
#include "common/asio_shared_block.h"

namespace asiotest {

class AsioTestClient {
 public:
  static constexpr ULONG kInputs = 10;
  static constexpr ULONG kOutputs = 4;

  // `thirtyTwoBit`: send the 32-bit layout of the create-buffers record, as
  // a 32-bit ASIO driver does.
  explicit AsioTestClient(int deviceNumber, bool thirtyTwoBit = false);
  // Lets go of everything still held, as an orderly client does.
  ~AsioTestClient();
  AsioTestClient(const AsioTestClient&) = delete;
  AsioTestClient& operator=(const AsioTestClient&) = delete;

  // CreateFile on "\\.\Movakern00N" and the three events.
  bool Open();
  bool IsOpen() const { return device_ != INVALID_HANDLE_VALUE; }
  // One request with `record` as input and output; the Win32 error, 0 on
  // success.
  DWORD Request(ULONG code, void* record, DWORD size);

  // The registration block as the ASIO driver sends it; `thread` is the
  // client's ASIO thread (null: no watcher).
  DWORD RegisterEvents(HANDLE thread, bool statusEvent = true);
  DWORD UnregisterEvents();
  const ASIO_EVENT_RECORD& registration() const { return registration_; }

  // Allocates a fresh shared block for `bufferFrames` (sample size from the
  // kernel) and hands it over; the block is kept only when the kernel
  // accepted it.
  DWORD CreateBuffers(ULONG bufferFrames);
  DWORD DisposeBuffers();
  // Member open, then the group open with the switch event.
  DWORD Start();
  // Member close, then group close, and the client's fields reset.
  DWORD Stop();

  // The ASIO driver's first step: the group runs at the unit's engine rate.
  ULONG UseActiveRate();
  // The ASIO driver's rate change: the engine's rate (flag 0), then the
  // group's (flag 1). The Win32 error of the first, 0 on success.
  DWORD ChangeRate(ULONG rate);
  // The buffer switches of every slot the kernel completed since the last
  // call, as the ASIO driver's thread does them: `onSlot(slot)` sees the
  // slot's input buffers through InputSlot; then the read offset, the
  // write offset and clientSlot move on. Returns the slots switched.
  ULONG SwitchCompletedSlots(const std::function<void(ULONG slot)>& onSlot);
  const uint8_t* InputSlot(ULONG channel) const;

  ULONG SampleSize();
  ULONG FetchEventFlags();
  ULONG SampleRate();
  // (slot, time on the caller's clock) of the published pair.
  ASIO_SAMPLE_POSITION_RECORD SamplePosition(ULONG callerTimeMs);
  ASIO_BUFFER_SIZE_RECORD BufferSize();

  AsioSharedBlock* block() const { return block_; }
  ULONG bufferFrames() const { return bufferFrames_; }
  ULONG sampleBytes() const { return sampleBytes_; }
  ULONG ringBytes() const { return bufferFrames_ * kAsioRingSlots * sampleBytes_; }
  uint8_t* InputRing(ULONG channel) const;
  uint8_t* OutputRing(ULONG channel) const;
  // The shared block's allocation: handle, size as GlobalSize reports it.
  HGLOBAL blockMemory() const { return blockMemory_; }

  HANDLE device() const { return device_; }
  HANDLE switchEvent() const { return switchEvent_; }
  HANDLE statusEvent() const { return statusEvent_; }
  HANDLE deviceGoneEvent() const { return deviceGoneEvent_; }

  // Closes the device handle only (a client that lets go abruptly).
  void CloseDevice();
  // Frees the shared block's memory without telling the kernel.
  void FreeBlock();

 private:
  int deviceNumber_;
  bool thirtyTwoBit_;
  HANDLE device_ = INVALID_HANDLE_VALUE;
  HANDLE switchEvent_ = nullptr;
  HANDLE statusEvent_ = nullptr;
  HANDLE deviceGoneEvent_ = nullptr;
  ASIO_EVENT_RECORD registration_ = {};
  bool registered_ = false;
  HGLOBAL blockMemory_ = nullptr;
  AsioSharedBlock* block_ = nullptr;
  ULONG bufferFrames_ = 0;
  ULONG sampleBytes_ = 0;
  bool buffersCreated_ = false;
  bool started_ = false;
};

// A thread of the calling user-mode process (CreateThread) running `body`:
// the client's ASIO thread, whose handle the kernel's watcher follows.
class ClientThread {
 public:
  explicit ClientThread(std::function<void()> body);
  ~ClientThread();  // joins
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  HANDLE handle() const { return handle_; }
  // Lets the body run past WaitForGo.
  void Go();
  // Called by the body: waits until the creator has the handle.
  void WaitForGo();
  void Join();

 private:
  static DWORD WINAPI Routine(LPVOID self);
  std::function<void()> body_;
  HANDLE go_;
  HANDLE handle_ = nullptr;
};

}  // namespace asiotest
