// The worker thread's life and its wait loop.

#include "asio/asio_thread.h"

#include "asio/asio_ours.h"

namespace {

// The handle is taken by reference and nulled, so a second close does nothing.
void CloseEvent(HANDLE& event) {
  if (event != nullptr) CloseHandle(event);
  event = nullptr;
}

}  // namespace

DWORD WINAPI CUsrThread::StartRoutine(LPVOID self) {
  auto* thread = static_cast<CUsrThread*>(self);
  // Signalling before the loop starts releases Start's wait.
  SetEvent(thread->startSync_);
  return thread->Run();
}

bool CUsrThread::Start() {
  // Auto-reset events: each wait consumes one signal.
  if (exitEvent_ == nullptr) exitEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (userEvent_ == nullptr) userEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (exitEvent_ == nullptr || userEvent_ == nullptr) {
    CloseEvent(exitEvent_);
    CloseEvent(userEvent_);
    return false;
  }
  // A running thread is kept, and only its missing events are made again.
  if (thread_ != nullptr) return true;
  startSync_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (startSync_ == nullptr) return false;
  thread_ = CreateThread(nullptr, 0, StartRoutine, this, 0, &threadId_);
  // Start returns only after the new thread has entered StartRoutine; startSync_ is closed either
  // way.
  if (thread_ != nullptr) WaitForSingleObject(startSync_, INFINITE);
  CloseEvent(startSync_);
  return thread_ != nullptr;
}

void CUsrThread::Stop() {
  // Run returns once OnExitEvent reports true, which the base version always does. Stop waits for
  // that without a time limit.
  if (exitEvent_ != nullptr) SetEvent(exitEvent_);
  if (thread_ != nullptr) {
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  thread_ = nullptr;
  threadId_ = 0;
  CloseEvent(exitEvent_);
  CloseEvent(userEvent_);
}

DWORD CUsrThread::Run() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  for (;;) {
    HANDLE events[2] = {exitEvent_, userEvent_};
    // When both events are signalled, index 0 wins.
    DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) {
      if (OnExitEvent()) return 1;
    } else if (which == WAIT_OBJECT_0 + 1) {
      OnUserEvent();
    }
  }
}

bool CAsioTh::CreateEvents() {
  for (HANDLE& event : events_) {
    if (event == nullptr) event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return false;
  }
  // Slots 0 and 1 are left for the exit and user events. Run writes them before each wait, since
  // Start creates them after this call.
  for (ULONG i = 0; i < kEvents; ++i) waitList_[2 + i] = events_[i];
  return true;
}

void CAsioTh::Stop() {
  CUsrThread::Stop();
  // The kernel events are closed only after the thread has ended, so it never waits on a closed
  // handle.
  for (HANDLE& event : events_) CloseEvent(event);
}

DWORD CAsioTh::Run() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
  for (;;) {
    waitList_[0] = exitEvent_;
    waitList_[1] = userEvent_;
    // The lowest signalled index wins, so the exit event ends the thread
    // even while switch events are pending.
    DWORD which = WaitForMultipleObjects(2 + kEvents, waitList_, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) {
      if (OnExitEvent()) return 1;
    } else if (which == WAIT_OBJECT_0 + 1) {
      OnUserEvent();
    } else if (which >= WAIT_OBJECT_0 + 2 && which < WAIT_OBJECT_0 + 2 + CAsioDeviceSet::kRecords) {
      // The wait index minus two is the record: WAIT_OBJECT_0 + 3 reports record 1.
      owner_->OnDeviceGone(which - WAIT_OBJECT_0 - 2);
    } else if (which == WAIT_OBJECT_0 + 2 + kStatusEvent) {
      owner_->OnStatusEvent();
    } else if (which == WAIT_OBJECT_0 + 2 + kSwitchEvent) {
      owner_->OnSwitchEvent();
    }
  }
}
