// LoadLibrary and friends over the machine's system directory (see
// platform/sim/libraries.h), and GetSystemDirectory.

#include "platform/sim/libraries.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/sim/desktop.h"
#include "platform/win32/win32_calls.h"

namespace fs = std::filesystem;
using sim::win32::Fail;

namespace {

// This is the only folder Resolve accepts in a full path, and it is what GetSystemDirectory
// reports; it is 19 characters long.
constexpr char kSystemDirectory[] = "C:\\Windows\\System32";

// Compares ASCII text without regard to case; strings of different lengths never match.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

namespace sim {

Libraries::Libraries(Machine&) {
  std::string pattern = (fs::temp_directory_path() / "tarvik-system32-XXXXXX").string();
  // If mkdtemp fails, folder_ stays empty, and Resolve then finds nothing.
  if (mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
}

Libraries::~Libraries() {
  std::error_code ignored;
  // remove_all deletes the symlinks in the folder, not the host files they point to.
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

void Libraries::Install(const std::string& fileName, const std::string& hostFile) {
  std::lock_guard<std::mutex> guard(lock_);
  std::error_code error;
  // Any entry whose name equals fileName ignoring case is removed first. Installing "USER32.DLL"
  // after "user32.dll" therefore replaces it instead of leaving both.
  for (const auto& entry : fs::directory_iterator(folder_, error))
    if (SameText(entry.path().filename().string(), fileName)) fs::remove(entry.path(), error);
  fs::create_symlink(fs::absolute(hostFile), fs::path(folder_) / fileName, error);
}

std::string Libraries::lastLoadError() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lastError_;
}

int Libraries::LoadCount(const std::string& fileName) const {
  // The name is resolved before lock_ is taken, since Resolve reads only the folder. The count
  // sums this process's holds on that host file, so a name that does not resolve gives 0.
  std::string hostFile = Resolve(fileName);
  std::lock_guard<std::mutex> guard(lock_);
  int count = 0;
  for (const auto& [key, hold] : holds_)
    if (key.first == PsGetCurrentProcess() && hold.hostFile == hostFile) count += hold.count;
  return count;
}

std::string Libraries::Resolve(const std::string& windowsPath) const {
  std::string name = windowsPath;
  size_t slash = windowsPath.find_last_of('\\');
  if (slash != std::string::npos) {
    if (!SameText(windowsPath.substr(0, slash), kSystemDirectory)) return {};
    name = windowsPath.substr(slash + 1);
  }
  // ".dll" is appended only when the name contains no dot at all.
  if (name.find('.') == std::string::npos) name += ".dll";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder_, error))
    if (SameText(entry.path().filename().string(), name)) return entry.path().string();
  return {};
}

HMODULE Libraries::Load(const std::string& windowsPath) {
  std::string hostFile = Resolve(windowsPath);
  if (hostFile.empty()) return Fail(ERROR_MOD_NOT_FOUND), nullptr;
  // RTLD_LOCAL: each library keeps its own symbols, as a DLL does; the
  // platform's functions come from the executable.
  void* handle = dlopen(hostFile.c_str(), RTLD_NOW | RTLD_LOCAL);
  // dlopen runs outside the lock; the lock covers only lastError_ and holds_.
  std::lock_guard<std::mutex> guard(lock_);
  if (handle == nullptr) {
    const char* why = dlerror();
    lastError_ = why != nullptr ? why : "dlopen failed";
    return Fail(ERROR_MOD_NOT_FOUND), nullptr;
  }
  auto module = static_cast<HMODULE>(handle);
  // dlopen returns the same handle whenever the same file is loaded again, so repeated loads by
  // one process land on one entry keyed by process and module.
  Hold& hold = holds_[{PsGetCurrentProcess(), module}];
  // Example: a first load takes count from 0 to 1 and keeps dlopen's reference. A second load
  // takes it to 2 and releases the extra dlopen reference, so two Free calls are needed before
  // dlclose runs.
  hold.hostFile = hostFile;
  // The process holds one loader reference however often it loads.
  if (hold.count++ > 0) dlclose(handle);
  return module;
}

// Each call drops one load. At zero, the entry is erased under the lock and the loader reference
// is released afterwards, outside the lock.
bool Libraries::Free(HMODULE module) {
  void* release = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = holds_.find({PsGetCurrentProcess(), module});
    if (it == holds_.end()) return Fail(ERROR_INVALID_HANDLE);
    if (--it->second.count == 0) {
      release = module;
      holds_.erase(it);
    }
  }
  if (release != nullptr) dlclose(release);
  return true;
}

bool Libraries::IsLoaded(HMODULE module) const {
  std::lock_guard<std::mutex> guard(lock_);
  return holds_.count({PsGetCurrentProcess(), module}) != 0;
}

// The map is swapped out under the lock. Each remaining entry then releases its single loader
// reference, whatever its count.
void Libraries::Shutdown() {
  std::map<std::pair<PEPROCESS, HMODULE>, Hold> holds;
  {
    std::lock_guard<std::mutex> guard(lock_);
    holds.swap(holds_);
  }
  for (const auto& entry : holds) dlclose(entry.first.second);
}

}  // namespace sim

namespace {
sim::Libraries& MachineLibraries() { return sim::Libraries::Of(sim::Machine::CurrentChecked()); }
}  // namespace

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  if (lpLibFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER), nullptr;
  return MachineLibraries().Load(lpLibFileName);
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (lpLibFileName == nullptr) return Fail(ERROR_INVALID_PARAMETER), nullptr;
  return MachineLibraries().Load(sim::ui::Utf8(lpLibFileName));
}

BOOL FreeLibrary(HMODULE hLibModule) { return MachineLibraries().Free(hLibModule) ? TRUE : FALSE; }

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  // Only modules the calling process has loaded reach dlsym. Any other handle, or a null name,
  // fails with ERROR_INVALID_HANDLE.
  if (lpProcName == nullptr || !MachineLibraries().IsLoaded(hModule)) return Fail(ERROR_INVALID_HANDLE), nullptr;
  void* address = dlsym(hModule, lpProcName);
  if (address == nullptr) return Fail(ERROR_PROC_NOT_FOUND), nullptr;
  return reinterpret_cast<FARPROC>(address);
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule) {
  // There are no per-thread calls to turn off, so this only checks that the module is loaded.
  return MachineLibraries().IsLoaded(hLibModule) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  const UINT length = sizeof(kSystemDirectory) - 1;
  // A buffer that is too small returns the size needed including the terminator; success returns
  // the length without it. A uSize of 19 gives 20, and a uSize of 20 copies 20 characters and
  // returns 19.
  if (lpBuffer == nullptr || uSize <= length) return length + 1;
  std::memcpy(lpBuffer, kSystemDirectory, length + 1);
  return length;
}

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  const UINT length = sizeof(kSystemDirectory) - 1;
  if (lpBuffer == nullptr || uSize <= length) return length + 1;
  // Each narrow char is widened to a wide character, terminator included.
  std::copy_n(kSystemDirectory, length + 1, lpBuffer);
  return length;
}
