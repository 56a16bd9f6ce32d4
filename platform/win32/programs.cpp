// The loader of installed programs and WinExec over it: a process per
// start, the program's module in it, a main thread that runs the entry and
// ends the process when the entry returns.

#include "platform/sim/programs.h"

#include <algorithm>

#include "platform/sim/desktop.h"
#include "platform/sim/dispatcher.h"
#include "platform/win32/win32_calls.h"
#include "platform/win32/window_manager.h"

namespace sim {

// Start appends one of these per started process and nothing here erases them, so a pointer from
// Find stays valid for the life of the Programs object.
struct Programs::Running {
  Machine* machine = nullptr;
  Process* process = nullptr;
  PKTHREAD thread = nullptr;  // referenced until Shutdown, which clears it under `lock_`
  HINSTANCE instance = nullptr;
  std::u16string commandLine;
  std::function<int(HINSTANCE, const std::u16string&)> entry;
  // Stays STILL_ACTIVE when the entry never returns, as after ExitThread.
  DWORD exitCode = STILL_ACTIVE;
  bool ended = false;  // written by the main thread before it ends; read after waiting for it
};

namespace {

// Only ASCII letters fold, so names that differ in any other letter never match.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameName(const std::u16string& a, const std::u16string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           return Lower(x) == Lower(y);
         });
}

// The program's file name: the command line's first word (quotes group
// blanks), without its folder, ".exe" added when it names no extension.
std::u16string ProgramName(const std::u16string& commandLine) {
  // For example, `"C:\Program Files\app" -x` gives app.exe and `notepad readme.txt` gives
  // notepad.exe. A quote that never closes takes the rest of the line, and a blank command line
  // gives an empty name.
  size_t start = commandLine.find_first_not_of(u" \t");
  if (start == std::u16string::npos) return {};
  std::u16string word;
  if (commandLine[start] == u'"') {
    size_t end = commandLine.find(u'"', start + 1);
    word = commandLine.substr(start + 1, end == std::u16string::npos ? std::u16string::npos : end - start - 1);
  } else {
    size_t end = commandLine.find_first_of(u" \t", start);
    word = commandLine.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
  }
  size_t slash = word.find_last_of(u"\\/");
  if (slash != std::u16string::npos) word = word.substr(slash + 1);
  // The folder has already been stripped, so a dot in a folder name does not count as an
  // extension.
  if (!word.empty() && word.find(u'.') == std::u16string::npos) word += u".exe";
  return word;
}

// Destroys what the process's threads left on the desktop and closes its
// handles, as process exit does; runs on the process's main thread even
// when the entry ends it with ExitThread.
class ProcessExit {
 public:
  explicit ProcessExit(Programs::Running& running) : running_(running) {}
  // The destructor runs as RunMainThread unwinds, after any return value of the entry has been
  // stored.
  ~ProcessExit() {
    ui::Desktop& desktop = ui::Desktop::Of(*running_.machine);
    for (HWND window : desktop.TopLevelWindows()) {
      std::optional<ui::WindowState> state = desktop.State(window);
      // Only top-level windows owned by this process are destroyed.
      if (state && state->processId == running_.process->id) DestroyWindow(window);
    }
    running_.machine->objects().CloseAllHandles(*running_.process);
    // `ended` is set only after the windows and handles are gone.
    running_.ended = true;
  }

 private:
  Programs::Running& running_;
};

VOID NTAPI RunMainThread(PVOID context) {
  auto& running = *static_cast<Programs::Running*>(context);
  ProcessExit exit(running);
  // A negative exit code keeps its bits, so -1 becomes 0xFFFFFFFF.
  running.exitCode = static_cast<DWORD>(running.entry(running.instance, running.commandLine));
}

}  // namespace

Programs::Programs(Machine& machine) : machine_(machine) {}

Programs::~Programs() = default;

// An image is replaced when its file name matches one already installed, ignoring ASCII case.
void Programs::Install(ProgramImage image) {
  std::lock_guard<std::mutex> guard(lock_);
  auto same = std::find_if(images_.begin(), images_.end(),
                           [&](const ProgramImage& i) { return SameName(i.fileName, image.fileName); });
  if (same != images_.end())
    *same = std::move(image);
  else
    images_.push_back(std::move(image));
}

// Every call, failed or not, is recorded in starts_, with process id 0 on failure. On success the
// process id is returned and *error is ERROR_SUCCESS.
DWORD Programs::Start(const std::u16string& commandLine, DWORD* error) {
  std::u16string name = ProgramName(commandLine);
  auto fail = [&](DWORD code) {
    std::lock_guard<std::mutex> guard(lock_);
    starts_.push_back({commandLine, 0});
    if (error) *error = code;
    return DWORD{0};
  };
  // A blank command line names no program.
  if (name.empty()) return fail(ERROR_PATH_NOT_FOUND);
  ProgramImage image;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = std::find_if(images_.begin(), images_.end(),
                              [&](const ProgramImage& i) { return SameName(i.fileName, name); });
    if (found == images_.end()) {
      starts_.push_back({commandLine, 0});
      if (error) *error = ERROR_FILE_NOT_FOUND;
      return 0;
    }
    // The image is copied, so a later Install cannot change it while the process is being built.
    image = *found;
  }

  auto running = std::make_unique<Running>();
  running->machine = &machine_;
  running->process = machine_.objects().CreateProcess(image.is32Bit);
  running->instance = ui::Desktop::Of(machine_).LoadModule(image.resources, running->process);
  running->commandLine = commandLine;
  running->entry = image.entry;
  // The thread is given running.get(). Moving the unique_ptr into running_ afterwards does not
  // move the object, so that pointer stays valid.
  NTSTATUS status = CreateSimulatedThread(machine_, running->process, RunMainThread, running.get(), false,
                                          "program", &running->thread);
  if (!NT_SUCCESS(status)) return fail(ERROR_NOT_ENOUGH_MEMORY);
  DWORD id = running->process->id;
  // The main thread may already be running by the time the start is recorded.
  std::lock_guard<std::mutex> guard(lock_);
  starts_.push_back({commandLine, id});
  running_.push_back(std::move(running));
  if (error) *error = ERROR_SUCCESS;
  return id;
}

Programs::Running* Programs::Find(DWORD processId) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& r : running_)
    if (r->process->id == processId) return r.get();
  return nullptr;
}

// `limit` is a relative timeout. nullopt means either an unknown process or a wait that did not
// end with the thread signalled.
std::optional<DWORD> Programs::WaitForExit(DWORD processId, uint64_t limit) {
  Running* running = Find(processId);
  if (running == nullptr) return std::nullopt;
  PVOID object = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Shutdown clears `thread` only after the main thread has ended, so exitCode is final here.
    if (running->thread == nullptr) return running->exitCode;  // after Shutdown
    object = running->thread;
  }
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(limit);
  NTSTATUS status = machine_.dispatcher().Wait(CurrentThreadForWait(), 1, &object, WaitAny, &timeout);
  if (status != STATUS_WAIT_0) return std::nullopt;
  return running->exitCode;
}

bool Programs::IsRunning(DWORD processId) const {
  Running* running = Find(processId);
  if (running == nullptr) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (running->thread == nullptr) return false;
  // Locks are taken in the order lock_, then the dispatcher's lock.
  std::lock_guard<std::mutex> dispatcher(machine_.dispatcher().lock());
  return !running->thread->terminated;
}

std::vector<ProgramStart> Programs::starts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return starts_;
}

// Each main thread is asked to quit through its message queue, waited for without a timeout, and
// then its reference is dropped. Threads already shut down are skipped.
void Programs::Shutdown() {
  std::vector<Running*> running;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& r : running_)
      if (r->thread != nullptr) running.push_back(r.get());
  }
  ui::Desktop::Impl& d = ui::Desktop::Of(machine_).impl();
  for (Running* r : running) {
    {
      std::lock_guard<std::mutex> guard(d.lock);
      ui::Queue& queue = d.QueueOf(r->thread);
      // The quit request makes GetMessageW return WM_QUIT, which ends the program's message loop
      // so its entry can return.
      queue.quit = true;
      KeSetEvent(&queue.wake, 0, FALSE);
    }
    PVOID object = r->thread;
    machine_.dispatcher().Wait(CurrentThreadForWait(), 1, &object, WaitAny, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    machine_.objects().Dereference(r->thread);
    r->thread = nullptr;
  }
}

}  // namespace sim

UINT WinExec(LPCSTR lpCmdLine, UINT /*uCmdShow: the program shows its windows itself*/) {
  if (lpCmdLine == nullptr) return ERROR_PATH_NOT_FOUND;
  // The ANSI code page of the model is Latin-1.
  std::u16string commandLine;
  // Each byte becomes the character with the same value, so 0xE9 becomes U+00E9.
  for (const char* c = lpCmdLine; *c != 0; ++c) commandLine += static_cast<char16_t>(static_cast<unsigned char>(*c));
  DWORD error = ERROR_SUCCESS;
  DWORD id = sim::Programs::Of(sim::Machine::CurrentChecked()).Start(commandLine, &error);
  // Any value above 31 means success to WinExec callers. Failure returns the error code, for
  // example ERROR_FILE_NOT_FOUND for a program that is not installed.
  return id != 0 ? 33 : error;
}
