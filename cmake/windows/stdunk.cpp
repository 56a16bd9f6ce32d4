// CUnknown, the base of the port-class objects, which the WDK ships as a
// library of its own and MinGW-w64 not at all: a reference count from 0,
// deletion at the last release, and an outer unknown that is the object's
// own non-delegating one unless it is aggregated.
#include <portcls.h>
#include <stdunk.h>

// The non-delegating interface has IUnknown's layout, so it serves as the
// object's own IUnknown.
CUnknown::CUnknown(PUNKNOWN pUnknownOuter)
    : m_ref_count(0),
      m_outer_unknown(pUnknownOuter != nullptr
                          ? pUnknownOuter
                          : reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(this))) {}

CUnknown::~CUnknown() {}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&m_ref_count));
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
  const LONG remaining = InterlockedDecrement(&m_ref_count);
  if (remaining == 0) {
    // Held at 1 while the destructor runs, so a reference taken and
    // dropped inside it cannot delete the object twice.
    m_ref_count = 1;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(remaining);
}

STDMETHODIMP_(NTSTATUS) CUnknown::NonDelegatingQueryInterface(REFIID rIID, PVOID* ppVoid) {
  if (IsEqualGUID(rIID, IID_IUnknown)) {
    *ppVoid = reinterpret_cast<PVOID>(static_cast<INonDelegatingUnknown*>(this));
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  *ppVoid = nullptr;
  return STATUS_INVALID_PARAMETER;
}
