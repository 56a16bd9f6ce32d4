/*
 * Installs the Movlink6 library on a simulated machine, registers or unregisters it by calling the
 * library's own exported entry in-process, and lists ASIO drivers from the registry.
 * InstallMovlink6 only copies the library and makes sure the parent keys exist; registration is
 * left to RegisterServer.
 */
#include "tools/asio-host/driver_install.h"

#include "platform/sim/libraries.h"
#include "platform/sim/registry.h"

namespace asiohost {

const char* BuiltMovlink6() { return TARVIK_MOVLINK6_PATH; }

void InstallMovlink6(sim::Machine& machine) {
  auto& registry = machine.service<sim::Registry>();
  registry.CreateKey("HKEY_CLASSES_ROOT\\CLSID");
  registry.CreateKey("HKEY_LOCAL_MACHINE\\SOFTWARE");
  sim::Libraries::Of(machine).Install("Movlink6.dll", BuiltMovlink6());
}

// Loads the library, calls the chosen export with no arguments, then frees the library again. A
// library that loads but lacks the export yields ERROR_PROC_NOT_FOUND as an HRESULT.
HRESULT RegisterServer(const char* fileName, bool unregister) {
  HMODULE library = LoadLibraryA(fileName);
  if (library == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  typedef HRESULT (*Entry)();
  // Passing through a plain function pointer type converts the FARPROC without a direct cast
  // between unrelated function types.
  auto entry = reinterpret_cast<Entry>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, unregister ? "DllUnregisterServer" : "DllRegisterServer")));
  HRESULT result = entry != nullptr ? entry() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  FreeLibrary(library);
  return result;
}

namespace {

// Empty when the value is missing, too long for the buffer, or not REG_SZ. One byte is held back
// from `size` so the text stays terminated even when the stored data lacks a terminator.
std::string ReadString(HKEY key, const char* name) {
  char text[512] = {};
  DWORD size = sizeof(text) - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return text;
}

}  // namespace

std::vector<InstalledDriver> ListAsioDrivers() {
  std::vector<InstalledDriver> drivers;
  HKEY asio = nullptr;
  // A machine without SOFTWARE\ASIO has no drivers; that is not an error.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) return drivers;
  for (DWORD index = 0;; ++index) {
    char name[256];
    DWORD length = sizeof(name);
    // Enumeration stops at the first failure, normally ERROR_NO_MORE_ITEMS. `length` is set afresh
    // on each pass because the call overwrites it.
    if (RegEnumKeyExA(asio, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY driver = nullptr;
    // A subkey that cannot be opened is skipped, and the index still advances.
    if (RegOpenKeyExA(asio, name, 0, KEY_READ, &driver) != ERROR_SUCCESS) continue;
    drivers.push_back({name, ReadString(driver, "CLSID"), ReadString(driver, "Description")});
    RegCloseKey(driver);
  }
  RegCloseKey(asio);
  return drivers;
}

}  // namespace asiohost
