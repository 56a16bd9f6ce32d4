// Force-included before every source of the kernel driver in the Windows
// build: mends gaps and faults of MinGW-w64's DDK headers (they are not the
// WDK). Each item says why; none changes what the driver's source means.
#pragma once

// wdm.h defines these two as static inline functions, which collides with
// the declarations intrin.h makes for them: keep intrin.h's out.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#include <wdm.h>

// The dispatch-type annotation of driverspecs.h, absent from MinGW's; like
// the other annotations it is for the analysis tools and expands to nothing.
#ifndef _Dispatch_type_
#define _Dispatch_type_(major)
#endif

// Kernel-mode headers of the WDK define these in ntdef.h; MinGW's only in
// winnt.h, which a driver does not include. GCC knows no novtable: the
// attribute only saves a table pointer's store, so it is left out.
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef DECLSPEC_NOTHROW
#define DECLSPEC_NOTHROW __declspec(nothrow)
#endif
#ifndef TEXT
#ifdef UNICODE
#define __TEXT(quote) L##quote
#else
#define __TEXT(quote) quote
#endif
#define TEXT(quote) __TEXT(quote)
#endif
#if defined(UNICODE) && !defined(_TCHAR_DEFINED)
#define _TCHAR_DEFINED
typedef WCHAR TCHAR, *PTCHAR;
#endif

// Records of ksmedia.h that MinGW's portcls.h names in its WaveRT interfaces
// but its ksmedia.h never declares.
typedef struct {
  ULONG FifoSize;
  ULONG ChipsetDelay;
  ULONG CodecDelay;
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;
typedef struct {
  PVOID Register;
  ULONG Width;
  ULONGLONG Numerator;
  ULONGLONG Denominator;
  ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;

// Pool allocation of Windows 10 version 2004 (wdm.h), newer than MinGW's.
#ifndef POOL_FLAG_NON_PAGED
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_REQUIRED_START 0x0000000000000001ULL
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL
extern "C" NTKERNELAPI PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes,
                                                   ULONG Tag);
#endif

// The driver supplies its own pool operators new and delete (as the WDK
// expects when this is defined); stdunk.h's inline ones would replace the
// global operator delete without its sized form.
#define _NEW_DELETE_OPERATORS_

// Method lists of the MIDI miniport interfaces, as the WDK's portcls.h has
// them; MinGW's portcls.h declares the interfaces only.
#define IMP_IMiniportMidi                                                                \
  IMP_IMiniport;                                                                         \
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,      \
                               PPORTMIDI Port, PSERVICEGROUP* ServiceGroup);             \
  STDMETHODIMP_(void) Service(void);                                                     \
  STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTMIDISTREAM* Stream, PUNKNOWN OuterUnknown,  \
                                    POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,      \
                                    PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup)
#define IMP_IMiniportMidiStream                                                          \
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat);                           \
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State);                                       \
  STDMETHODIMP_(NTSTATUS) Read(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead); \
  STDMETHODIMP_(NTSTATUS) Write(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten)

// A page-priority flag of Windows 8 (wdm.h), absent from MinGW's, which
// also still types the priority as MM_PAGE_PRIORITY where Windows 8 made it
// a ULONG that carries such flags.
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif
#undef MmGetSystemAddressForMdlSafe
#define MmGetSystemAddressForMdlSafe(_Mdl, _Priority)                                  \
  (((_Mdl)->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))         \
       ? (_Mdl)->MappedSystemVa                                                        \
       : (PVOID)MmMapLockedPagesSpecifyCache((_Mdl), KernelMode, MmCached, NULL, FALSE, \
                                             (MM_PAGE_PRIORITY)(_Priority)))

// wdm.h's name of the AVX state component; MinGW has it in winnt.h only.
#ifndef XSTATE_MASK_AVX
#define XSTATE_AVX 2
#define XSTATE_MASK_AVX (1ULL << XSTATE_AVX)
#endif

// The relaxed volatile read of wdm.h, absent from MinGW's.
inline LONG ReadNoFence(LONG const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_RELAXED);
}

// GCC has no structured exception handling in C++: a guarded block runs
// plainly and its handler is never entered. On this toolchain an exception
// raised inside one (a bad user buffer in MmProbeAndLockPages) is not caught.
#define __try if (true)
#define __except(filter) else if (false)
#undef GetExceptionCode
#define GetExceptionCode() STATUS_UNSUCCESSFUL
