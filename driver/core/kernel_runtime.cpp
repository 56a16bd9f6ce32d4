// The little a C++ runtime would give the driver, in the Windows image only
// (on the model the host's runtime has these): the global operator delete
// that deleting destructors name, over the pool the driver's new-expressions
// allocate from, and the target of a pure virtual call.
#include <wdm.h>

void __cdecl operator delete(void* block) noexcept {
  if (block != nullptr) ExFreePool(block);
}

void __cdecl operator delete(void* block, size_t) noexcept {
  if (block != nullptr) ExFreePool(block);
}

// A call through a half-built or half-destroyed object: stop the machine
// (an invalid-opcode fault in kernel mode) rather than run on.
extern "C" void __cxa_pure_virtual() { __builtin_trap(); }
