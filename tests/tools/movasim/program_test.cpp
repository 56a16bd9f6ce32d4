// What movasim's face promises scripts: the exit statuses its --help lists,
// and every error as one line that starts with "movasim:" and says why.
#include <gtest/gtest.h>

#include "tests/tools/movasim/run_movasim.h"
#include "tools/movasim/exit_status.h"

namespace {

using movasim::testing::RunMovasim;

TEST(Program, HelpListsTheExitStatuses) {
  auto run = RunMovasim({"--help"});
  EXPECT_EQ(run.status, movasim::kExitOk);
  EXPECT_NE(run.out.find(movasim::ExitStatusHelp()), std::string::npos) << run.out;
}

TEST(Program, ErrorsAreOneLineWithTheirReasonAndStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* line;  // the whole of stderr
  } cases[] = {
      {{"--bogus"}, movasim::kExitUsage, "movasim: The following argument was not expected: --bogus (see --help)\n"},
      {{"nosuch"}, movasim::kExitUsage, "movasim: The following argument was not expected: nosuch (see --help)\n"},
      {{"--unit", "xs", "midi", "send", "90"}, movasim::kExitUsage,
       "movasim: --unit: unit \"xs\": unknown speed \"xs\" (hs or fs)\n"},
      {{"midi", "send", "90", "3G"}, movasim::kExitUsage,
       "movasim: bytes: \"3G\" is not a byte in hex (00 to FF) (see --help)\n"},
      {{"--rate", "44100", "--unit", "fs", "midi", "send", "90"}, movasim::kExitDeviceMissing,
       "movasim: --rate: no control device to set the driver rate on (no high-speed unit)\n"},
  };
  for (const Case& c : cases) {
    auto run = RunMovasim(c.args);
    EXPECT_EQ(run.status, c.status) << c.line;
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out, "") << c.line;
  }
}

}  // namespace
