/*
 * Turns buffer frames, rate and level into a lead and offset; c, the frames per request from the
 * level's row, picks one of three formulas by how n compares with it.
 */
#include "asio/latency_computation.h"

namespace {

constexpr ULONG kLevels = 10;
constexpr ULONG kRequestMs[kLevels] = {1, 1, 1, 1, 2, 3, 3, 4, 5, 10};      // T1
constexpr ULONG kExtraAllowance[kLevels] = {0, 1, 1, 1, 1, 0, 0, 0, 0, 0};  // L3

// Compared unsigned, so a negative operand wins.
ULONG LargerUnsigned(LONG a, LONG b) { return static_cast<ULONG>(a) > static_cast<ULONG>(b) ? a : b; }

}  // namespace

bool ComputeAsioLatency(ULONG frames, ULONG rate, ULONG level, AsioLatencyParts* parts) {
  if (frames == 0 || rate == 0) return false;
  if (level >= kLevels) level = kLevels - 1;
  // Frames per request, and the allowance of the short-request levels.
  const auto c = static_cast<LONG>(kRequestMs[level] * rate / 1000);
  const auto extra = static_cast<LONG>(kExtraAllowance[level] ? 11 * rate / 44100 : 0);
  // Under two frames, the c - 1 divisors below would be zero.
  if (c < 2) return false;
  const auto n = static_cast<LONG>(frames);
  LONG p, q;
  if (n < c) {
    p = n * ((c + n) / n) - c + 1;
    q = 2 * c + 2 - n * ((c + 1) / n) + extra;
  } else {
    const double fraction = static_cast<double>(n) / (c - 1) - n / (c - 1);
    const auto x = static_cast<LONG>(fraction * (c + 1) + 1.0 + (n - c + 1));
    if (n > c) {
      p = x;
      LONG d = 0;
      if (static_cast<ULONG>(p) >= static_cast<ULONG>(n)) {
        d = p - n + 1;
        p = n - d;
      }
      // Example: n = 64, r = 48000, level 0 give c = 48, x = 35, so p = 35 and q = 2 * 49 - 64 + 1
      // + 48 = 83.
      q = ((n - 2 + c) / (c - 1)) * (c + 1) - n + 1 + c + d + extra;
    } else {
      p = static_cast<LONG>(LargerUnsigned(n * ((c + n) / n) - c + 1, x));
      q = static_cast<LONG>(
              LargerUnsigned(2 * c + 2 - n * ((c + 1) / n), c + ((c + n - 2) / (c - 1)) * (c + 1) - n + 1)) +
          extra;
      // A lead reaching n is folded below it; the excess goes into q.
      if (static_cast<ULONG>(p) >= static_cast<ULONG>(n)) {
        const LONG d = p - n + 1;
        p = n - d;
        q += d;
      }
    }
  }
  parts->lead = static_cast<ULONG>(p);
  parts->offset = static_cast<ULONG>(q);
  return true;
}
