// Extended processor state (the AVX registers and beyond), which kernel code
// saves before it uses it: KeSaveExtendedProcessorState at IRQL <=
// DISPATCH_LEVEL, KeRestoreExtendedProcessorState on the same thread at the
// same IRQL, innermost save first. The host keeps every register, so the
// model saves nothing; it checks the pairing (platform/kernel/ke_xstate.cpp).
#pragma once

#include "nt/basetypes.h"

#define XSTATE_LEGACY_FLOATING_POINT 0
#define XSTATE_LEGACY_SSE 1
#define XSTATE_AVX 2
#define XSTATE_MASK_LEGACY_FLOATING_POINT (1ULL << XSTATE_LEGACY_FLOATING_POINT)
#define XSTATE_MASK_LEGACY_SSE (1ULL << XSTATE_LEGACY_SSE)
#define XSTATE_MASK_AVX (1ULL << XSTATE_AVX)

typedef struct _XSTATE_SAVE {
  struct _XSTATE_SAVE* Prev;  // the save this one nests in, on its thread
  struct _KTHREAD* Thread;
  UCHAR Level;    // IRQL of the save
  ULONG64 Mask;
  PVOID Saver;    // the saving thread, however the model knows it
} XSTATE_SAVE, *PXSTATE_SAVE;

NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave, NT_CALLER_LOCATION);
VOID KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave, NT_CALLER_LOCATION);
