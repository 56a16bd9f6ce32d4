// What the control device must answer a fuzzed request: the router's rules
// (unknown codes, the ASIO group's high-speed precondition, the record
// check) over the handler table below, and what the driver may write.
#pragma once

#include <vector>

#include <wdm.h>

#include "tools/control-fuzz/fuzz_request.h"

namespace controlfuzz {

// The conditions a request meets besides its own fields.
struct Situation {
  bool highSpeed = true;
  bool is32Bit = false;
  bool poolFailing = false;  // any request may then fail for want of pool
  bool removed = false;      // the unit's removal has begun
};

struct Expectation {
  std::vector<NTSTATUS> statuses;  // any of these
  // On success the driver writes at most this many leading bytes of the
  // output; the rest holds what the system buffer held before (the input,
  // then zeros).
  ULONG writableBytes = 0;
};

Expectation Expect(const FuzzRequest& request, const Situation& situation);

// Empty when every code of the control-code table has a handler row;
// otherwise the names of those without one.
std::vector<const char*> CodesWithoutAnAnswer();

}  // namespace controlfuzz
