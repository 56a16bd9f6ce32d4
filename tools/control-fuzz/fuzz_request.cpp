#include "tools/control-fuzz/fuzz_request.h"

#include <algorithm>
#include <cstdio>

#include "common/control_codes.h"

namespace controlfuzz {

namespace {

constexpr ULONG kLargeLength = 64 * 1024;

ULONG PickCode(SplitMix& random) {
  const CONTROL_CODE_INFO& known = kControlCodeTable[random() % kControlCodeCount];
  switch (random() % 10) {
    case 0:  // a neighbour of a known code
      return known.Code + ((random() % 2) ? 4 : -4);
    case 1:  // a known function with another method (direct methods excepted: the I/O manager refuses them)
      return (known.Code & ~3u) | ((random() % 2) ? METHOD_NEITHER : METHOD_BUFFERED);
    case 2:  // a known function of another device type
      return (known.Code & 0xFFFF) | (static_cast<ULONG>(random() % 0x40) << 16);
    case 3:  // any buffered function of the control device's type
      return CTL_CODE(FILE_DEVICE_UNKNOWN, random() % 0x1000, METHOD_BUFFERED, random() % 4);
    default:
      return known.Code;
  }
}

// The record a length is picked around: the code's record, or for
// "InfPath" the most the value may need.
ULONG RecordAround(ULONG code, bool is32Bit) {
  if (code == IOCTL_DEV_GET_INF_PATH) return kInfPathRecordSize;
  const ULONG record = ControlRecordSizeFor(code, is32Bit);
  return record != 0 ? record : 4;
}

ULONG PickLength(SplitMix& random, ULONG record) {
  switch (random() % 8) {
    case 0: return 0;
    case 1: return 1;
    case 2: return record - 1;
    case 3: return record + 1;
    case 4: return kLargeLength;
    case 5: return static_cast<ULONG>(random() % (2 * record + 64));
    default: return record;
  }
}

}  // namespace

const char* ClientName(Client client) {
  switch (client) {
    case Client::User64: return "User64";
    case Client::User32: return "User32";
    case Client::KernelHighSpeed: return "KernelHighSpeed";
    case Client::KernelFullSpeed: return "KernelFullSpeed";
  }
  return "?";
}

FuzzRequest GenerateRequest(uint64_t seed, uint64_t index) {
  // Depends on (seed, index) only.
  SplitMix random(seed ^ SplitMix(index)());
  FuzzRequest request;
  request.index = index;
  request.client = static_cast<Client>(index % kClientCount);
  request.code = PickCode(random);
  // A kernel caller's record pointers are trusted, so only user mode sends
  // the record that carries a buffer's address.
  if (request.client >= Client::KernelHighSpeed && request.code == IOCTL_ASIO_CREATE_BUFFERS)
    request.code = IOCTL_ASIO_DISPOSE_BUFFERS;
  const ULONG record = RecordAround(request.code, request.client == Client::User32);
  request.inputLength = PickLength(random, record);
  // Mostly the same length both ways, as the clients send.
  request.outputLength = random() % 4 == 0 ? PickLength(random, record) : request.inputLength;
  switch (random() % 8) {
    case 0:
      request.buffers = Buffers::None;
      request.inputLength = 0;
      request.outputLength = 0;
      break;
    case 1:
    case 2:
      request.buffers = Buffers::Separate;
      break;
    default:
      request.buffers = Buffers::Shared;
      break;
  }
  request.contentSeed = random();
  return request;
}

std::string Describe(const FuzzRequest& request) {
  const CONTROL_CODE_INFO* info = ControlCodeInfo(request.code);
  static const char* const kBuffers[] = {"shared", "separate", "none"};
  char text[200];
  std::snprintf(text, sizeof text, "#%llu %s %s (0x%06X) in %lu out %lu %s",
                static_cast<unsigned long long>(request.index), ClientName(request.client),
                info != nullptr ? info->Name : "unknown code", static_cast<unsigned>(request.code),
                static_cast<unsigned long>(request.inputLength), static_cast<unsigned long>(request.outputLength),
                kBuffers[static_cast<int>(request.buffers)]);
  return text;
}

}  // namespace controlfuzz
