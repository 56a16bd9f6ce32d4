// The fixed table of the seven wave subdevices (which unit channels each
// stereo device carries) and the names they are registered under, which
// carry the rate. Pure functions over caller memory: any IRQL, no
// allocation.
#pragma once

#include <wdm.h>

enum WAVE_SUBDEVICE_KIND : LONG {
  WaveKindRender = 1,
  WaveKindCapture = 2,
  WaveKindDuplex = 3,
};

// One row of the table, five 32-bit fields in this order.
struct WaveSubdeviceDef {
  LONG Kind;             // WAVE_SUBDEVICE_KIND
  LONG FirstChannel;     // the unit channel of the pair's first channel
  LONG KindOrdinal;      // nothing reads it
  LONG RenderChannels;
  LONG CaptureChannels;
};

inline constexpr ULONG kWaveSubdevices = 7;
inline constexpr ULONG kWaveRateSlots = 10;
inline constexpr ULONG kWaveNamesPerKind = 16;
inline constexpr ULONG kWaveNameChars = 30;

// Two render pairs, then five capture pairs; the row index is the
// subdevice index.
VOID FillWaveSubdeviceTable(WaveSubdeviceDef (&table)[kWaveSubdevices]);

// 1 for 44.1 kHz, 2 for 48 kHz, ... 8 for 384 kHz; any other rate 1.
ULONG WaveRateSlot(ULONG rate);

struct WAVE_NAME_TABLE {
  // [rate slot - 1][ordinal]
  WCHAR Render[kWaveRateSlots][kWaveNamesPerKind][kWaveNameChars];
  WCHAR Capture[kWaveRateSlots][kWaveNamesPerKind][kWaveNameChars];
  WCHAR Duplex[kWaveRateSlots][kWaveNamesPerKind][kWaveNameChars];
};

// "WaveOut1-k-r", "WaveIn1-k-r" and "Wave1-k-r" for every slot r and
// ordinal k.
VOID FillWaveNameTable(WAVE_NAME_TABLE* names);

// The name of the `ordinal`-th row (0-based) of `kind` at `rateSlot`;
// null for a kind without names.
PWSTR WaveSubdeviceName(WAVE_NAME_TABLE* names, LONG kind, ULONG rateSlot, ULONG ordinal);
