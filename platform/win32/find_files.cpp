// FindFirstFileW over the host folders the machine maps for its drives.
// Windows paths are case-insensitive, so each component is matched against
// the host folder's entries without regard to case.

#include "platform/win32/win32_calls.h"
#include "platform/win32/window_manager.h"

#include <fnmatch.h>

#include <filesystem>

#include "platform/sim/objects.h"

namespace fs = std::filesystem;
using sim::win32::Fail;

namespace {

// The results of one search, sorted once when the handle is made. `next` is the index of the entry
// FindNextFileW hands out next; FindFirstFileW fills entry 0 itself and then sets it to 1.
struct FindState {
  std::vector<fs::path> matches;
  size_t next = 0;
};

// The type of the search handle's object. Destroying the object frees its FindState, and
// FindFirstFileW opens its handle with this type's all-access mask.
_OBJECT_TYPE findType = {"FindFile", sim::ObjectManager::DestroyBody<FindState>, nullptr, STANDARD_RIGHTS_ALL | 0x1};

// FNM_NOESCAPE makes a backslash an ordinary character, and FNM_CASEFOLD ignores case, so the
// pattern "*.TXT" matches "notes.txt".
bool Matches(const std::string& pattern, const std::string& name) {
  return fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

// The struct is zeroed before filling, so the times stay zero and the name is always
// null-terminated.
void FillFindData(const fs::path& path, LPWIN32_FIND_DATAW data) {
  *data = WIN32_FIND_DATAW{};
  std::error_code error;
  bool directory = fs::is_directory(path, error);
  data->dwFileAttributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  uint64_t size = directory ? 0 : fs::file_size(path, error);
  // The 64-bit size is split into halves: 0x140000000 bytes gives a low part of 0x40000000 and a
  // high part of 1.
  data->nFileSizeLow = static_cast<DWORD>(size);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  std::u16string name = sim::ui::Utf16(path.filename().string());
  // One element is held back, so the zero written above still ends a name that fills the buffer.
  size_t count = std::min<size_t>(name.size(), std::size(data->cFileName) - 1);
  std::copy_n(name.begin(), count, data->cFileName);
}

// Resolves "X:\a\b\pattern" to the host entries it names; sets the last
// error when the folder part does not exist.
bool ResolveHostPath(const std::u16string& path, std::vector<fs::path>* matches) {
  // Only absolute drive paths get past this check. "C:foo" and "\\server\share" both fail with
  // ERROR_PATH_NOT_FOUND.
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return Fail(ERROR_PATH_NOT_FOUND);
  // The drive letter is uppercased, so "c:\x" and "C:\x" find the same mapped folder.
  auto letter = static_cast<char>(std::toupper(static_cast<int>(path[0])));
  fs::path folder;
  {
    // The mapped folder is copied while the desktop lock is held, and the lock is released before
    // any filesystem work starts.
    auto& d = sim::ui::DesktopOf();
    std::lock_guard<std::mutex> guard(d.lock);
    auto drive = d.drives.find(letter);
    if (drive == d.drives.end()) return Fail(ERROR_PATH_NOT_FOUND);
    folder = drive->second;
  }
  std::vector<std::string> parts;
  std::string rest = sim::ui::Utf8(path.substr(3));
  // Splitting on backslashes drops empty components, and `<=` keeps the text after the last
  // backslash. So "a\\b\*.txt" gives a, b and *.txt, while "C:\" alone gives no parts and fails as
  // file not found.
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find('\\', start);
    if (end == std::string::npos) end = rest.size();
    if (end > start) parts.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  if (parts.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  std::error_code error;
  // Every component, folders included, is a pattern matched without regard to case against the
  // entries of the folder reached so far.
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    std::vector<fs::path> found;
    // With an error_code, a folder that cannot be opened yields no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, error))
      if (Matches(parts[i], entry.path().filename().string())) found.push_back(entry.path());
    if (last) {
      // The matches are sorted because directory iteration order is unspecified; without this,
      // FindNextFileW would return entries in a varying order.
      std::sort(found.begin(), found.end());
      *matches = std::move(found);
      return matches->empty() ? Fail(ERROR_FILE_NOT_FOUND) : TRUE;
    }
    // A folder component descends into the first matching entry that is a directory, in iteration
    // order; matching plain files are skipped.
    auto folderEntry = std::find_if(found.begin(), found.end(), [](const fs::path& p) {
      std::error_code e;
      return fs::is_directory(p, e);
    });
    if (folderEntry == found.end()) return Fail(ERROR_PATH_NOT_FOUND);
    folder = *folderEntry;
  }
  return Fail(ERROR_FILE_NOT_FOUND);
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  // The comma expression records the error and then returns INVALID_HANDLE_VALUE.
  if (lpFileName == nullptr || lpFindFileData == nullptr) return Fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  std::vector<fs::path> matches;
  if (!ResolveHostPath(lpFileName, &matches)) return INVALID_HANDLE_VALUE;
  sim::ObjectManager& objects = sim::Machine::CurrentChecked().objects();
  // The reference that New returns is dropped after CreateHandle, which leaves the handle as the
  // holder of the state.
  auto* state = objects.New<FindState>(&findType);
  state->matches = std::move(matches);
  // Resolution succeeded, so `matches` has at least one entry.
  FillFindData(state->matches[0], lpFindFileData);
  state->next = 1;
  HANDLE handle = nullptr;
  NTSTATUS status = objects.CreateHandle(state, findType.allAccess, false, nullptr, &handle);
  objects.Dereference(state);
  if (!NT_SUCCESS(status)) return sim::win32::FailStatus(status), INVALID_HANDLE_VALUE;
  return handle;
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto* state = static_cast<FindState*>(sim::win32::ReferenceUserHandle(hFindFile, 0, &findType));
  if (state == nullptr) return FALSE;
  // Once every match has been handed out, `next` stays at the end, and every later call fails with
  // ERROR_NO_MORE_FILES.
  BOOL more = state->next < state->matches.size();
  if (more) FillFindData(state->matches[state->next++], lpFindFileData);
  ObDereferenceObject(state);
  return more ? TRUE : Fail(ERROR_NO_MORE_FILES);
}

BOOL FindClose(HANDLE hFindFile) {
  // The handle is checked against the find type first, so FindClose on any other kind of handle
  // fails instead of closing it.
  PVOID state = sim::win32::ReferenceUserHandle(hFindFile, 0, &findType);
  if (state == nullptr) return FALSE;
  ObDereferenceObject(state);
  return CloseHandle(hFindFile);
}
