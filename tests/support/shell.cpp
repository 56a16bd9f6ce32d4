/*
 * Runs a command through popen and reads all of its standard output into one string.
 */
#include "tests/support/shell.h"

#include <cstdio>

namespace test_support {

std::string Shell(const std::string& command, int* exitCode) {
  std::string output;
  *exitCode = -1;
  FILE* pipe = popen(command.c_str(), "r");
  // If popen fails, the output is empty and exitCode keeps -1.
  if (pipe == nullptr) return output;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
  *exitCode = pclose(pipe);
  return output;
}

}  // namespace test_support
