// control-fuzz: a seeded, deterministic fuzzer of Movakern's control device
// on the rig. The campaign runs in a child process; when it dies (a verifier
// failure, a sanitizer report, a signal) the parent names the requests that
// were in flight and replays each alone in a fresh child.
//
//   control-fuzz [--seed N] [--requests N] [--replay INDEX]

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/control-fuzz/answers.h"
#include "tools/control-fuzz/campaign.h"

namespace {

using controlfuzz::CampaignResult;
using controlfuzz::Journal;

// Exit codes of a child that finished: clean, or with findings. Anything
// else (a signal, a sanitizer's own exit code) is a crash.
constexpr int kChildClean = 0;
constexpr int kChildFindings = 70;

struct Outcome {
  bool crashed = false;
  bool findings = false;
};

// Runs `body` in a child process; reports how it ended.
template <typename Body>
Outcome RunChild(Body body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("control-fuzz: fork");
    std::exit(2);
  }
  if (child == 0) {
    const CampaignResult result = body();
    for (const std::string& problem : result.problems) std::fprintf(stderr, "control-fuzz: %s\n", problem.c_str());
    std::printf("control-fuzz: %llu requests, %llu wrong answers\n",
                static_cast<unsigned long long>(result.requests),
                static_cast<unsigned long long>(result.wrongAnswers));
    // exit, not _exit: the leak sanitizer runs at exit.
    std::exit(result.clean() ? kChildClean : kChildFindings);
  }
  int status = 0;
  waitpid(child, &status, 0);
  Outcome outcome;
  outcome.crashed = !WIFEXITED(status) || (WEXITSTATUS(status) != kChildClean && WEXITSTATUS(status) != kChildFindings);
  outcome.findings = WIFEXITED(status) && WEXITSTATUS(status) == kChildFindings;
  return outcome;
}

Journal* SharedJournal() {
  void* memory = mmap(nullptr, sizeof(Journal), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("control-fuzz: mmap");
    std::exit(2);
  }
  return new (memory) Journal();
}

void ClearJournal(Journal* journal) {
  for (auto& slot : journal->inFlight) slot.store(0);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Fuzzes Movakern's control device on the rig, seeded and deterministic."};
  uint64_t seed = 1;
  uint64_t requests = 200000;
  int64_t replay = -1;
  app.add_option("--seed", seed, "the campaign's seed");
  app.add_option("--requests", requests, "requests to send")->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40));
  app.add_option("--replay", replay, "send only request INDEX of the campaign, on a fresh rig");
  CLI11_PARSE(app, argc, argv);

  const auto missing = controlfuzz::CodesWithoutAnAnswer();
  for (const char* name : missing) std::fprintf(stderr, "control-fuzz: no answer row for %s\n", name);
  if (!missing.empty()) return 2;

  Journal* journal = SharedJournal();
  if (replay >= 0) {
    const uint64_t index = static_cast<uint64_t>(replay);
    std::printf("control-fuzz: seed %llu: replaying %s\n", static_cast<unsigned long long>(seed),
                controlfuzz::Describe(controlfuzz::GenerateRequest(seed, index)).c_str());
    Outcome outcome = RunChild([&] { return controlfuzz::ReplayAlone(seed, requests, index, journal); });
    std::printf("control-fuzz: replay %s\n", outcome.crashed ? "crashed" : outcome.findings ? "found problems" : "clean");
    return outcome.crashed || outcome.findings ? 1 : 0;
  }

  std::printf("control-fuzz: seed %llu, %llu requests\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(requests));
  Outcome outcome = RunChild([&] { return controlfuzz::RunCampaign(seed, requests, journal); });
  int crashes = 0;
  if (outcome.crashed) {
    ++crashes;
    bool named = false;
    for (const auto& slot : journal->inFlight) {
      const uint64_t inFlight = slot.load();
      if (inFlight == 0) continue;
      named = true;
      const uint64_t index = inFlight - 1;
      std::printf("control-fuzz: crashed with request in flight: %s\n",
                  controlfuzz::Describe(controlfuzz::GenerateRequest(seed, index)).c_str());
      ClearJournal(journal);
      Outcome alone = RunChild([&] { return controlfuzz::ReplayAlone(seed, requests, index, journal); });
      std::printf("control-fuzz: replayed alone (--seed %llu --requests %llu --replay %llu): %s\n",
                  static_cast<unsigned long long>(seed), static_cast<unsigned long long>(requests),
                  static_cast<unsigned long long>(index),
                  alone.crashed ? "crashes" : "does not crash alone");
    }
    if (!named) std::printf("control-fuzz: crashed with no request in flight (between rounds or at the stop)\n");
  }
  std::printf("control-fuzz: seed %llu: %d crashes, %s\n", static_cast<unsigned long long>(seed), crashes,
              outcome.findings ? "wrong answers or leaks found" : "no wrong answers or leaks");
  return crashes == 0 && !outcome.findings ? 0 : 1;
}
