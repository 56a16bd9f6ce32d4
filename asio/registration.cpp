// Self-registration: the class under HKEY_CLASSES_ROOT\CLSID with the
// library's path in the system directory, and the driver's entry under
// HKEY_LOCAL_MACHINE\SOFTWARE\ASIO where hosts list drivers. Registration
// never reports failure: a registry call that fails skips its own write.

#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "asio/asio_identity.h"

namespace {

constexpr REGSAM kRecursiveDeleteAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;  // 0x2001F

bool SameTextIgnoringCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

bool KeyOpens(HKEY root, const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Deletes `name` below `parent` with everything under it; stops at the
// first child that cannot be deleted.
void DeleteKeyTree(HKEY parent, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, name, 0, kRecursiveDeleteAccess, &key) != ERROR_SUCCESS) return;
  for (;;) {
    char child[256];
    DWORD length = sizeof(child);
    LONG result = RegEnumKeyExA(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS) {
      RegCloseKey(key);
      return;
    }
    // A child that survives would be enumerated again for ever.
    HKEY probe = nullptr;
    DeleteKeyTree(key, child);
    if (RegOpenKeyExA(key, child, 0, KEY_READ, &probe) == ERROR_SUCCESS) {
      RegCloseKey(probe);
      RegCloseKey(key);
      return;
    }
  }
  RegCloseKey(key);
  RegDeleteKeyA(parent, name);
}

// Deletes the tree `name` under `parentPath` of `root`.
void DeleteTreeUnder(HKEY root, const char* parentPath, const char* name) {
  HKEY parent = nullptr;
  if (RegOpenKeyExA(root, parentPath, 0, KEY_ALL_ACCESS, &parent) != ERROR_SUCCESS) return;
  DeleteKeyTree(parent, name);
  RegCloseKey(parent);
}

void CreateKeyIfMissing(HKEY root, const char* parentPath, const char* name) {
  char path[MAX_PATH * 2];
  std::snprintf(path, sizeof(path), "%s\\%s", parentPath, name);
  if (KeyOpens(root, path)) return;
  HKEY parent = nullptr;
  if (RegOpenKeyExA(root, parentPath, 0, KEY_ALL_ACCESS, &parent) != ERROR_SUCCESS) return;
  HKEY created = nullptr;
  if (RegCreateKeyExA(parent, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr) == ERROR_SUCCESS)
    RegCloseKey(created);
  RegCloseKey(parent);
}

// A REG_SZ value, its length counting the terminator.
void SetStringValue(HKEY root, const char* path, const char* valueName, const char* text) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                 static_cast<DWORD>(std::strlen(text) + 1));
  RegCloseKey(key);
}

// The system directory without a trailing backslash.
void SystemPaths(char* directory, size_t size) {
  char buffer[MAX_PATH] = {};
  GetSystemDirectoryA(buffer, MAX_PATH);
  std::snprintf(directory, size, "%s", buffer);
  size_t length = std::strlen(directory);
  if (length > 0 && directory[length - 1] == '\\') directory[length - 1] = 0;
}

// Whether the class key names another library. A key whose server path
// cannot be read (no InprocServer32, no value, 360 bytes or longer) is
// taken as this driver's own, so registration repairs it.
bool ClassKeyNamesAnotherServer(const char* serverPath) {
  char path[MAX_PATH];
  std::snprintf(path, sizeof(path), "%s\\%s\\%s", "CLSID", kAsioClassIdText, "InprocServer32");
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  char stored[360] = {};
  DWORD size = 0;
  bool another = false;
  if (RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS && size < sizeof(stored)) {
    DWORD read = sizeof(stored) - 1;
    if (RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<LPBYTE>(stored), &read) == ERROR_SUCCESS)
      another = !SameTextIgnoringCase(stored, serverPath);
  }
  RegCloseKey(key);
  return another;
}

}  // namespace

STDAPI DllRegisterServer() {
  char directory[MAX_PATH];
  SystemPaths(directory, sizeof(directory));
  char serverPath[MAX_PATH * 2];
  std::snprintf(serverPath, sizeof(serverPath), "%s\\%s", directory, kAsioDllFileName);

  char classPath[MAX_PATH];
  std::snprintf(classPath, sizeof(classPath), "%s\\%s", "CLSID", kAsioClassIdText);
  bool writeClass = true;
  if (KeyOpens(HKEY_CLASSES_ROOT, classPath)) {
    if (ClassKeyNamesAnotherServer(serverPath))
      writeClass = false;  // another installation's key is left alone
    else
      DeleteTreeUnder(HKEY_CLASSES_ROOT, "CLSID", kAsioClassIdText);
  }
  if (writeClass) {
    char serverKey[MAX_PATH];
    std::snprintf(serverKey, sizeof(serverKey), "%s\\%s\\%s", "CLSID", kAsioClassIdText, "InprocServer32");
    CreateKeyIfMissing(HKEY_CLASSES_ROOT, "CLSID", kAsioClassIdText);
    SetStringValue(HKEY_CLASSES_ROOT, classPath, nullptr, kAsioDriverName);
    CreateKeyIfMissing(HKEY_CLASSES_ROOT, classPath, "InprocServer32");
    SetStringValue(HKEY_CLASSES_ROOT, serverKey, nullptr, serverPath);
    SetStringValue(HKEY_CLASSES_ROOT, serverKey, "ThreadingModel", "Apartment");
  }

  char asioPath[MAX_PATH];
  std::snprintf(asioPath, sizeof(asioPath), "%s\\%s", "SOFTWARE", "ASIO");
  char driverPath[MAX_PATH];
  std::snprintf(driverPath, sizeof(driverPath), "%s\\%s\\%s", "SOFTWARE", "ASIO", kAsioDriverName);
  if (!KeyOpens(HKEY_LOCAL_MACHINE, asioPath))
    CreateKeyIfMissing(HKEY_LOCAL_MACHINE, "SOFTWARE", "ASIO");
  else if (KeyOpens(HKEY_LOCAL_MACHINE, driverPath))
    DeleteTreeUnder(HKEY_LOCAL_MACHINE, asioPath, kAsioDriverName);
  CreateKeyIfMissing(HKEY_LOCAL_MACHINE, asioPath, kAsioDriverName);
  SetStringValue(HKEY_LOCAL_MACHINE, driverPath, "CLSID", kAsioClassIdText);
  SetStringValue(HKEY_LOCAL_MACHINE, driverPath, "Description", kAsioDriverName);
  return S_OK;
}

STDAPI DllUnregisterServer() {
  char classPath[MAX_PATH];
  std::snprintf(classPath, sizeof(classPath), "%s\\%s", "CLSID", kAsioClassIdText);
  if (KeyOpens(HKEY_CLASSES_ROOT, classPath)) DeleteTreeUnder(HKEY_CLASSES_ROOT, "CLSID", kAsioClassIdText);
  char asioPath[MAX_PATH];
  std::snprintf(asioPath, sizeof(asioPath), "%s\\%s", "SOFTWARE", "ASIO");
  char driverPath[MAX_PATH];
  std::snprintf(driverPath, sizeof(driverPath), "%s\\%s\\%s", "SOFTWARE", "ASIO", kAsioDriverName);
  if (KeyOpens(HKEY_LOCAL_MACHINE, asioPath) && KeyOpens(HKEY_LOCAL_MACHINE, driverPath))
    DeleteTreeUnder(HKEY_LOCAL_MACHINE, asioPath, kAsioDriverName);
  return S_OK;
}
