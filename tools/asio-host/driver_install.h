// Putting the ASIO driver on a simulated machine as its installer does:
// Movlink6.dll into the system directory, then registration through the
// library's own DllRegisterServer (what regsvr32 calls). And what hosts
// read back: the drivers listed under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/sim/machine.h"

namespace asiohost {

// The built library's path on this host, given by the build.
const char* BuiltMovlink6();

// Copies the library into the machine's system directory; the keys every
// Windows machine has (HKEY_CLASSES_ROOT\CLSID, HKLM\SOFTWARE) are made if
// missing. Nothing is registered.
void InstallMovlink6(sim::Machine& machine);

// regsvr32 [/u] on a library of the system directory, from a user-mode
// thread: the export's HRESULT, or the loader's failure as an HRESULT.
HRESULT RegisterServer(const char* fileName, bool unregister = false);

struct InstalledDriver {
  std::string name;  // the key's name under SOFTWARE\ASIO
  std::string classId;
  std::string description;
};
// Every driver under HKEY_LOCAL_MACHINE\SOFTWARE\ASIO, as a host lists them.
std::vector<InstalledDriver> ListAsioDrivers();

}  // namespace asiohost
