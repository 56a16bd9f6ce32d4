// Users of the 1 ms system timer resolution: the engine's clients and the
// MIDI input streams of one unit. The count belongs to the USB device and
// has its own spin lock; ExSetTimerResolution is called outside it.
// PASSIVE_LEVEL.
#pragma once

#include <wdm.h>

struct TIMER_RESOLUTION_USERS {
  LONG Count;
  KSPIN_LOCK Lock;
};

VOID InitializeTimerResolutionUsers(TIMER_RESOLUTION_USERS* users);
// The first holder sets 1 ms; the last release restores the default.
VOID HoldTimerResolution(TIMER_RESOLUTION_USERS* users);
VOID ReleaseTimerResolution(TIMER_RESOLUTION_USERS* users);
