// The ASIO driver's latency arithmetic: for a buffer of n frames at rate r
// and buffer level L, the render lead p and the output offset q (frames)
// that getLatencies adds to the kernel's figures and start presets in the
// shared block. The same computation as the kernel driver's ring leads,
// with the driver's own level tables. Pure; any thread.
#pragma once

#include <windows.h>

struct AsioLatencyParts {
  ULONG lead;    // p
  ULONG offset;  // q
};

// False (nothing computed) when n or r is 0, or the rate gives fewer than
// two frames per request. A level above 9 reads as 9.
bool ComputeAsioLatency(ULONG frames, ULONG rate, ULONG level, AsioLatencyParts* parts);
