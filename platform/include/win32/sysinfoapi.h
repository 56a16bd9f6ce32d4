// Time since the machine started, from its interrupt-time clock.
#pragma once

#include "nt/basetypes.h"

DWORD GetTickCount();
ULONGLONG GetTickCount64();
// The counter runs at 10 MHz, the interrupt-time rate.
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

// "C:\Windows\System32" in every process: the folder of the machine where
// system libraries are installed. Returns the length without the
// terminator, or the size needed with it when uSize is too small.
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
