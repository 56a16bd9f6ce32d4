// The machine's system directory, where a package installs its in-process
// libraries, and the loader behind LoadLibrary: a library built for the
// model is a shared object of the host, installed under its Windows file
// name and loaded with dlopen, so its exports are found by name as on
// Windows. The host executable exports the platform's functions for it.
//
// One copy of a library serves every simulated process (they share the
// host process); loads are counted per process, and a process's last
// FreeLibrary drops its hold. Lock: `lock_` guards the tables; no library
// code runs under it.
#pragma once

#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/sim/machine.h"

namespace sim {

class Libraries : public Service {
 public:
  explicit Libraries(Machine& machine);
  ~Libraries() override;  // removes the folder it made
  static Libraries& Of(Machine& machine) { return machine.service<Libraries>(); }

  // Puts a host shared object in the system directory as `fileName`
  // ("Movlink6.dll"); one of the same name is replaced.
  void Install(const std::string& fileName, const std::string& hostFile);
  // The host folder standing for the system directory.
  const std::string& hostFolder() const { return folder_; }
  // What the host loader said about the last load that failed.
  std::string lastLoadError() const;
  // Loads of `fileName` held by the current process.
  int LoadCount(const std::string& fileName) const;

  // Used by LoadLibrary and FreeLibrary. Null with the Win32 error set.
  HMODULE Load(const std::string& windowsPath);
  bool Free(HMODULE module);
  bool IsLoaded(HMODULE module) const;

  // Drops every hold still kept, as the processes' ends would.
  void Shutdown() override;

 private:
  // The host file a Windows path names, or empty.
  std::string Resolve(const std::string& windowsPath) const;

  std::string folder_;
  mutable std::mutex lock_;
  std::string lastError_;
  struct Hold {
    std::string hostFile;
    int count = 0;
  };
  std::map<std::pair<PEPROCESS, HMODULE>, Hold> holds_;
};

}  // namespace sim
