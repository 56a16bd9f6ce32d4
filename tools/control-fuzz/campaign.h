// A fuzzing campaign on the rig: a high-speed unit (reached from a 64-bit
// and a 32-bit process through its link, and from kernel callers) and a
// full-speed one (kernel callers only). Requests go out in rounds, the four
// clients at once; some rounds run with pool allocations failing at random,
// some with the system asleep; the last part runs after the high-speed unit
// was unplugged under the clients' open handles. Every answer is checked
// against answers.h; the campaign ends with the rig's stop, which removes
// the units and runs the verifier's leak checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/control-fuzz/fuzz_request.h"

namespace controlfuzz {

// Shared with the supervising process: the request each client has in
// flight (index + 1, 0 for none), so a crash can name it.
struct Journal {
  std::atomic<uint64_t> inFlight[kClientCount];
};

struct CampaignResult {
  uint64_t requests = 0;
  uint64_t wrongAnswers = 0;
  // The first wrong answers, then what the rig's stop found (leaks).
  std::vector<std::string> problems;
  bool clean() const { return wrongAnswers == 0 && problems.empty(); }
};

CampaignResult RunCampaign(uint64_t seed, uint64_t requests, Journal* journal);
// Request `index` of that campaign alone, on a fresh rig (after the unplug
// when the campaign sent it after the unplug).
CampaignResult ReplayAlone(uint64_t seed, uint64_t requests, uint64_t index, Journal* journal);

}  // namespace controlfuzz
