// The driver's side of the conversation with the kernel driver: one record
// per possible control device ("\\.\Movakern001" to 008; only the first
// four are searched and at most one, the master, is ever open), the
// requests sent to it, the memory shared with it and the buffers handed to
// the host. Called by the driver object (host threads, under its apiLock or
// callbackLock as noted there) and by the worker thread.
#pragma once

#include <windows.h>

#include "common/asio_records.h"
#include "common/asio_shared_block.h"
#include "common/settings_record.h"

// The settings reply: the kernel's record and its result word.
struct AsioSettingsReply {
  SETTINGS_RECORD record;
  ULONG result;
};
static_assert(sizeof(AsioSettingsReply) == 340);
static_assert(offsetof(AsioSettingsReply, record.BufSize2) == 0x120);

// The defaults the driver holds before its first read.
AsioSettingsReply DefaultAsioSettings();

struct CDevOne {
  ULONG index = 0;
  char path[MAX_PATH] = {};
  HANDLE handle = INVALID_HANDLE_VALUE;
  HGLOBAL bufferMemory = nullptr;  // the host's buffers
  BYTE* bufferAddress = nullptr;
  HGLOBAL sharedMemory = nullptr;  // the block shared with the kernel driver
  AsioSharedBlock* shared = nullptr;
  ASIO_EVENT_RECORD registration = {};
  ULONG clientWord = 0;
  ULONG active = 0;

  bool IsOpen() const { return handle != INVALID_HANDLE_VALUE; }
  bool HoldsMemory() const { return bufferAddress != nullptr && shared != nullptr; }
  // One request with `record` as input and output, both `size` bytes;
  // false, and nothing sent, when the record is closed.
  bool Request(ULONG code, void* record, DWORD size) const;
  // The first 64-byte boundary of the buffer memory.
  BYTE* BufferStart() const;
  BYTE* RingArea() const { return reinterpret_cast<BYTE*>(shared) + sizeof(AsioSharedBlock); }
};

class CAsioDeviceSet {
 public:
  static constexpr ULONG kRecords = 8;
  static constexpr ULONG kSearched = 4;
  static constexpr ULONG kMaxFrames = 16384;
  static constexpr ULONG kChannelFlags = 512;

  CAsioDeviceSet();

  // Open (the events exist and the worker runs): finds the master among
  // records 1 to 4 and registers the thread's events with it. A failed open
  // may leave records open: the caller ends its worker, then calls Close().
  bool Open(HANDLE statusEvent, const HANDLE deviceGoneEvents[kRecords], HANDLE workerThread);
  // Tells the kernel driver to stop signalling this object's events. The
  // destruction calls it before it ends the worker thread, so the worker is
  // gone before Close() takes away the records it reads.
  void UnregisterAll();
  // Unregisters (unless UnregisterAll() did) and closes every open record.
  void Close();
  bool HasDevice() const { return openCount > 0 && master != nullptr; }
  bool MasterOpen() const { return master != nullptr && master->IsOpen(); }
  bool MasterActive() const { return MasterOpen() && master->active != 0; }

  bool CreateBuffers(ULONG frames);
  void FreeBuffers();
  // The two halves of a channel's host buffer, or nulls.
  void BufferPointers(bool input, LONG channel, void* buffers[2]) const;

  bool CanRate(ULONG rate);
  bool ChangeRate(ULONG rate);
  bool OpenStream(HANDLE switchEvent);
  void CloseStream();
  // The kernel driver let go of record `i` (its device-gone event).
  void DeviceGone(ULONG i);
  // Starts the settings program; a failed start shows a message box.
  void LaunchControlPanel() const;

  // Requests to the master; each answers its default when it fails.
  bool GetBufferSize(ASIO_BUFFER_SIZE_RECORD* sizes) const;
  bool GetLatencies(ULONG* input, ULONG* output) const;
  bool GetSettings(AsioSettingsReply* settings) const;
  bool SamplePosition(ULONG nowMs, ULONG* slotTimeMs, ULONG* slot) const;
  bool FetchEventFlags(ULONG* flags) const;
  ULONG DriverRate() const;
  void SyncBusTime();

  CDevOne records[kRecords];
  ULONG present[kRecords] = {};
  CDevOne* master = nullptr;
  ULONG openCount = 0;
  ULONG inputsPerDevice = 0;
  ULONG outputsPerDevice = 0;
  ULONG bytesPerSample = 0;
  ULONG bytesPerBuffer = 0;
  ULONG sampleRate = 0;
  ULONG inputActive[kChannelFlags] = {};
  ULONG outputActive[kChannelFlags] = {};

 private:
  bool FindMaster(HANDLE statusEvent, const HANDLE deviceGoneEvents[kRecords], HANDLE workerThread);
  bool CreateRecordBuffers(CDevOne& record, bool isPresent, ULONG frames);
  void Unregister(CDevOne& record);
  void SetClientInfo(CDevOne& record) const;
  void ClearChannelFlags();

  bool unregistered_ = false;
};
