// Programs installed on the simulated machine and the loader that starts
// them: each start is a process of its own with the program's module (its
// resources) and a main thread running the program's entry, as WinExec does
// on Windows. When the entry returns, the process ends: windows its threads
// left are destroyed and its handles closed, so a named mutex or a device
// handle goes with it.
//
// Tests and tools install images and wait for processes; programs reach
// this only through WinExec. Lock: `lock_` guards the image and process
// lists; it is never held while a program runs or a thread waits.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/objects.h"
#include "platform/sim/resource_script.h"

namespace sim {

struct ProgramImage {
  std::u16string fileName;  // "Movapanl.exe"; found on the search path without case
  ui::ResourceScript resources;
  // Runs on the new process's main thread; its result is the exit code.
  std::function<int(HINSTANCE instance, const std::u16string& commandLine)> entry;
  bool is32Bit = false;
};

struct ProgramStart {
  std::u16string commandLine;
  DWORD processId = 0;  // 0: the start failed
};

class Programs : public Service {
 public:
  explicit Programs(Machine& machine);
  ~Programs() override;
  static Programs& Of(Machine& machine) { return machine.service<Programs>(); }

  // Puts an image on the search path; one of the same name is replaced.
  void Install(ProgramImage image);
  // Starts the program the command line names (its first word, quoted or
  // not; ".exe" is implied): the new process's id, or 0 with the Win32
  // error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND for an empty line).
  DWORD Start(const std::u16string& commandLine, DWORD* error = nullptr);
  // Waits in machine time until the process has ended; its exit code, or
  // nullopt when it still runs after `limit` (or was never started).
  std::optional<DWORD> WaitForExit(DWORD processId, uint64_t limit = 10 * kSecond);
  bool IsRunning(DWORD processId) const;
  // Every start asked for, in order, failed ones included.
  std::vector<ProgramStart> starts() const;

  // Programs still running are asked to quit (WM_QUIT to their main
  // thread) and waited for.
  void Shutdown() override;

  struct Running;

 private:
  Running* Find(DWORD processId) const;

  Machine& machine_;
  mutable std::mutex lock_;
  std::vector<ProgramImage> images_;
  std::vector<ProgramStart> starts_;
  std::vector<std::unique_ptr<Running>> running_;
};

}  // namespace sim
