// Allocation-failure sweeps: each pool allocation of a path fails in turn
// (1st, 2nd, ... until a run makes no failing allocation). Device start
// must then fail or degrade cleanly, DriverEntry fail or load, a client and
// a MIDI stream get an answer or a refusal; every run ends with the units
// removed and the verifier's leak checks.

#include <windows.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <ksmedia.h>

#include "common/control_codes.h"
#include "platform/sim/dispatcher.h"
#include "platform/sim/ks_client.h"
#include "tests/driver/device/device_fixture.h"

namespace devicetest {
namespace {

// Runs `run(n)` for n = 1, 2, ... until the n-th allocation is not reached;
// returns the failure points swept.
int Sweep(const char* what, const std::function<bool(uint64_t)>& run) {
  int points = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(testing::Message() << what << ": failing allocation " << n);
    if (!run(n)) break;
    ++points;
    if (testing::Test::HasFatalFailure()) break;
  }
  std::printf("[ sweep    ] %s: %d failure points swept\n", what, points);
  testing::Test::RecordProperty(what, points);
  return points;
}

// Fails allocation `n` from now; returns whether one failed by the time
// `body` returned.
bool WithNthAllocationFailing(sim::Machine& machine, uint64_t n, const std::function<void()>& body) {
  const uint64_t failedBefore = machine.pool().failedCount();
  machine.pool().FailNthAllocation(n);
  body();
  machine.pool().StopFailing();
  return machine.pool().failedCount() != failedBefore;
}

// The start of a unit at each speed: the unit starts working, inert, or
// fails its start; removal then leaves nothing (the machine's teardown
// checks).
TEST(AllocationFailureSweep, DeviceStart) {
  for (bool fullSpeed : {false, true}) {
    bool sawInertStart = false;
    Sweep(fullSpeed ? "device start, full speed" : "device start, high speed", [&](uint64_t n) {
      sim::Machine machine;
      PDRIVER_OBJECT driver = nullptr;
      EXPECT_EQ(sim::PnpManager::Of(machine).LoadDriver(sim::rig::kServiceName, DriverEntry, &driver),
                STATUS_SUCCESS);
      sim::unit::UnitConfig config;
      config.fullSpeed = fullSpeed;
      // Armed once the bus has made the unit's device object.
      sim::usb::Device& unit = sim::usb::CreateController(machine).Attach(
          config, sim::rig::kServiceName, [&](sim::unit::TarvikUnit&) { machine.pool().FailNthAllocation(n); });
      const bool hit = machine.pool().failedCount() != 0;
      machine.pool().StopFailing();
      if (unit.pdo() && unit.pdo()->AttachedDevice && unit.startStatus() == STATUS_SUCCESS &&
          FunctionalExtensionOf(unit.pdo()->AttachedDevice)->Context == nullptr) {
        sawInertStart = true;
      }
      unit.Unplug();
      return hit;
    });
    EXPECT_TRUE(sawInertStart) << "one failure is the context's own";
  }
}

// DriverEntry either fails, leaving nothing, or loads a driver that then
// starts a unit and unloads cleanly when it goes.
TEST(AllocationFailureSweep, DriverEntry) {
  Sweep("DriverEntry", [](uint64_t n) {
    sim::Machine machine;
    sim::usb::Controller& controller = sim::usb::CreateController(machine);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const bool hit = WithNthAllocationFailing(machine, n, [&] {
      status = sim::PnpManager::Of(machine).LoadDriver(sim::rig::kServiceName, DriverEntry, nullptr);
    });
    if (NT_SUCCESS(status)) controller.Attach({}, sim::rig::kServiceName).Unplug();
    return hit;
  });
}

class AllocationFailureRig : public testing::Test {
 protected:
  // One high-speed unit, started before any allocation fails.
  std::unique_ptr<sim::rig::Rig> StartRig() {
    sim::rig::RigOptions options;
    options.units.push_back(sim::rig::UnitSetup{});
    auto rig = std::make_unique<sim::rig::Rig>(options);
    std::string error;
    EXPECT_TRUE(rig->Start(&error)) << error;
    return rig;
  }
  static void StopRig(sim::rig::Rig& rig) {
    std::string error;
    EXPECT_TRUE(rig.Stop(&error)) << error;
  }
};

// A client opens the control device, sends every code once and closes.
// Whatever fails, every code gets an answer and the close frees what the
// open took.
TEST_F(AllocationFailureRig, ClientOpenRequestsClose) {
  Sweep("client open, requests, close", [&](uint64_t n) {
    auto rig = StartRig();
    bool hit = false;
    rig->RunClient([&] {
      hit = WithNthAllocationFailing(rig->machine(), n, [&] {
        HANDLE device = CreateFileW(u"\\\\.\\Movakern001", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) return;
        for (const CONTROL_CODE_INFO& info : kControlCodeTable) {
          std::vector<uint8_t> record(kInfPathRecordSize + info.RecordSize, 0);
          DWORD returned = 0;
          DeviceIoControl(device, info.Code, record.data(), DWORD(record.size()), record.data(),
                          DWORD(record.size()), &returned, nullptr);
        }
        EXPECT_TRUE(CloseHandle(device));
      });
    });
    StopRig(*rig);
    return hit;
  });
}

// An application opens the MIDI filter and a running output stream, writes
// a note and closes both.
TEST_F(AllocationFailureRig, MidiStreamOpen) {
  Sweep("MIDI stream open", [&](uint64_t n) {
    auto rig = StartRig();
    const bool hit = WithNthAllocationFailing(rig->machine(), n, [&] {
      std::unique_ptr<sim::KsFilter> filter;
      if (!NT_SUCCESS(sim::KsFilter::Open(rig->machine(), u"Midi1-1", &filter))) return;
      std::vector<uint8_t> format = sim::KsMidiFormat();
      std::unique_ptr<sim::KsMidiPin> pin;
      if (NT_SUCCESS(sim::KsMidiPin::Create(*filter, 0, format.data(), ULONG(format.size()), &pin,
                                            sim::KsMidiPinOptions{}))) {
        if (NT_SUCCESS(pin->SetState(KSSTATE_RUN))) {
          const uint8_t noteOn[] = {0x90, 0x40, 0x7F};
          pin->Write(noteOn, sizeof(noteOn));
        }
      }
    });
    StopRig(*rig);
    return hit;
  });
}

}  // namespace
}  // namespace devicetest
