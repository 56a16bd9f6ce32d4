// BM_ExtendedStateSave/<how>: the price the resampler's AVX loops pay per
// call for the AVX state around them. "model": the save and restore pair as
// the kernel model runs it (the pairing checks only: the host keeps every
// register). "xsave_avx": an XSAVE and XRSTOR of the AVX component on this
// processor, the work Windows does for the pair.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <wdm.h>

namespace {

void ModelPair(benchmark::State& state) {
  XSTATE_SAVE save;
  for (auto _ : state) {
    NTSTATUS status = KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &save);
    benchmark::DoNotOptimize(status);
    KeRestoreExtendedProcessorState(&save);
  }
}
BENCHMARK(ModelPair)->Name("BM_ExtendedStateSave/model");

// The XSAVE area: 512 bytes of legacy state, the 64-byte header, then the
// upper YMM halves; 64-byte aligned.
alignas(64) unsigned char xsaveArea[1024];

void XsaveAvx(benchmark::State& state) {
  if ((_xgetbv(0) & XSTATE_MASK_AVX) == 0) {
    state.SkipWithError("the system does not enable the AVX state");
    return;
  }
  for (auto _ : state) {
    _xsave(xsaveArea, XSTATE_MASK_AVX);
    benchmark::ClobberMemory();
    _xrstor(xsaveArea, XSTATE_MASK_AVX);
  }
}
BENCHMARK(XsaveAvx)->Name("BM_ExtendedStateSave/xsave_avx");

}  // namespace
