/*
 * Starts a headless X server when no display can be opened. A forked child execs Xvfb, which
 * reports its display number through a pipe; the parent then sets DISPLAY and checks that it
 * opens. The destructor stops and reaps the child only when one was forked.
 */
#include "tools/movasim/private_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/sim/window_face.h"

namespace movasim {

PrivateDisplay::~PrivateDisplay() {
  // server_ stays -1 when a display already existed or fork failed, so nothing is signalled.
  if (server_ <= 0) return;
  kill(server_, SIGTERM);
  waitpid(server_, nullptr, 0);
}

bool PrivateDisplay::Ensure(std::string* error) {
  if (sim::ui::WindowFace::DisplayAvailable()) return true;
  // Xvfb picks a free display number and writes it to the pipe when ready.
  int ready[2];
  if (pipe(ready) != 0) {
    *error = "no X display, and no pipe to start Xvfb";
    return false;
  }
  server_ = fork();
  if (server_ == 0) {
    close(ready[0]);
    // The server outlives no pipe of ours: its output goes nowhere.
    const int nowhere = open("/dev/null", O_WRONLY);
    dup2(nowhere, STDOUT_FILENO);
    dup2(nowhere, STDERR_FILENO);
    const std::string fd = std::to_string(ready[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    // Reached only when exec failed; the parent then reads end-of-file and gets an empty number.
    _exit(127);
  }
  // The parent must close its write end, or the read below would never see end-of-file if Xvfb
  // dies before writing.
  close(ready[1]);
  std::string number;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  if (server_ < 0 || number.empty()) {
    *error = "no X display, and Xvfb did not start (install the xvfb package)";
    return false;
  }
  setenv("DISPLAY", (":" + number).c_str(), 1);
  if (!sim::ui::WindowFace::DisplayAvailable()) {
    *error = "Xvfb started on :" + number + " but cannot be opened";
    return false;
  }
  return true;
}

}  // namespace movasim
