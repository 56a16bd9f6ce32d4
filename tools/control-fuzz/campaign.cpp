/*
 * Runs a fuzzing campaign against two simulated units' control devices and checks every reply;
 * each request depends only on the seed and its index. Campaign::Run starts the rig, resolves both
 * device objects, and creates a 64-bit and a 32-bit process, each of which opens the high-speed
 * link. It then sends requests in rounds whose phase cycles through normal, pool failing, normal
 * and asleep. Within a round, each client thread takes the indices whose remainder matches its
 * number and sends each request through a handle or a built IRP. It then compares status,
 * information and the caller's buffers with Expect. The last share of indices runs after the
 * high-speed unit is unplugged, and results are gathered under resultLock_.
 */
#include "tools/control-fuzz/campaign.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <wdm.h>

#include "platform/sim/dispatcher.h"
#include "platform/sim/io_manager.h"
#include "platform/sim/pnp.h"
#include "platform/sim/pool.h"
#include "sim/rig/rig.h"
#include "tools/control-fuzz/answers.h"

namespace controlfuzz {

namespace {

// Requests per round. The together or serial choice is derived from the absolute index divided by
// this value.
constexpr uint64_t kRoundRequests = 4000;
// Of the whole campaign, the last part runs after the unplug.
constexpr uint64_t kRemovedShareDivisor = 20;
// Chance that each allocation fails during PoolFailing rounds; the failures are seeded from the
// campaign seed and the round's first index.
constexpr double kPoolFailureProbability = 0.01;
// Bytes after each buffer that must keep their value whatever the driver does; Check compares them
// with the snapshot taken before the call.
constexpr size_t kCanaryBytes = 32;
// A separate output buffer starts filled with this byte, so a write by the driver shows up against
// the snapshot.
constexpr uint8_t kOutputFill = 0xC3;
// Only this many wrong answers are kept as text; every wrong answer is still counted.
constexpr size_t kReportedWrongAnswers = 20;

const char16_t kHighSpeedLink[] = u"\\\\.\\Movakern001";
const char16_t kHighSpeedDevice[] = u"\\Device\\Movakern001";
const char16_t kFullSpeedDevice[] = u"\\Device\\Movakern002";

enum class Phase { Normal, PoolFailing, Asleep };

// Round 0 is normal, 1 has pool failing, 2 is normal and 3 is asleep, then the cycle repeats; for
// example, round 5 has pool failing.
Phase PhaseOf(uint64_t round) {
  switch (round % 4) {
    case 1: return Phase::PoolFailing;
    case 3: return Phase::Asleep;
    default: return Phase::Normal;
  }
}

struct Reply {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
};

// The caller's memory for one request: the input and output buffers with a
// canary after each, and what the output must hold where the driver may not
// write.
class RequestBuffers {
 public:
  // In the Shared case one buffer of the larger length serves both directions; in the Separate
  // case the input is random and the output is filled with kOutputFill. Either buffer gets the
  // canary appended, and before_ snapshots the output region so Check can compare it.
  explicit RequestBuffers(const FuzzRequest& request) : request_(request) {
    const size_t shared = std::max(request.inputLength, request.outputLength);
    switch (request.buffers) {
      case Buffers::Shared:
        Fill(&input_, shared + kCanaryBytes, request.contentSeed);
        break;
      case Buffers::Separate:
        Fill(&input_, request.inputLength + kCanaryBytes, request.contentSeed);
        output_.assign(request.outputLength + kCanaryBytes, kOutputFill);
        break;
      case Buffers::None:
        break;
    }
    before_ = Output();
  }

  // Returns nullptr for Buffers::None, so the request carries no buffer at all.
  PVOID input() { return input_.empty() ? nullptr : input_.data(); }
  PVOID output() {
    if (request_.buffers == Buffers::Shared) return input();
    return output_.empty() ? nullptr : output_.data();
  }

  // Empty when the caller's memory holds what it must; otherwise what is
  // wrong. Buffered requests copy the system buffer back on success: the
  // input, then zeros, of which the driver may change `writable` bytes.
  std::string Check(NTSTATUS status, ULONG writable) const {
    const std::vector<uint8_t> after = Output();
    const bool buffered = METHOD_FROM_CTL_CODE(request_.code) == METHOD_BUFFERED;
    const ULONG length = request_.outputLength;
    // Every byte, canary included, must keep its old value, except within the output length of a
    // buffered request that did not fail. There the first `writable` bytes are free, and the rest
    // must hold the input, then zeros. Example: with in 8, out 16 and writable 4, bytes 0–3 are
    // free, 4–7 must equal the input, 8–15 must be zero, and byte 16 onward must be unchanged.
    for (size_t i = 0; i < after.size(); ++i) {
      uint8_t expected = before_[i];
      // Only NT_ERROR statuses skip the copy-back, so warning and informational statuses are
      // checked like successes.
      if (i < length && buffered && !NT_ERROR(status)) {
        if (i < writable) continue;
        expected = i < request_.inputLength ? InputByteBefore(i) : 0;
      }
      if (after[i] != expected) {
        return "output byte " + std::to_string(i) + " of " + std::to_string(length) +
               (i >= length ? " (past the buffer)" : NT_ERROR(status) ? " (on failure)" : " (outside the record)") +
               " changed";
      }
    }
    return {};
  }

 private:
  // Fills the buffer eight bytes at a time from SplitMix; the last word is cut short when the size
  // is not a multiple of eight, so the content depends only on the seed and the size.
  static void Fill(std::vector<uint8_t>* bytes, size_t size, uint64_t seed) {
    SplitMix random(seed);
    bytes->resize(size);
    for (size_t i = 0; i < size; i += sizeof(uint64_t)) {
      const uint64_t word = random();
      std::memcpy(bytes->data() + i, &word, std::min(sizeof(word), size - i));
    }
  }

  // Returns a copy, so before_ stays a snapshot while the live buffer is written by the call.
  std::vector<uint8_t> Output() const {
    return request_.buffers == Buffers::Separate ? output_ : input_;
  }
  // A shared buffer's input_ has been overwritten by the reply, so the snapshot stands in for the
  // input as it was before the call.
  uint8_t InputByteBefore(size_t i) const {
    // A shared buffer's input is what it held before the call.
    return request_.buffers == Buffers::Shared ? before_[i] : input_[i];
  }

  // Refers to the caller's request, which must outlive these buffers; in Send both live on the
  // same stack frame.
  const FuzzRequest& request_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  std::vector<uint8_t> before_;
};

class Campaign {
 public:
  // The first unit is the high-speed one with its own bcdDevice; it is units()[0], the unit that
  // Run unplugs.
  Campaign(uint64_t seed, Journal* journal) : seed_(seed), journal_(journal) {
    sim::rig::RigOptions options;
    sim::rig::UnitSetup highSpeed;
    highSpeed.bcdDevice = 0x1234;
    sim::rig::UnitSetup fullSpeed;
    fullSpeed.fullSpeed = true;
    options.units = {highSpeed, fullSpeed};
    rig_ = std::make_unique<sim::rig::Rig>(options);
  }

  CampaignResult Run(uint64_t first, uint64_t end, uint64_t removedFrom) {
    std::string error;
    if (!rig_->Start(&error)) {
      result_.problems.push_back("the rig did not start: " + error);
      return result_;
    }
    sim::Machine& machine = rig_->machine();
    highSpeedDevice_ = DeviceNamed(kHighSpeedDevice);
    fullSpeedDevice_ = DeviceNamed(kFullSpeedDevice);
    user64_ = machine.objects().CreateProcess(false);
    user32_ = machine.objects().CreateProcess(true);
    handle64_ = OpenLink(user64_);
    handle32_ = OpenLink(user32_);

    // Rounds stop before removedFrom. The round counter starts at 0 even when `first` does not, so
    // the phase depends on the round's place within this run: a lone replay always runs in a
    // normal round.
    for (uint64_t round = 0, start = first; start < std::min(end, removedFrom); ++round) {
      const uint64_t stop = std::min({start + kRoundRequests, end, removedFrom});
      RunRound(start, stop, PhaseOf(round));
      start = stop;
    }
    // The unplug happens while the user handles are still open; every remaining index then goes
    // out in a single normal round.
    if (removedFrom < end) {
      rig_->units()[0]->Unplug();
      removed_ = true;
      RunRound(removedFrom, end, Phase::Normal);
    }
    // Handles are closed before the rig's stop, which removes the units and checks for leaks.
    machine.objects().CloseAllHandles(*user64_);
    machine.objects().CloseAllHandles(*user32_);
    if (!rig_->Stop(&error)) result_.problems.push_back("at the rig's stop: " + error);
    return result_;
  }

 private:
  PDEVICE_OBJECT DeviceNamed(const char16_t* name) {
    PDEVICE_OBJECT device = nullptr;
    std::u16string remainder;
    sim::IoManager::Of(rig_->machine()).Resolve(name, &device, &remainder);
    return device;
  }

  // The open runs on a simulated thread attached to `process`; on failure a problem is recorded
  // and nullptr is returned, and the later requests then use that handle.
  HANDLE OpenLink(sim::Process* process) {
    HANDLE handle = nullptr;
    sim::SimulatedThread opener(rig_->machine(), [&] {
      const NTSTATUS status = sim::IoManager::Of(rig_->machine())
                                  .OpenFile(kHighSpeedLink, GENERIC_READ | GENERIC_WRITE, process, &handle);
      if (!NT_SUCCESS(status)) {
        result_.problems.push_back("cannot open the high-speed unit's control device");
        handle = nullptr;
      }
    }, process);
    opener.Join();
    return handle;
  }

  void RunRound(uint64_t first, uint64_t end, Phase phase) {
    sim::Machine& machine = rig_->machine();
    auto& pnp = sim::PnpManager::Of(machine);
    // Sleep and pool failure are set before any client starts and undone only after every client
    // has joined, so the whole round sees one phase.
    if (phase == Phase::Asleep) pnp.SetSystemPower(PowerSystemSleeping3);
    if (phase == Phase::PoolFailing)
      machine.pool().FailWithProbability(kPoolFailureProbability, static_cast<uint32_t>(seed_ ^ first));
    {
      // Odd rounds send from all clients at once, even ones from one client
      // after the other.
      const bool together = (first / kRoundRequests) % 2 == 1;
      std::vector<std::unique_ptr<sim::SimulatedThread>> clients;
      for (unsigned c = 0; c < kClientCount; ++c) {
        const Client client = static_cast<Client>(c);
        clients.push_back(std::make_unique<sim::SimulatedThread>(
            machine, [this, client, first, end, phase] { RunClient(client, first, end, phase); },
            ProcessOf(client)));
        // Joining right after creating a thread runs the clients one after another; in that case
        // the loop below finds them already finished.
        if (!together) clients.back()->Join();
      }
      for (auto& thread : clients) thread->Join();
    }
    machine.pool().StopFailing();
    if (phase == Phase::Asleep) pnp.SetSystemPower(PowerSystemWorking);
  }

  sim::Process* ProcessOf(Client client) {
    switch (client) {
      case Client::User64: return user64_;
      case Client::User32: return user32_;
      // Both kernel clients run in the system process.
      default: return &rig_->machine().objects().systemProcess();
    }
  }

  void RunClient(Client client, uint64_t first, uint64_t end, Phase phase) {
    const unsigned c = static_cast<unsigned>(client);
    // Picks the first index at or after `first` whose remainder modulo kClientCount is this
    // client's number, matching the client that GenerateRequest assigns. With kClientCount 4 and
    // first 4002, client 0 starts at 4004 and client 3 at 4003.
    uint64_t index = first + (c + kClientCount - first % kClientCount) % kClientCount;
    for (; index < end; index += kClientCount) {
      const FuzzRequest request = GenerateRequest(seed_, index);
      Situation situation;
      // Only the full-speed kernel client reaches the full-speed unit, so it is never high speed
      // and never removed.
      situation.highSpeed = client != Client::KernelFullSpeed;
      situation.is32Bit = client == Client::User32;
      situation.poolFailing = phase == Phase::PoolFailing;
      situation.removed = removed_ && client != Client::KernelFullSpeed;
      Send(request, situation);
    }
  }

  // Sends one request and checks the answer.
  void Send(const FuzzRequest& request, const Situation& situation) {
    RequestBuffers buffers(request);
    // The request is marked in flight only around Transmit, so a crash during checking reports no
    // request.
    journal_->inFlight[static_cast<unsigned>(request.client)].store(request.index + 1);
    const Reply reply = Transmit(request, buffers);
    journal_->inFlight[static_cast<unsigned>(request.client)].store(0);
    const Expectation expected = Expect(request, situation);
    std::string wrong;
    // The status is checked first. On a success, information must equal the whole output length,
    // and the buffers are checked only when both pass. The message names only the first expected
    // status.
    if (std::find(expected.statuses.begin(), expected.statuses.end(), reply.status) == expected.statuses.end()) {
      char text[64];
      std::snprintf(text, sizeof text, "status 0x%08X, expected 0x%08X", static_cast<unsigned>(reply.status),
                    static_cast<unsigned>(expected.statuses.front()));
      wrong = text;
    } else if (NT_SUCCESS(reply.status) && reply.information != request.outputLength) {
      wrong = "information " + std::to_string(reply.information) + ", expected the output length";
    } else {
      wrong = buffers.Check(reply.status, expected.writableBytes);
    }
    // result_ is shared by every client thread; the lock also covers the request count.
    std::lock_guard<std::mutex> guard(resultLock_);
    ++result_.requests;
    if (wrong.empty()) return;
    if (++result_.wrongAnswers <= kReportedWrongAnswers)
      result_.problems.push_back("wrong answer to " + Describe(request) + ": " + wrong);
  }

  Reply Transmit(const FuzzRequest& request, RequestBuffers& buffers) {
    Reply reply;
    switch (request.client) {
      case Client::User64:
      case Client::User32: {
        // User clients go through their process's handle to the link; kernel clients below build
        // an IRP straight to the device object.
        HANDLE handle = request.client == Client::User64 ? handle64_ : handle32_;
        reply.status = sim::IoManager::Of(rig_->machine())
                           .DeviceControl(handle, request.code, buffers.input(), request.inputLength,
                                          buffers.output(), request.outputLength, &reply.information);
        break;
      }
      case Client::KernelHighSpeed:
      case Client::KernelFullSpeed: {
        PDEVICE_OBJECT device =
            request.client == Client::KernelHighSpeed ? highSpeedDevice_ : fullSpeedDevice_;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(request.code, device, buffers.input(), request.inputLength,
                                                 buffers.output(), request.outputLength, FALSE, &event, &iosb);
        // An IRP that cannot be allocated while the pool is failing becomes the same
        // STATUS_INSUFFICIENT_RESOURCES that Expect adds.
        if (irp == nullptr) {
          reply.status = STATUS_INSUFFICIENT_RESOURCES;
          break;
        }
        reply.status = IoCallDriver(device, irp);
        // The event and iosb live on this stack, so a pending IRP must be waited for before
        // returning.
        if (reply.status == STATUS_PENDING) {
          KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
          reply.status = iosb.Status;
        }
        // On an error the information is forced to 0, so kernel replies report none, just like the
        // checks expect.
        reply.information = NT_ERROR(reply.status) ? 0 : iosb.Information;
        break;
      }
    }
    return reply;
  }

  const uint64_t seed_;
  Journal* journal_;
  std::unique_ptr<sim::rig::Rig> rig_;
  PDEVICE_OBJECT highSpeedDevice_ = nullptr;
  PDEVICE_OBJECT fullSpeedDevice_ = nullptr;
  sim::Process* user64_ = nullptr;
  sim::Process* user32_ = nullptr;
  HANDLE handle64_ = nullptr;
  HANDLE handle32_ = nullptr;
  bool removed_ = false;  // written between rounds only
  std::mutex resultLock_;
  CampaignResult result_;
};

}  // namespace

namespace {
// The first index sent after the unplug, leaving the last twentieth rounded down: 1000 requests
// give 950. Below 20 requests it is `requests` itself, so no unplug happens.
uint64_t RemovedFrom(uint64_t requests) { return requests - requests / kRemovedShareDivisor; }
}  // namespace

CampaignResult RunCampaign(uint64_t seed, uint64_t requests, Journal* journal) {
  Campaign campaign(seed, journal);
  return campaign.Run(0, requests, RemovedFrom(requests));
}

CampaignResult ReplayAlone(uint64_t seed, uint64_t requests, uint64_t index, Journal* journal) {
  Campaign campaign(seed, journal);
  // When the campaign sent `index` after the unplug, removedFrom is index itself and Run unplugs
  // first. Otherwise it is index + 1, past the range, and no unplug happens.
  return campaign.Run(index, index + 1, index >= RemovedFrom(requests) ? index : index + 1);
}

}  // namespace controlfuzz
