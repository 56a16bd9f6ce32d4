// The wave subdevices' filter descriptors: pins, the one dynamic data range
// per streaming pin (carrying the subdevice's rate), nodes and connections,
// built per miniport in one non-paged block. Build and free run at
// PASSIVE_LEVEL; the block is read-only while the port uses it.
#pragma once

#include <wdm.h>
#include <portcls.h>

// A miniport's descriptor block and what it was built for.
struct WAVE_FILTER_BLOCK {
  PUCHAR Block;  // null until built
  ULONG Size;
  ULONG PinCount;
  ULONG RangeCount;
  ULONG Index;
  ULONG Ordinal;
  LONG Kind;  // WAVE_SUBDEVICE_KIND
  ULONG RenderChannels;
  ULONG CaptureChannels;
};

inline constexpr ULONG kWaveFilterPoolTag = 'fWvM';
inline constexpr ULONG kRenderBridgePin = 0;
inline constexpr ULONG kRenderHostPin = 1;
inline constexpr ULONG kCaptureHostPin = 0;
inline constexpr ULONG kCaptureBridgePin = 1;
inline constexpr ULONG kDuplexCaptureHostPin = 2;

// Builds the descriptor for the block's kind and channel counts at `rate`.
// FALSE only when the block cannot be allocated; a kind without a filter
// builds nothing and is TRUE.
BOOLEAN BuildWaveFilterDescriptor(WAVE_FILTER_BLOCK* block, ULONG rate,
                                  const PCAUTOMATION_TABLE* automation);
VOID FreeWaveFilterDescriptor(WAVE_FILTER_BLOCK* block);
// The built descriptor; null when nothing was built.
PPCFILTER_DESCRIPTOR WaveFilterDescriptor(const WAVE_FILTER_BLOCK* block);
