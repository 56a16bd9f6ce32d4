// A recursive lock of the driver object (a critical section) and its scope
// guard. Which lock guards what, and their order, is stated in
// asio_ours.h where the four locks live.
#pragma once

#include <windows.h>

class CRecursiveLock {
 public:
  CRecursiveLock() { InitializeCriticalSection(&section_); }
  ~CRecursiveLock() { DeleteCriticalSection(&section_); }
  CRecursiveLock(const CRecursiveLock&) = delete;
  CRecursiveLock& operator=(const CRecursiveLock&) = delete;
  void Enter() { EnterCriticalSection(&section_); }
  void Leave() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

class CLockScope {
 public:
  explicit CLockScope(CRecursiveLock& lock) : lock_(lock) { lock_.Enter(); }
  ~CLockScope() { lock_.Leave(); }
  CLockScope(const CLockScope&) = delete;
  CLockScope& operator=(const CLockScope&) = delete;

 private:
  CRecursiveLock& lock_;
};
