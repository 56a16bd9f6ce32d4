// A small ASIO host for the Windows build's smoke test: it finds the
// driver under HKLM\SOFTWARE\ASIO as hosts do, creates it through COM with
// its class identifier as the interface, and prints what a machine without
// the unit answers. Exit status 0 when the answers are the no-device ones.
#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/asio/asio_interface.h"

int main() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\Tarvik ASIO", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    std::printf("no driver under SOFTWARE\\ASIO\n");
    return 2;
  }
  char text[64] = {};
  DWORD size = sizeof(text) - 1;
  LONG read = RegQueryValueExA(key, "CLSID", nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS) return 2;
  WCHAR wide[64] = {};
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 64);
  CLSID classId;
  if (FAILED(CLSIDFromString(wide, &classId))) return 2;

  CoInitialize(nullptr);
  IASIO* driver = nullptr;
  HRESULT created = CoCreateInstance(classId, nullptr, CLSCTX_INPROC_SERVER, classId, reinterpret_cast<void**>(&driver));
  std::printf("CoCreateInstance: 0x%08lx\n", static_cast<unsigned long>(created));
  if (FAILED(created)) return 3;
  const ASIOBool initialised = driver->init(nullptr);
  char name[32] = {};
  driver->getDriverName(name);
  char error[124] = {};
  driver->getErrorMessage(error);
  LONG inputs = -1, outputs = -1;
  const ASIOError channels = driver->getChannels(&inputs, &outputs);
  std::printf("init: %ld\nname: %s\nerror: %s\ngetChannels: %ld (%ld, %ld)\n", static_cast<long>(initialised), name,
              error, static_cast<long>(channels), static_cast<long>(inputs), static_cast<long>(outputs));
  driver->Release();
  CoUninitialize();
  const bool noDevice = initialised == ASIOFalse && std::strcmp(name, "Tarvik ASIO") == 0 &&
                        std::strcmp(error, "Can not found a device. Please connect the device.") == 0 &&
                        channels == ASE_NotPresent;
  return noDevice ? 0 : 1;
}
