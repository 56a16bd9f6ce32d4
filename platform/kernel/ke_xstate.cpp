// KeSaveExtendedProcessorState and KeRestoreExtendedProcessorState: each
// thread keeps its open saves as a chain, innermost first, so a restore can
// be checked against the save it must end and a thread or DPC that ends
// with one open is caught. Any IRQL up to DISPATCH_LEVEL.
#include <cstdio>

#include "platform/kernel/xstate_checks.h"
#include "platform/sim/dispatcher.h"
#include "platform/sim/verifier.h"

namespace {

thread_local PXSTATE_SAVE innermostSave = nullptr;

}  // namespace

NTSTATUS KeSaveExtendedProcessorState(ULONG64 Mask, PXSTATE_SAVE XStateSave,
                                      const std::source_location& Caller) {
  sim::ThreadState& state = sim::CurrentThreadState();
  if (state.irql > DISPATCH_LEVEL) {
    char detail[96];
    snprintf(detail, sizeof detail, "KeSaveExtendedProcessorState at IRQL %d", state.irql);
    sim::VerifierFail(sim::rule::kIrqlNotLess, detail, Caller);
  }
  XStateSave->Prev = innermostSave;
  XStateSave->Thread = state.thread;
  XStateSave->Level = state.irql;
  XStateSave->Mask = Mask;
  XStateSave->Saver = &state;
  innermostSave = XStateSave;
  return STATUS_SUCCESS;
}

VOID KeRestoreExtendedProcessorState(PXSTATE_SAVE XStateSave, const std::source_location& Caller) {
  sim::ThreadState& state = sim::CurrentThreadState();
  if (XStateSave->Saver != &state) {
    sim::VerifierFail(sim::rule::kXStateRestoreThread,
                      "extended state restored on a thread other than the one that saved it", Caller);
  }
  if (XStateSave->Level != state.irql) {
    char detail[96];
    snprintf(detail, sizeof detail, "extended state saved at IRQL %d restored at IRQL %d",
             XStateSave->Level, state.irql);
    sim::VerifierFail(sim::rule::kXStateRestoreIrql, detail, Caller);
  }
  if (XStateSave != innermostSave) {
    sim::VerifierFail(sim::rule::kXStateRestoreOrder,
                      "extended state restored while a later save on the thread is still open", Caller);
  }
  innermostSave = XStateSave->Prev;
  XStateSave->Saver = nullptr;
}

namespace sim {

void VerifyNoOpenExtendedStateSave(const char* ending) {
  if (innermostSave == nullptr) return;
  char detail[128];
  snprintf(detail, sizeof detail, "%s with an extended state save (IRQL %d) not restored", ending,
           innermostSave->Level);
  VerifierFail(rule::kXStateNotRestored, detail);
}

}  // namespace sim
