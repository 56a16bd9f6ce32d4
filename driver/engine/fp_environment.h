// Floating-point environment of the filter loops: denormal results and inputs
// flushed to zero, every exception masked, restored on scope exit. A decaying
// tail of denormals would otherwise cost a hundred cycles a sample.
#pragma once

#include <wdm.h>
#include <xmmintrin.h>

class CFlushToZeroScope {
 public:
  CFlushToZeroScope() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushAndMask); }
  ~CFlushToZeroScope() { _mm_setcsr(saved_); }
  CFlushToZeroScope(const CFlushToZeroScope&) = delete;
  CFlushToZeroScope& operator=(const CFlushToZeroScope&) = delete;

 private:
  static constexpr unsigned kExceptionMasks = 0x1F80;  // IM DM ZM OM UM PM
  static constexpr unsigned kFlushToZero = 0x8000;     // FZ
  static constexpr unsigned kDenormalsAreZero = 0x0040;  // DAZ
  static constexpr unsigned kFlushAndMask = kExceptionMasks | kFlushToZero | kDenormalsAreZero;
  unsigned saved_;
};

// The AVX registers around the vector loops that use them: saved when the
// scope opens, restored when it closes, on the same thread at the same
// IRQL (at most DISPATCH_LEVEL). Windows keeps a thread's legacy SSE state
// across kernel code, not the upper halves of the YMM registers. When the
// save fails, Saved() is false and the caller must not touch them.
class CAvxStateScope {
 public:
  CAvxStateScope() : saved_(NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save_))) {}
  ~CAvxStateScope() {
    if (saved_) KeRestoreExtendedProcessorState(&save_);
  }
  CAvxStateScope(const CAvxStateScope&) = delete;
  CAvxStateScope& operator=(const CAvxStateScope&) = delete;

  bool Saved() const { return saved_; }

 private:
  XSTATE_SAVE save_;
  bool saved_;
};
