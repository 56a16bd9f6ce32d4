/*
 * Runs movasim::Main in this process on a built argv, capturing stdout and stderr through gtest,
 * and returns the status with both captured streams.
 */
#include "tests/tools/movasim/run_movasim.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "tools/movasim/command.h"

namespace movasim::testing {

Outcome RunMovasim(std::vector<std::string> args) {
  args.insert(args.begin(), "movasim");
  std::vector<char*> argv;
  // argv points into the strings of `args`, which stays alive until Main returns.
  for (std::string& arg : args) argv.push_back(arg.data());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = movasim::Main(int(argv.size()), argv.data());
  // Flushes buffered stdout into the capture before it is read back.
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {status, out, err};
}

}  // namespace movasim::testing
