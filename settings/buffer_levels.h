// What a buffer level (the settings record's BufSize2, 0..9) means, as the
// settings dialog shows and enforces it. Pure functions; no Win32 calls.
#pragma once

#include <windows.h>

namespace movapanl {

inline constexpr int kMinLevel = 0;
inline constexpr int kMaxLevel = 9;
inline constexpr int kDefaultLevel = 5;
inline constexpr int kLevelCount = kMaxLevel + 1;

// Milliseconds per USB request and requests in flight: the driver's
// request geometry at each level.
inline constexpr int kMillisecondsPerRequest[kLevelCount] = {1, 1, 1, 1, 2, 3, 3, 4, 5, 10};
inline constexpr int kRequestsInFlight[kLevelCount] = {2, 3, 3, 4, 4, 4, 4, 4, 5, 7};
// The MIDI interface's alternate setting that suits each level.
inline constexpr ULONG kMidiInLite[kLevelCount] = {1, 1, 1, 1, 1, 0, 0, 0, 0, 0};

// The driver's ASIO buffer sizes by rate class (up to 48, 96, 192 and
// 384 kHz) and level.
inline constexpr ULONG kAsioClassTopRate[] = {48000, 96000, 192000, 384000};
inline constexpr ULONG kAsioSamples[4][kLevelCount] = {
    {48, 48, 64, 96, 128, 256, 384, 512, 1024, 2048},
    {96, 96, 128, 192, 256, 512, 768, 1024, 2048, 4096},
    {192, 192, 256, 384, 512, 1024, 1536, 2048, 4096, 8192},
    {384, 384, 512, 768, 1024, 2048, 3072, 4096, 8192, 16384},
};

// Rates of the (hidden) rate list, in order.
inline constexpr ULONG kListedRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800};

constexpr int ClampLevel(int level) { return level < kMinLevel ? kMinLevel : level > kMaxLevel ? kMaxLevel : level; }

// The largest offset an enabled option may hold at a level.
constexpr LONG OptionLimit(int level) {
  const int l = ClampLevel(level);
  return kMillisecondsPerRequest[l] * kRequestsInFlight[l];
}

// The ASIO buffer the driver uses at `rate` and `level`; above 384 kHz
// about 3.4 ms rounded up to 16 frames, whatever the level.
constexpr ULONG AsioBufferSamples(ULONG rate, int level) {
  for (int row = 0; row < 4; ++row)
    if (rate <= kAsioClassTopRate[row]) return kAsioSamples[row][ClampLevel(level)];
  const LONG wide = static_cast<LONG>(rate);
  return static_cast<ULONG>(((wide * 34 + 9999) / 10000 + 15) / 16 * 16);
}

}  // namespace movapanl
