// The driver's C++ objects come from pool: `new (NonPagedPoolNx, tag) T` or
// `new (POOL_FLAG_NON_PAGED, tag) T` gives zeroed memory, or null when the
// pool has none. A Windows driver supplies these operators itself. Any IRQL
// its pool allows (non-paged: up to DISPATCH_LEVEL).
#pragma once

#include <wdm.h>

void* __cdecl operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept;
void* __cdecl operator new(size_t size, POOL_FLAGS flags, ULONG tag) noexcept;
// Called only when a constructor of an object placed so throws: never here.
void __cdecl operator delete(void* block, POOL_TYPE poolType, ULONG tag) noexcept;
void __cdecl operator delete(void* block, POOL_FLAGS flags, ULONG tag) noexcept;
