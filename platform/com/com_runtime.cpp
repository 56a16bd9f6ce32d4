// The COM library of the model: per-thread initialisation, and class
// creation through HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 and the
// library's DllGetClassObject. Libraries COM loaded stay with the process
// until CoFreeUnusedLibraries finds them unused (DllCanUnloadNow) or the
// process's last CoUninitialize. Lock: `lock` guards both tables; no
// library code runs under it.

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/sim/dispatcher.h"
#include "platform/sim/machine.h"

namespace {

// COM state of one thread: how many CoInitialize(Ex) calls are not yet matched by CoUninitialize,
// and the mode set by the first of them.
struct Apartment {
  ULONG process = 0;  // its thread's process id
  ULONG count = 0;
  DWORD mode = COINIT_APARTMENTTHREADED;
};

// Holds the apartment and library tables. It is reached through Runtime() on the current machine.
class ComRuntime : public sim::Service {
 public:
  explicit ComRuntime(sim::Machine&) {}
  std::mutex lock;
  // By thread and process id: a thread or process that ended without
  // CoUninitialize leaves an entry its object's successor must not inherit.
  std::map<ULONG, Apartment> threads;
  // Per process id, the modules LoadServer loaded, each listed once, so FreeLibraries calls
  // FreeLibrary once for each.
  std::map<ULONG, std::vector<HMODULE>> libraries;
};

ComRuntime& Runtime() { return sim::Machine::CurrentChecked().service<ComRuntime>(); }

typedef HRESULT(STDAPICALLTYPE* DllGetClassObjectRoutine)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* DllCanUnloadNowRoutine)();

// A thread has an entry only while its initialisations outnumber its uninitialisations, because
// CoUninitialize erases the entry when the count reaches zero.
bool ThreadInitialised() {
  ComRuntime& com = Runtime();
  std::lock_guard<std::mutex> guard(com.lock);
  return com.threads.count(sim::CurrentThreadForWait()->id) != 0;
}

// Frees the process's COM libraries that `unload` picks.
template <typename Pick>
void FreeLibraries(Pick unload) {
  ComRuntime& com = Runtime();
  std::vector<HMODULE> candidates;
  {
    std::lock_guard<std::mutex> guard(com.lock);
    // The list is copied under the lock so that the pick callback and FreeLibrary, which run
    // library code, run without the lock held.
    candidates = com.libraries[PsGetCurrentProcess()->id];
  }
  for (HMODULE module : candidates) {
    if (!unload(module)) continue;
    {
      std::lock_guard<std::mutex> guard(com.lock);
      // The list is looked up again because the lock was dropped in between and the vector may
      // have changed. Removing the module before FreeLibrary means a concurrent LoadServer that
      // loads it again lists it afresh.
      auto& held = com.libraries[PsGetCurrentProcess()->id];
      held.erase(std::remove(held.begin(), held.end(), module), held.end());
    }
    FreeLibrary(module);
  }
}

// The library an in-process server's registration names, loaded once per
// process.
HRESULT LoadServer(REFCLSID rclsid, HMODULE* module) {
  WCHAR id[39];
  StringFromGUID2(rclsid, id, 39);
  std::u16string path = u"CLSID\\" + std::u16string(id) + u"\\InprocServer32";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return REGDB_E_CLASSNOTREG;
  WCHAR server[MAX_PATH] = {};
  DWORD type = 0;
  // One WCHAR less than the buffer, so a value that fills it still leaves the zeroed last
  // character as its terminator.
  DWORD size = sizeof(server) - sizeof(WCHAR);
  LONG read = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(server), &size);
  RegCloseKey(key);
  // An empty default value or a value that is not a string counts as unregistered.
  if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || server[0] == 0) return REGDB_E_CLASSNOTREG;
  HMODULE loaded = LoadLibraryW(server);
  if (loaded == nullptr) return CO_E_DLLNOTFOUND;
  ComRuntime& com = Runtime();
  bool held;
  {
    std::lock_guard<std::mutex> guard(com.lock);
    auto& modules = com.libraries[PsGetCurrentProcess()->id];
    held = std::find(modules.begin(), modules.end(), loaded) != modules.end();
    if (!held) modules.push_back(loaded);
  }
  // LoadLibraryW added a reference. When the module is already listed, that reference is dropped,
  // so the process holds one COM reference per module.
  if (held) FreeLibrary(loaded);  // COM keeps one load per process
  *module = loaded;
  return S_OK;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
  ComRuntime& com = Runtime();
  std::lock_guard<std::mutex> guard(com.lock);
  Apartment& apartment = com.threads[sim::CurrentThreadForWait()->id];
  // Asking for a different mode while initialised fails and leaves the count alone. Each
  // successful call, S_OK or S_FALSE, raises the count and needs its own CoUninitialize.
  if (apartment.count > 0 && apartment.mode != dwCoInit) return RPC_E_CHANGED_MODE;
  apartment.mode = dwCoInit;
  apartment.process = PsGetCurrentProcess()->id;
  return apartment.count++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  ComRuntime& com = Runtime();
  bool lastOfProcess = false;
  {
    std::lock_guard<std::mutex> guard(com.lock);
    PKTHREAD self = sim::CurrentThreadForWait();
    auto it = com.threads.find(self->id);
    // On a thread that never initialised, or already balanced its calls, this does nothing.
    if (it == com.threads.end()) return;
    if (--it->second.count > 0) return;
    com.threads.erase(it);
    // Libraries are freed only when no other thread of the same process still has COM initialised.
    lastOfProcess = std::none_of(com.threads.begin(), com.threads.end(),
                                 [&](const auto& entry) { return entry.second.process == self->process->id; });
  }
  if (lastOfProcess) FreeLibraries([](HMODULE) { return true; });
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (!ThreadInitialised()) return CO_E_NOTINITIALIZED;
  // Only in-process servers exist here. A context without CLSCTX_INPROC_SERVER is reported as not
  // registered.
  if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  HMODULE module = nullptr;
  HRESULT result = LoadServer(rclsid, &module);
  if (FAILED(result)) return result;
  // GetProcAddress's result goes through a plain function-pointer type before it becomes the
  // routine type.
  auto getClassObject = reinterpret_cast<DllGetClassObjectRoutine>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
  if (getClassObject == nullptr) return CO_E_ERRORINDLL;
  return getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT result =
      CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<LPVOID*>(&factory));
  if (FAILED(result)) return result;
  // The factory reference from CoGetClassObject is released whatever CreateInstance returns.
  result = factory->CreateInstance(pUnkOuter, riid, ppv);
  factory->Release();
  return result;
}

void CoFreeUnusedLibraries() {
  FreeLibraries([](HMODULE module) {
    auto canUnload = reinterpret_cast<DllCanUnloadNowRoutine>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
    // A library without DllCanUnloadNow is never freed here, only at its process's last
    // CoUninitialize.
    return canUnload != nullptr && canUnload() == S_OK;
  });
}
