// Exit statuses and error lines (see exit_status.h).

#include "tools/movasim/exit_status.h"

#include <cstdio>

namespace movasim {

std::string ExitStatusHelp() {
  return "Exit status:\n"
         "  0  ok\n"
         "  1  the run failed\n"
         "  2  usage: bad options or input\n"
         "  3  a unit or device the command needs is missing\n"
         "Errors go to stderr as lines starting with \"movasim:\".";
}

// The error is written as one line and flushed at once, so it reaches stderr before any later
// output or exit. Returning `status` lets callers write `return Fail(...)`.
int Fail(int status, std::string_view where, std::string_view message) {
  std::string line = "movasim: ";
  if (!where.empty()) line.append(where).append(": ");
  line.append(message).append("\n");
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return status;
}

}  // namespace movasim
