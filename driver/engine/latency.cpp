/*
 * Maps a buffer level to milliseconds per request, requests in flight and an ASIO allowance
 * through three ten-entry tables, reading any level above 9 as 9, and builds the reported
 * latencies from them. The device latency C1 is looked up by exact rate; its odd frame goes to the
 * input share and the rest to the output share. AsioRingOffsets derives the ring lead and offset
 * from the buffer size and the frames per request, AsioBufferFrames picks a buffer size by rate
 * class, and AsioLatencies adds device share, filter delay and frames in flight, scaled to the
 * group rate.
 */
#include "driver/engine/latency.h"

#include "driver/engine/filter_bank.h"

namespace {

constexpr ULONG kRequestMilliseconds[kBufferLevels] = {1, 1, 1, 1, 2, 3, 3, 4, 5, 10};
constexpr ULONG kRequestsInFlight[kBufferLevels] = {2, 3, 3, 4, 4, 4, 4, 4, 5, 7};
constexpr ULONG kExtraAllowance[kBufferLevels] = {0, 1, 1, 1, 1, 0, 0, 0, 0, 0};

// A stored level can come from user mode unchecked; never index past 9.
ULONG Level(ULONG bufferLevel) {
  return bufferLevel < kBufferLevels ? bufferLevel : kBufferLevels - 1;
}

}  // namespace

ULONG RequestMilliseconds(ULONG bufferLevel) { return kRequestMilliseconds[Level(bufferLevel)]; }
ULONG RequestsInFlight(ULONG bufferLevel) { return kRequestsInFlight[Level(bufferLevel)]; }
ULONG AsioExtraAllowance(ULONG bufferLevel) { return kExtraAllowance[Level(bufferLevel)]; }

ULONG DeviceLatencyFrames(const DEVICE_LATENCY_ROW* table, ULONG rate) {
  // The scan ends at the first row whose rate is 0, so rows after it are never read.
  for (ULONG row = 0; row < kDeviceLatencyRows && table[row].Rate != 0; ++row) {
    if (static_cast<ULONG>(table[row].Rate) == rate) return static_cast<ULONG>(table[row].Frames);
  }
  return 0;
}

ULONG InputDeviceLatency(const DEVICE_LATENCY_ROW* table, ULONG rate) {
  const ULONG c1 = DeviceLatencyFrames(table, rate);
  // C1 = 7 gives 3 + 1 = 4 here, and 3 on the output side.
  return c1 / 2 + c1 % 2;
}

ULONG OutputLatency(const DEVICE_LATENCY_ROW* table, ULONG rate, ULONG bufferLevel) {
  // In 64 bits; 48000 Hz at level 4 is 48000 x 2 x 4 = 384000, rounded to 384 frames.
  const ULONGLONG inFlight =
      ULONGLONG{rate} * RequestMilliseconds(bufferLevel) * RequestsInFlight(bufferLevel);
  return static_cast<ULONG>((inFlight + 500) / 1000) + DeviceLatencyFrames(table, rate) / 2;
}

BOOLEAN AsioRingOffsets(ULONG bufferFrames, ULONG rate, ULONG bufferLevel, ULONG* lead,
                        ULONG* offset) {
  if (bufferFrames == 0 || rate == 0) return FALSE;
  const LONGLONG a = bufferFrames;
  // Whole frames per request, truncated: 44100 Hz at 1 ms gives 44.
  const LONGLONG c = LONGLONG{rate} * RequestMilliseconds(bufferLevel) / 1000;
  // g = c - 1 divides below; below 2000 Hz a request holds too few frames.
  if (c < 2) return FALSE;
  const LONGLONG d = a + c;
  const LONGLONG e = c + 1;
  // Added only at levels whose allowance is 1; 48000 Hz gives 528000 / 44100 = 11.
  const LONGLONG f = LONGLONG{rate} * 11 / 44100;
  const LONGLONG g = c - 1;
  const LONGLONG x3 = AsioExtraAllowance(bufferLevel) == 1 ? f : 0;

  LONGLONG outLead;
  LONGLONG outOffset;
  if (a < c) {
    outLead = a * (d / a) - c + 1;
    outOffset = 2 * c + x3 - a * (e / a) + 2;
  } else {
    // Example a = 64, rate 48000, level 0: c = 48, g = 47, e = 49; fraction 0.3617 x 49 + 1 + 17 =
    // 35.7, so lead 35 and offset 49 x 2 + 48 - 64 + 1 = 83.
    const double quotient = static_cast<double>(a) / static_cast<double>(g);
    const double x = (quotient - static_cast<double>(a / g)) * static_cast<double>(e) + 1.0 +
                     static_cast<double>(a - c + 1);
    const LONGLONG xTruncated = static_cast<LONGLONG>(static_cast<ULONG>(x));
    if (c < a) {
      const LONGLONG h = xTruncated;
      LONGLONG l = 0;
      outLead = h;
      // A lead reaching the buffer end folds back and the excess l moves into the offset.
      if (h >= a) {
        l = h - a + 1;
        outLead = a - l;
      }
      outOffset = e * ((d - 2) / g) + x3 + c + l - a + 1;
    } else {
      const LONGLONG h2 = a * (d / a) - c + 1;
      outLead = xTruncated < h2 ? h2 : xTruncated;
      const LONGLONG l = 2 * c - a * (e / a) + 2;
      const LONGLONG m = c + e * ((d - 2) / g) - a + 1;
      outOffset = x3 + (m > l ? m : l);
      if (outLead >= a) {
        outOffset += outLead - a + 1;
        outLead = 2 * a - outLead - 1;
      }
    }
  }
  *lead = static_cast<ULONG>(outLead);
  *offset = static_cast<ULONG>(outOffset);
  return TRUE;
}

ULONG AsioBufferFrames(ULONG groupRate, ULONG bufferLevel) {
  // Rows by rate class (up to 48, 96, 192 and 384 kHz), columns by level.
  static constexpr ULONG kRowLimits[] = {48000, 96000, 192000, 384000};
  static constexpr ULONG kBase[kBufferLevels] = {48, 48, 64, 96, 128, 256, 384, 512, 1024, 2048};
  for (ULONG row = 0; row < 4; ++row) {
    // 96000 Hz at level 4 falls in row 1: 128 << 1 = 256.
    if (groupRate <= kRowLimits[row]) return kBase[Level(bufferLevel)] << row;
  }
  // 3.4 ms rounded up to whole frames, then up to a multiple of 16. The
  // product is taken in 64 bits so no rate a client sends can overflow it.
  const LONG rate = static_cast<LONG>(groupRate);
  // 768000 Hz: 2612 frames, rounded up to 2624.
  const LONG frames = static_cast<LONG>((LONGLONG{rate} * 34 + 9999) / 10000);
  return static_cast<ULONG>((frames + 15) / 16 * 16);
}

VOID AsioLatencies(const DEVICE_LATENCY_ROW* table, ULONG groupRate, ULONG busRate,
                   ULONG engineRate, ULONG bufferLevel, ULONG* inputLatency,
                   ULONG* outputLatency) {
  const ULONGLONG c1 = DeviceLatencyFrames(table, busRate);
  const ULONGLONG ci = c1 / 2 + c1 % 2;
  const ULONGLONG co = c1 / 2;
  const ULONGLONG d = KernelDelay(busRate, engineRate);
  const ULONGLONG r = groupRate / 100;
  const ULONGLONG q = busRate / 100;
  *inputLatency = 0;
  // A bus rate below 100 gives q = 0 and leaves the input latency 0.
  if (q != 0) {
    // whole is the total in hundredths of a frame and parts the truncated output share plus x; y
    // holds what truncation dropped, its whole frames added and any positive remainder rounded up.
    const ULONGLONG x = ((ci + d) * r) / q;
    const ULONGLONG whole = ((co + ci + d) * r * 100) / q;
    const ULONGLONG parts = ((co * r) / q + x) * 100;
    const LONGLONG y = static_cast<LONGLONG>(whole) - static_cast<LONGLONG>(parts);
    *inputLatency = static_cast<ULONG>(static_cast<LONGLONG>(x) + y / 100 + (y % 100 > 0 ? 1 : 0));
  }
  const ULONGLONG dOut = KernelDelay(engineRate, busRate);
  const ULONGLONG e = groupRate;
  // The output share of C1 scaled to the group rate, truncated.
  const ULONGLONG device = busRate == 0 ? 0 : (e * co) / busRate;
  const ULONGLONG inFlight =
      (ULONGLONG{RequestsInFlight(bufferLevel)} * RequestMilliseconds(bufferLevel) * e + 500) / 1000;
  *outputLatency = static_cast<ULONG>(dOut + device + inFlight);
}
