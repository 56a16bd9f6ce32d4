// Mutexes, named ones shared by every process of the machine. The name
// table holds no reference: a name lives while a handle to its mutex is
// open, and goes with the last handle (also at process exit).

#include "platform/win32/win32_calls.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/sim/dispatcher.h"
#include "platform/sim/machine.h"
#include "platform/sim/objects.h"

namespace {

struct Mutant {
  sim::Machine* machine = nullptr;
  std::u16string name;
  PKTHREAD owner = nullptr;  // guarded by the machine's name table lock
  ULONG recursion = 0;
};

// Lock: `lock` guards `names` and every mutex's owner and recursion count.
class NamedMutexes : public sim::Service {
 public:
  explicit NamedMutexes(sim::Machine&) {}
  std::mutex lock;
  std::map<std::u16string, Mutant*> names;
};

void CloseMutant(PVOID body, ULONG, PEPROCESS) {
  auto* mutant = static_cast<Mutant*>(body);
  if (mutant->name.empty()) return;
  auto& table = mutant->machine->service<NamedMutexes>();
  std::lock_guard<std::mutex> guard(table.lock);
  // Rechecked under the lock: an open may have added a handle meanwhile.
  auto it = table.names.find(mutant->name);
  if (sim::ObjectManager::HandleCount(body) == 0 && it != table.names.end() && it->second == mutant)
    table.names.erase(it);
}

_OBJECT_TYPE mutantType = {"Mutant", sim::ObjectManager::DestroyBody<Mutant>, CloseMutant, MUTEX_ALL_ACCESS};

HANDLE HandleFor(Mutant* mutant, ACCESS_MASK access) {
  HANDLE handle = nullptr;
  NTSTATUS status = sim::Machine::CurrentChecked().objects().CreateHandle(mutant, access, false, nullptr, &handle);
  if (!NT_SUCCESS(status)) return sim::win32::FailStatus(status), nullptr;
  return handle;
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  sim::Machine& machine = sim::Machine::CurrentChecked();
  auto& table = machine.service<NamedMutexes>();
  std::lock_guard<std::mutex> guard(table.lock);
  std::u16string name = lpName == nullptr ? std::u16string() : std::u16string(lpName);
  if (name.find(u'\\') != std::u16string::npos) return sim::win32::Fail(ERROR_INVALID_NAME), nullptr;
  if (auto it = table.names.find(name); !name.empty() && it != table.names.end()) {
    HANDLE handle = HandleFor(it->second, MUTEX_ALL_ACCESS);
    if (handle != nullptr) SetLastError(ERROR_ALREADY_EXISTS);  // ownership is not taken
    return handle;
  }
  auto* mutant = machine.objects().New<Mutant>(&mutantType);
  mutant->machine = &machine;
  mutant->name = name;
  if (bInitialOwner) {
    mutant->owner = sim::CurrentThreadForWait();
    mutant->recursion = 1;
  }
  HANDLE handle = HandleFor(mutant, MUTEX_ALL_ACCESS);
  if (handle != nullptr && !name.empty()) table.names[name] = mutant;
  machine.objects().Dereference(mutant);  // the handle holds it now
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}

HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  if (lpName == nullptr) return sim::win32::Fail(ERROR_INVALID_PARAMETER), nullptr;
  auto& table = sim::Machine::CurrentChecked().service<NamedMutexes>();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.names.find(lpName);
  if (it == table.names.end()) return sim::win32::Fail(ERROR_FILE_NOT_FOUND), nullptr;
  return HandleFor(it->second, dwDesiredAccess);
}

BOOL ReleaseMutex(HANDLE hMutex) {
  auto* mutant = static_cast<Mutant*>(sim::win32::ReferenceUserHandle(hMutex, MUTEX_MODIFY_STATE, &mutantType));
  if (mutant == nullptr) return FALSE;
  BOOL released = FALSE;
  {
    auto& table = mutant->machine->service<NamedMutexes>();
    std::lock_guard<std::mutex> guard(table.lock);
    if (mutant->owner == sim::CurrentThreadForWait()) {
      if (--mutant->recursion == 0) mutant->owner = nullptr;
      released = TRUE;
    }
  }
  ObDereferenceObject(mutant);
  return released ? TRUE : sim::win32::Fail(ERROR_NOT_OWNER);
}
