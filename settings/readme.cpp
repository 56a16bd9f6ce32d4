/*
 * Finds the README by reading the installation folder from the class key's default value and
 * joining it with a file name from the string table. ReadmeExists and OpenReadme build the path
 * afresh on each call, so a file that is moved or deleted is noticed.
 */
#include "settings/readme.h"

#include <shellapi.h>

#include "settings/resource.h"

namespace movapanl {

namespace {

// HKEY_CLASSES_ROOT\CLSID\{...}\Movident, formed by "%s\%s\%s".
constexpr WCHAR kClassKey[] = TEXT("CLSID");
constexpr WCHAR kClassId[] = TEXT("{7E2F4A91-3B6D-4a5e-9C07-D4B1E8F2A063}");
constexpr WCHAR kFolderKey[] = TEXT("Movident");
// The folder value must be shorter than this, terminator included.
constexpr DWORD kFolderValueLimit = 360;

CString InstallationFolder() {
  CString keyPath;
  keyPath.Format(TEXT("%s\\%s\\%s"), kClassKey, kClassId, kFolderKey);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return CString();

  CString folder;
  DWORD type = 0;
  DWORD size = 0;
  // The first query asks only for the size in bytes; a value of kFolderValueLimit bytes or more
  // leaves the folder empty.
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size < kFolderValueLimit) {
    // One character more than asked for, zeroed: stored data without a
    // terminator still reads as a string.
    WCHAR data[kFolderValueLimit / sizeof(WCHAR) + 1] = {};
    DWORD read = size;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(data), &read) == ERROR_SUCCESS)
      folder = data;
  }
  RegCloseKey(key);
  return folder;
}

}  // namespace

CString GetReadmePath() {
  CString folder = InstallationFolder();
  if (folder.IsEmpty()) return CString();
  CString file;
  // The file name comes from the string table, so it follows the table's language.
  if (!file.LoadString(IDS_README_FILE)) return CString();
  CString path;
  path.Format(TEXT("%s\\%s"), static_cast<LPCWSTR>(folder), static_cast<LPCWSTR>(file));
  return path;
}

BOOL ReadmeExists() {
  CString path = GetReadmePath();
  if (path.IsEmpty()) return FALSE;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path, &found);
  if (search == INVALID_HANDLE_VALUE) return FALSE;
  FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void OpenReadme() {
  // The file is checked again here, since it can vanish between the button being enabled and
  // clicked.
  if (!ReadmeExists()) return;
  ShellExecuteW(nullptr, TEXT("open"), GetReadmePath(), TEXT(""), TEXT(""), SW_SHOW);
}

}  // namespace movapanl
