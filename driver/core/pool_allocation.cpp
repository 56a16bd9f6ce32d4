/*
 * Pool placement new and delete: each new calls ExAllocatePool2, which returns zeroed memory or
 * null (the flags form masks off POOL_FLAG_UNINITIALIZED to keep it zeroed); each delete frees
 * with ExFreePool.
 */
#include "driver/core/pool_allocation.h"

void* __cdecl operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
  // Odd pool types are the paged ones.
  const POOL_FLAGS flags = (poolType & 1) != 0 ? POOL_FLAG_PAGED : POOL_FLAG_NON_PAGED;
  return ExAllocatePool2(flags, size, tag);
}

void* __cdecl operator new(size_t size, POOL_FLAGS flags, ULONG tag) noexcept {
  return ExAllocatePool2(flags & ~POOL_FLAG_UNINITIALIZED, size, tag);
}

void __cdecl operator delete(void* block, POOL_TYPE, ULONG) noexcept {
  if (block != nullptr) ExFreePool(block);
}

void __cdecl operator delete(void* block, POOL_FLAGS, ULONG) noexcept {
  if (block != nullptr) ExFreePool(block);
}
