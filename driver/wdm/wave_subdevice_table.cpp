/*
 * Builds the fixed table of wave subdevices and a table of their registration names in caller
 * memory, then looks entries up in them. FillWaveSubdeviceTable copies a constant row list.
 * WaveRateSlot turns a sample rate into a 1-based slot. FillWaveNameTable formats every name once.
 * WaveSubdeviceName then returns a pointer into that filled table, so the table must be filled
 * first and must outlive any pointer it hands out.
 */
#include "driver/wdm/wave_subdevice_table.h"

#include <ntstrsafe.h>

namespace {

struct RateSlot {
  ULONG Rate;
  ULONG Slot;
};

// Only these eight rates map to slots, but FillWaveNameTable still formats names for all
// kWaveRateSlots slots.
constexpr RateSlot kRateSlots[] = {{44100, 1},  {48000, 2},  {88200, 3},  {96000, 4},
                                   {176400, 5}, {192000, 6}, {352800, 7}, {384000, 8}};

}  // namespace

VOID FillWaveSubdeviceTable(WaveSubdeviceDef (&table)[kWaveSubdevices]) {
  // kind, first channel, ordinal within the kind, render and capture channels
  const WaveSubdeviceDef rows[kWaveSubdevices] = {
      {WaveKindRender, 0, 0, 2, 0},  {WaveKindRender, 2, 1, 2, 0},
      {WaveKindCapture, 0, 0, 0, 2}, {WaveKindCapture, 2, 1, 0, 2},
      {WaveKindCapture, 4, 2, 0, 2}, {WaveKindCapture, 6, 3, 0, 2},
      {WaveKindCapture, 8, 4, 0, 2},
  };
  for (ULONG i = 0; i < kWaveSubdevices; ++i) table[i] = rows[i];
}

ULONG WaveRateSlot(ULONG rate) {
  for (const RateSlot& entry : kRateSlots) {
    if (entry.Rate == rate) return entry.Slot;
  }
  // An unlisted rate, for example 32000, falls back to slot 1 and so shares the 44.1 kHz names.
  return 1;
}

VOID FillWaveNameTable(WAVE_NAME_TABLE* names) {
  for (ULONG r = 0; r < kWaveRateSlots; ++r) {
    for (ULONG k = 0; k < kWaveNamesPerKind; ++k) {
      // Both numbers in the name are 1-based while the loops are 0-based: r = 1, k = 0 gives
      // "WaveOut1-1-2".
      const int ordinal = static_cast<int>(k + 1);
      const int slot = static_cast<int>(r + 1);
      RtlStringCchPrintfW(names->Render[r][k], kWaveNameChars, TEXT("WaveOut%d-%d-%d"), 1, ordinal,
                          slot);
      RtlStringCchPrintfW(names->Capture[r][k], kWaveNameChars, TEXT("WaveIn%d-%d-%d"), 1, ordinal,
                          slot);
      RtlStringCchPrintfW(names->Duplex[r][k], kWaveNameChars, TEXT("Wave%d-%d-%d"), 1, ordinal,
                          slot);
    }
  }
}

PWSTR WaveSubdeviceName(WAVE_NAME_TABLE* names, LONG kind, ULONG rateSlot, ULONG ordinal) {
  // rateSlot is 1-based, as WaveRateSlot returns it, and ordinal is 0-based. Out-of-range values
  // such as rateSlot 0 or ordinal 16 give null instead of indexing past the arrays.
  if (rateSlot < 1 || rateSlot > kWaveRateSlots || ordinal >= kWaveNamesPerKind) return nullptr;
  const ULONG r = rateSlot - 1;
  switch (kind) {
    case WaveKindRender:
      return names->Render[r][ordinal];
    case WaveKindCapture:
      return names->Capture[r][ordinal];
    case WaveKindDuplex:
      return names->Duplex[r][ordinal];
    default:
      return nullptr;
  }
}
