// One request of a fuzzing campaign, derived from the campaign's seed and
// the request's index alone, so any request can be rebuilt and replayed by
// itself: which client sends it, the code (a known one, a near miss or a
// random one), the input and output lengths (0, 1, record - 1, record,
// record + 1, large, random) and how the buffers are passed.
#pragma once

#include <cstdint>
#include <string>

#include <wdm.h>

namespace controlfuzz {

// Who sends: user-mode processes reach the high-speed unit through its
// link; kernel callers send to a device object (the full-speed unit has no
// link, so only they reach it).
enum class Client : uint8_t { User64, User32, KernelHighSpeed, KernelFullSpeed };
inline constexpr unsigned kClientCount = 4;
const char* ClientName(Client client);

enum class Buffers : uint8_t {
  Shared,    // one buffer as input and output, as the clients do
  Separate,  // an input and an output buffer
  None,      // no buffer, both lengths 0
};

struct FuzzRequest {
  uint64_t index = 0;
  Client client = Client::User64;
  ULONG code = 0;
  ULONG inputLength = 0;
  ULONG outputLength = 0;
  Buffers buffers = Buffers::Shared;
  uint64_t contentSeed = 0;  // fills the input bytes
};

// SplitMix64: cheap to seed per request and to fill buffers with.
class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : state_(seed) {}
  uint64_t operator()() {
    uint64_t value = (state_ += 0x9E3779B97F4A7C15ull);
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
  }

 private:
  uint64_t state_;
};

// Request `index` of the campaign with `seed`; the client is index modulo
// kClientCount.
FuzzRequest GenerateRequest(uint64_t seed, uint64_t index);
// "#123 User32 IOCTL_DEV_GET_INF_PATH (0x222034) in 3 out 3 shared".
std::string Describe(const FuzzRequest& request);

}  // namespace controlfuzz
