/*
 * Exercises DriverStateService, a command dispatcher over a CDriverState. Each call passes a
 * command number, two arguments and two output slots, and returns a ULONG. The tests cover latency
 * and buffer-level queries, per-device start records that are set, read and cleared by half,
 * partner selection among active devices, and stream counting. That counting commits pending
 * settings when the last stream stops and signals a registered waiter when a restart is pending.
 */
#include "driver/engine/driver_state_service.h"

#include <memory>

#include <gtest/gtest.h>

#include "platform/sim/machine.h"

namespace {

class DriverStateServiceTest : public testing::Test {
 protected:
  // The machine member is declared before state, so the simulated machine is built first and
  // outlives the driver state.
  DriverStateServiceTest() : state(std::make_unique<CDriverState>()) { state->Initialize(); }

  ULONG Call(ULONG command, ULONG_PTR a = 0, ULONG_PTR b = 0) {
    // Commands that report two values write them to out1 and out2; arguments a command does not
    // use default to zero.
    return DriverStateService(state.get(), command, a, b, &out1, &out2);
  }

  sim::Machine machine;
  std::unique_ptr<CDriverState> state;
  ULONG out1 = 0, out2 = 0;
};

TEST_F(DriverStateServiceTest, LatencyAndBufferLevelQueries) {
  EXPECT_EQ(Call(DsInputDeviceLatency, 48000), 49u);  // ceil(97 / 2)
  EXPECT_EQ(Call(DsOutputLatency, 44100), 576u);       // 44.1 × 3 ms × 4 requests = 529, + floor(94 / 2)
  EXPECT_EQ(Call(DsRequestFramesInFlight), 12u);       // 3 ms × 4 requests
  EXPECT_EQ(Call(DsRequestMilliseconds), 3u);
  EXPECT_EQ(Call(DsRequestsInFlight), 4u);
  // A return of 1 means the ring row was found; a zero buffer size returns 0.
  EXPECT_EQ(Call(DsAsioRingOffsets, 256, 48000), 1u);
  // The ring table's row for 256 frames at 48 kHz, level 5.
  EXPECT_EQ(out1, 228u);
  EXPECT_EQ(out2, 179u);
  EXPECT_EQ(Call(DsAsioRingOffsets, 0, 48000), 0u);
  EXPECT_EQ(Call(DsNothing), 0u);
  // Any command outside the table, including the largest ULONG, returns kServiceUnlisted rather
  // than 0.
  for (ULONG unlisted : {29u, 64u, 0xFFFFFFFFu}) EXPECT_EQ(Call(unlisted), kServiceUnlisted);
}

struct RecordCase {
  const char* name;
  ULONG set, get;
  ULONG value;
};

// Each case writes a field of device 3 and reads it back; 0xFFFFFFF0 checks that the full 32-bit
// value survives, and start state 4 stays under the cap.
const RecordCase kRecordCases[] = {
    {"in last frame", DsSetInLastFrame, DsGetInLastFrame, 123456},
    {"in base frame", DsSetInBaseFrame, DsGetInBaseFrame, 777},
    {"out last frame", DsSetOutLastFrame, DsGetOutLastFrame, 0xFFFFFFF0},
    {"out base frame", DsSetOutBaseFrame, DsGetOutBaseFrame, 42},
    {"in active", DsSetInActive, DsGetInActive, 1},
    {"out active", DsSetOutActive, DsGetOutActive, 1},
    {"start state", DsSetStartState, DsGetStartState, 4},
};

TEST_F(DriverStateServiceTest, RecordFieldsPerDeviceAndDirection) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    Call(c.set, 3, c.value);
    EXPECT_EQ(Call(c.get, 3), c.value);
    // Other devices keep their idle records.
    EXPECT_EQ(Call(c.get, 2), c.get == DsGetStartState ? 0xFFFFFFFFu : 0u);
  }
  // The IN and OUT halves clear separately, command 10 clears both.
  Call(DsClearInRecord, 3);
  // Clearing the IN half also resets the start state to its idle 0xFFFFFFFF, while the OUT fields
  // keep their values.
  EXPECT_EQ(Call(DsGetInLastFrame, 3), 0u);
  EXPECT_EQ(Call(DsGetStartState, 3), 0xFFFFFFFFu);
  EXPECT_EQ(Call(DsGetOutLastFrame, 3), 0xFFFFFFF0u);
  Call(DsClearOutRecord, 3);
  EXPECT_EQ(Call(DsGetOutActive, 3), 0u);
  Call(DsSetInActive, 1);
  Call(DsSetOutBaseFrame, 1, 5);
  Call(DsClearDeviceRecords, 1);
  EXPECT_EQ(Call(DsGetInActive, 1), 0u);
  EXPECT_EQ(Call(DsGetOutBaseFrame, 1), 0u);
}

TEST_F(DriverStateServiceTest, StartStateIsCappedAtSix) {
  // A start state of 9 is stored as 6.
  Call(DsSetStartState, 0, 9);
  EXPECT_EQ(Call(DsGetStartState, 0), 6u);
}

TEST_F(DriverStateServiceTest, DevicesFromEightUpChangeNothingAndReadIdle) {
  Call(DsSetInLastFrame, 8, 99);
  Call(DsSetInActive, 9);
  EXPECT_EQ(Call(DsGetInLastFrame, 8), 0u);
  EXPECT_EQ(Call(DsGetInActive, 9), 0u);
  EXPECT_EQ(Call(DsGetStartState, 8), 0xFFFFFFFFu);
  // No start record may have been touched by the writes to devices 8 and 9.
  for (const DEVICE_START_RECORD& r : state->StartRecords) {
    EXPECT_EQ(r.Active, 0);
    EXPECT_EQ(r.LastFrame, 0u);
  }
}

struct PartnerCase {
  const char* name;
  struct { ULONG device; LONG state; } active[3];
  ULONG caller;
  LONG partner;
};

// The result is a device index or -1, and the caller is never its own partner. The highest start
// state wins, with ties going to the lower index, and the first record at state 6 ends the scan.
// An active record in the idle state -1 still counts when it is the only candidate.
const PartnerCase kPartnerCases[] = {
    {"none active", {{99, 0}, {99, 0}, {99, 0}}, 0, -1},
    {"only the caller", {{0, 6}, {99, 0}, {99, 0}}, 0, -1},
    {"tie goes to the lower index", {{2, 4}, {5, 4}, {99, 0}}, 0, 2},
    {"state six wins", {{2, 4}, {5, 6}, {99, 0}}, 0, 5},
    {"first state six ends the scan", {{1, 6}, {2, 6}, {99, 0}}, 0, 1},
    {"highest state", {{1, 2}, {4, 5}, {6, 3}}, 0, 4},
    {"idle active record", {{3, -1}, {99, 0}, {99, 0}}, 0, 3},
};

TEST_F(DriverStateServiceTest, FindPartner) {
  for (const PartnerCase& c : kPartnerCases) {
    SCOPED_TRACE(c.name);
    // Reinitializing clears the records written by the previous case.
    state->Initialize();
    for (const auto& r : c.active) {
      // Device 99 marks an unused slot.
      if (r.device >= 8) continue;
      Call(DsSetInActive, r.device);
      Call(DsSetStartState, r.device, static_cast<ULONG>(r.state));
    }
    // Read as LONG, so that a no-partner 0xFFFFFFFF compares as -1.
    EXPECT_EQ(static_cast<LONG>(Call(DsFindPartner, c.caller)), c.partner);
  }
}

TEST_F(DriverStateServiceTest, BusyCountCommitsPendingOnlyWhenIdle) {
  state->Pending.BufSize2 = 2;
  state->Pending.DeviceOptionA = 7;  // beyond the commit range
  EXPECT_EQ(Call(DsStreamStarted), 1u);
  EXPECT_EQ(Call(DsStreamStarted), 2u);
  EXPECT_EQ(Call(DsStreamStopped), 1u);
  // With one stream still running, Active keeps its BufSize2 of 5.
  EXPECT_EQ(state->Active.BufSize2, 5u);
  EXPECT_EQ(Call(DsStreamStopped), 0u);
  EXPECT_EQ(state->Active.BufSize2, 2u);
  // The committed DeviceOptionA is 1, not the pending 7.
  EXPECT_EQ(state->Active.DeviceOptionA, 1u);
}

TEST_F(DriverStateServiceTest, WaiterIsWokenWhenOneStreamIsLeftAndARestartIsPending) {
  KEVENT waiter;
  KeInitializeEvent(&waiter, NotificationEvent, FALSE);
  // The waiter's own stream counts, so three streams are running after the next two starts.
  Call(DsStreamStartedWithWaiter, reinterpret_cast<ULONG_PTR>(&waiter));
  Call(DsStreamStarted);
  Call(DsStreamStarted);
  state->Pending.FsSyncOff = 1;
  // A differing FsSyncOff is a pending restart, but the event is only set when the count falls to
  // one.
  EXPECT_EQ(Call(DsStreamStopped), 2u);
  EXPECT_EQ(KeReadStateEvent(&waiter), 0);
  EXPECT_EQ(Call(DsStreamStopped), 1u);
  EXPECT_NE(KeReadStateEvent(&waiter), 0);
  // Signalling the waiter also forgets it.
  EXPECT_EQ(state->WaiterEvent, nullptr);
  EXPECT_EQ(state->Active.FsSyncOff, 0u);  // still one stream
}

TEST_F(DriverStateServiceTest, WaiterIsLeftAloneWithoutARestartChange) {
  KEVENT waiter;
  KeInitializeEvent(&waiter, NotificationEvent, FALSE);
  Call(DsStreamStartedWithWaiter, reinterpret_cast<ULONG_PTR>(&waiter));
  Call(DsStreamStarted);
  // A change to MidiInLite alone does not wake the waiter, but it is still committed once the
  // count reaches zero.
  state->Pending.MidiInLite = 1;  // not compared
  Call(DsStreamStopped);
  EXPECT_EQ(KeReadStateEvent(&waiter), 0);
  EXPECT_EQ(state->WaiterEvent, &waiter);
  // The forget variant drops the last stream and clears the waiter without signalling it.
  EXPECT_EQ(Call(DsStreamStoppedForgetWaiter), 0u);
  EXPECT_EQ(state->WaiterEvent, nullptr);
  EXPECT_EQ(state->Active.MidiInLite, 1u);
}

}  // namespace
