// Force-included before every source of the kernel driver in the Windows
// build: mends gaps and faults of MinGW-w64's DDK headers (they are not the
// WDK). Each item says why; none changes what the driver's source means.
#pragma once

// wdm.h defines these two as static inline functions, which collides with
// the declarations intrin.h makes for them: keep intrin.h's out.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
