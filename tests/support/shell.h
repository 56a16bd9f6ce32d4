// A shell command's output, for tests that read what a tool such as tshark
// makes of a file the code under test wrote.
#pragma once

#include <string>

namespace test_support {

// Standard output of `sh -c command`; `exitCode` gets pclose's status.
std::string Shell(const std::string& command, int* exitCode);

}  // namespace test_support
