// The wave subdevices' format rules: which client formats a stream may be
// opened with, the format record a stream keeps, what the pins answer to a
// data-range intersection and which proposed formats they accept. Pure
// functions over caller memory: any IRQL, no allocation.
#pragma once

#include <wdm.h>
#include <portcls.h>

// The format a wave stream state keeps.
struct WAVE_STREAM_FORMAT {
  USHORT FormatTag;
  USHORT Channels;
  ULONG SamplesPerSec;
  ULONG AvgBytesPerSec;
  USHORT BlockAlign;
  USHORT BitsPerSample;
  USHORT Size;           // always 18
  USHORT ValidBits;
  ULONG SampleFormatCode;  // see WaveSampleFormatCode
};

// What a format must be to open or reformat a stream on a pin with
// `maxChannels` whose subdevice runs at `rate`; `rateAltSettings` says
// which rates the unit supports (kStreamRates + 1 entries).
NTSTATUS ValidateWaveFormat(const KSDATAFORMAT* format, ULONG maxChannels, ULONG rate,
                            const UCHAR* rateAltSettings);

// 1..8 for plain PCM of 8/16/24/32 bits, mono or stereo; 0 otherwise.
ULONG WaveSampleFormatCode(const WAVEFORMATEX& wave);

// The record a stream keeps of a format ValidateWaveFormat accepted.
WAVE_STREAM_FORMAT MakeWaveStreamFormat(const KSDATAFORMAT* format);

// Whether the SubFormat is one of the {0000xxxx-0000-0010-8000-00AA00389B71}
// wave format identifiers.
BOOLEAN IsWaveFormatSubtype(const GUID& subFormat);

// A KSDATAFORMAT followed by a WAVEFORMATEX, unpadded: the least a wave
// format record holds.
inline constexpr ULONG kWaveFormatExRecordSize = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
static_assert(kWaveFormatExRecordSize == 82);

inline constexpr ULONG kWaveIntersectionBytes = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);

// The pin's answer to a client range: a 32-bit container extensible format
// at `rate` with `channels`. Length 0 asks for the size.
NTSTATUS WaveDataRangeIntersection(ULONG channels, ULONG rate, const KSDATARANGE* clientRange,
                                   const KSDATARANGE* matchingRange, ULONG outputLength,
                                   PVOID result, PULONG resultLength);

// The smallest value a proposed format may have: a KSDATAFORMAT followed
// by a WAVEFORMATEXTENSIBLE, whose valid-bits field is read.
inline constexpr ULONG kProposedFormatMinimum = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
// What the property reports a zero-length query should send.
inline constexpr ULONG kProposedFormatReported = kWaveFormatExRecordSize;

// Whether a proposed format of `size` bytes is one the pins at `rate` take.
BOOLEAN IsProposedWaveFormatAccepted(const void* value, ULONG size, ULONG rate);
