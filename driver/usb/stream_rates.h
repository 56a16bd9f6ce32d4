// The sample rates a unit can announce, in the order of the vendor rate
// mask, and the entry of a rate in the per-rate tables of the stream
// layout. Pure constants: any IRQL.
#pragma once

#include <wdm.h>

inline constexpr ULONG kStreamRates = 9;
// Rate bit n of the vendor rate mask is entry n + 1 of the rate tables.
inline constexpr ULONG kStreamRateHz[kStreamRates] = {32000,  44100,  48000,  88200, 96000,
                                                     176400, 192000, 352800, 384000};

// Entry 1..9 of a known rate; 0, the entry every other rate shares.
inline ULONG StreamRateEntry(ULONG rate) {
  for (ULONG i = 0; i < kStreamRates; ++i) {
    if (kStreamRateHz[i] == rate) return i + 1;
  }
  return 0;
}
