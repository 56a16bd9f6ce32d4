// The in-process server around the driver object: reference-counting base
// classes, the class factory, the class template table and the counts that
// decide whether the library may be unloaded. Hosts reach it through the
// library's exports (DllGetClassObject, DllCanUnloadNow); any thread.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <atomic>

// The inner unknown of an aggregatable object: its own count and interface
// table. The object's public IUnknown forwards to its owner, which is this
// inner unknown unless an outer object aggregates it.
struct INonDelegatingUnknown {
  STDMETHOD(InnerQueryInterface)(REFIID id, void** out) PURE;
  STDMETHOD_(ULONG, InnerAddRef)() PURE;
  STDMETHOD_(ULONG, InnerRelease)() PURE;

 protected:
  ~INonDelegatingUnknown() = default;
};

// Objects alive in the process (changed atomically) and the factory's
// server locks (LockServer; plain arithmetic, as the class is apartment
// threaded).
extern std::atomic<LONG> ActiveObjectCount;
extern LONG ServerLockCount;

// Counts every live object in ActiveObjectCount.
class CBaseObject {
 public:
  CBaseObject() { ++ActiveObjectCount; }
  ~CBaseObject() { --ActiveObjectCount; }
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  explicit CUnknown(IUnknown* outer);
  virtual ~CUnknown() = default;

  STDMETHOD(InnerQueryInterface)(REFIID id, void** out) override;
  STDMETHOD_(ULONG, InnerAddRef)() override;
  STDMETHOD_(ULONG, InnerRelease)() override;

 protected:
  IUnknown* owner() const { return owner_; }

 private:
  // The inner unknown as an IUnknown, a real one rather than the inner
  // interface cast to IUnknown's shape: the owner when nothing aggregates
  // the object, and what IID_IUnknown hands out.
  struct InnerFace : IUnknown {
    CUnknown* object;
    explicit InnerFace(CUnknown* o) : object(o) {}
    STDMETHOD(QueryInterface)(REFIID id, void** out) override { return object->InnerQueryInterface(id, out); }
    STDMETHOD_(ULONG, AddRef)() override { return object->InnerAddRef(); }
    STDMETHOD_(ULONG, Release)() override { return object->InnerRelease(); }
  };
  InnerFace inner_{this};
  IUnknown* owner_;
  std::atomic<LONG> refCount_{0};
};

// One creatable class: its name, identifier and creation function (which
// returns the new object's inner unknown, or null when out of memory).
struct ClassTemplate {
  const OLECHAR* name;
  const CLSID* classId;
  INonDelegatingUnknown* (*create)(IUnknown* outer, HRESULT* result);
  void (*initialise)(BOOL loading, const CLSID* classId);  // optional
};

extern const ClassTemplate g_Templates[];
extern const LONG g_cTemplates;

class CClassFactory : public IClassFactory {
 public:
  explicit CClassFactory(const ClassTemplate* entry) : entry_(entry) {}
  virtual ~CClassFactory() = default;

  STDMETHOD(QueryInterface)(REFIID id, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID id, void** out) override;
  STDMETHOD(LockServer)(BOOL lock) override;

 private:
  const ClassTemplate* entry_;
  LONG refCount_ = 0;
};
