/*
 * Counts the holders of the 1 ms timer resolution under a spin lock. The first hold requests 10000
 * in 100 ns units, which is 1 ms, and the last release restores the default. Both calls are made
 * after the lock is dropped.
 */
#include "driver/usb/timer_resolution_users.h"

VOID InitializeTimerResolutionUsers(TIMER_RESOLUTION_USERS* users) {
  users->Count = 0;
  KeInitializeSpinLock(&users->Lock);
}

VOID HoldTimerResolution(TIMER_RESOLUTION_USERS* users) {
  KIRQL irql;
  KeAcquireSpinLock(&users->Lock, &irql);
  const bool first = users->Count++ == 0;
  KeReleaseSpinLock(&users->Lock, irql);
  if (first) ExSetTimerResolution(10000, TRUE);
}

VOID ReleaseTimerResolution(TIMER_RESOLUTION_USERS* users) {
  KIRQL irql;
  KeAcquireSpinLock(&users->Lock, &irql);
  const bool last = --users->Count <= 0;
  if (last) users->Count = 0;  // a stray release must not swallow the next hold
  KeReleaseSpinLock(&users->Lock, irql);
  if (last) ExSetTimerResolution(0, FALSE);
}
