// The library's COM plumbing and its exports other than registration.

#include "asio/com_server.h"

#include <new>

#include "asio/asio_identity.h"
#include "asio/asio_ours.h"

// Each CUnknown-derived object adds one here while it lives, through CBaseObject. DllCanUnloadNow
// reads this count together with ServerLockCount.
std::atomic<LONG> ActiveObjectCount{0};
LONG ServerLockCount = 0;

namespace {

// Leaves *result untouched, so CreateInstance sees S_OK. It reports E_OUTOFMEMORY only when this
// returns null.
INonDelegatingUnknown* CreateAsioOurs(IUnknown* outer, HRESULT* /*result stays S_OK*/) {
  auto* object = new (std::nothrow) AsioOurs(outer);
  return object == nullptr ? nullptr : static_cast<INonDelegatingUnknown*>(object);
}

}  // namespace

const ClassTemplate g_Templates[] = {
    {OLESTR("Tarvik ASIO"), &CLSID_TarvikAsio, CreateAsioOurs, nullptr},
};
// The number of entries, one here. DllGetClassObject and DllEntryPoint loop over it.
const LONG g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// Without an outer object, the owner is the object's own InnerFace, so calls forwarded to owner()
// come back to the inner count.
CUnknown::CUnknown(IUnknown* outer) : owner_(outer != nullptr ? outer : &inner_) {}

STDMETHODIMP CUnknown::InnerQueryInterface(REFIID id, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualGUID(id, IID_IUnknown)) {
    *out = static_cast<IUnknown*>(&inner_);
    inner_.AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// Reports at least 1, not the raw count. For example, while InnerRelease holds the count at 1
// during destruction, an AddRef reports 2.
STDMETHODIMP_(ULONG) CUnknown::InnerAddRef() {
  LONG count = ++refCount_;
  return static_cast<ULONG>(count > 1 ? count : 1);
}

// Example: the count goes from 1 to 0, the count is set back to 1 and the object is deleted. An
// AddRef/Release pair inside the destructor then goes 1 to 2 to 1 and never reaches 0 again.
STDMETHODIMP_(ULONG) CUnknown::InnerRelease() {
  LONG count = --refCount_;
  if (count == 0) {
    // Reference traffic during destruction must not start a second one.
    refCount_ = 1;
    delete this;
    return 0;
  }
  return static_cast<ULONG>(count > 1 ? count : 1);
}

STDMETHODIMP CClassFactory::QueryInterface(REFIID id, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualGUID(id, IID_IUnknown) && !IsEqualGUID(id, IID_IClassFactory)) return E_NOINTERFACE;
  *out = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

// A plain counter starting at 0. DllGetClassObject's AddRef gives the caller the first reference.
STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return static_cast<ULONG>(++refCount_); }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
  // The post-decrement compares the old value: an old value of 1 means the last reference is going
  // away.
  if (refCount_-- == 1) {
    delete this;
    return 0;
  }
  return static_cast<ULONG>(refCount_);
}

STDMETHODIMP CClassFactory::CreateInstance(IUnknown* outer, REFIID id, void** out) {
  if (out == nullptr) return E_POINTER;
  // Aggregation only through IID_IUnknown.
  if (outer != nullptr && !IsEqualGUID(id, IID_IUnknown)) return E_NOINTERFACE;
  HRESULT result = S_OK;
  INonDelegatingUnknown* object = entry_->create(outer, &result);
  if (object == nullptr) return E_OUTOFMEMORY;
  if (FAILED(result)) {
    // Only reached when the creation function reports a failure after building the object; the
    // object is destroyed directly, since no reference was ever taken on it.
    delete static_cast<CUnknown*>(object);
    return result;
  }
  // The caller keeps exactly the reference the query adds.
  object->InnerAddRef();
  result = object->InnerQueryInterface(id, out);
  object->InnerRelease();
  return result;
}

// Only counts; no object is created or kept alive here.
STDMETHODIMP CClassFactory::LockServer(BOOL lock) {
  if (lock)
    ++ServerLockCount;
  else
    --ServerLockCount;
  return S_OK;
}

STDAPI DllGetClassObject(REFCLSID classId, REFIID id, void** out) {
  if (!IsEqualGUID(id, IID_IUnknown) && !IsEqualGUID(id, IID_IClassFactory)) return E_NOINTERFACE;
  for (LONG i = 0; i < g_cTemplates; ++i) {
    if (!IsEqualGUID(classId, *g_Templates[i].classId)) continue;
    // Each call builds a new factory that points at the static template entry.
    auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
    if (factory == nullptr) {
      *out = nullptr;
      return E_OUTOFMEMORY;
    }
    *out = static_cast<IClassFactory*>(factory);
    factory->AddRef();
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// Returns S_FALSE while any server lock or any CBaseObject is alive. Factories do not derive from
// CBaseObject, so they do not count.
STDAPI DllCanUnloadNow() { return ServerLockCount > 0 || ActiveObjectCount != 0 ? S_FALSE : S_OK; }

extern "C" BOOL WINAPI DllEntryPoint(HINSTANCE module, ULONG reason, LPVOID /*reserved*/) {
  // On attach and on detach, each template's optional initialise is called, with TRUE on attach
  // and FALSE on detach. The one template here has none.
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
  if (reason == DLL_PROCESS_ATTACH || reason == DLL_PROCESS_DETACH) {
    for (LONG i = 0; i < g_cTemplates; ++i)
      if (g_Templates[i].initialise != nullptr)
        g_Templates[i].initialise(reason == DLL_PROCESS_ATTACH, g_Templates[i].classId);
  }
  return TRUE;
}
