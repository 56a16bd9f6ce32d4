// The driver object's worker thread: it sleeps on the events the kernel
// driver signals and, at time-critical priority, runs the buffer switches
// (switch event), fetches the kernel's news (status event) and lets go of
// a unit that went away (its device-gone event). The handlers themselves
// are the driver object's (buffer_switch.cpp); this file owns the thread,
// its events and its wait list. The device set it carries is the driver
// object's link to the kernel driver.
#pragma once

#include <windows.h>

#include "asio/device_set.h"

class AsioOurs;

class CThreadBase {
 public:
  virtual ~CThreadBase() = default;

 protected:
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  HANDLE startSync_ = nullptr;
};

class CUsrThread : public CThreadBase {
 public:
  // Creates the exit and user events if missing and the thread if there is
  // none; returns once the thread runs.
  bool Start();
  // Ends the thread (waiting for it without a time limit) and closes the
  // exit and user events; derived classes close their own.
  virtual void Stop();
  HANDLE threadHandle() const { return thread_; }

 protected:
  virtual DWORD Run();
  virtual BOOL OnExitEvent() { return 1; }
  virtual BOOL OnUserEvent() { return 1; }

  HANDLE exitEvent_ = nullptr;
  HANDLE userEvent_ = nullptr;

 private:
  static DWORD WINAPI StartRoutine(LPVOID self);
};

class CAsioTh : public CUsrThread {
 public:
  // Indexes of the ten kernel-signalled events.
  static constexpr ULONG kStatusEvent = CAsioDeviceSet::kRecords;
  static constexpr ULONG kSwitchEvent = CAsioDeviceSet::kRecords + 1;
  static constexpr ULONG kEvents = CAsioDeviceSet::kRecords + 2;

  explicit CAsioTh(AsioOurs* owner) : owner_(owner) {}

  // The ten events, auto-reset and not signalled; false at the first that
  // cannot be made.
  bool CreateEvents();
  void Stop() override;
  HANDLE event(ULONG index) const { return events_[index]; }

  CAsioDeviceSet devices;

 protected:
  DWORD Run() override;

 private:
  AsioOurs* owner_;
  HANDLE events_[kEvents] = {};
  HANDLE waitList_[2 + kEvents] = {};
};
