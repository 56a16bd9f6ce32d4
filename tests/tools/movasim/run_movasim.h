// movasim's whole program run in the test's process, with what it printed:
// the tests of its commands see the face a person or a script meets.
#pragma once

#include <string>
#include <vector>

namespace movasim::testing {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// `args` without the program's name; only the commands linked into the
// test binary are known.
Outcome RunMovasim(std::vector<std::string> args);

}  // namespace movasim::testing
