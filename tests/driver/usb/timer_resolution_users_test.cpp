/*
 * Checks that timer-resolution holds are counted: the simulated machine sees one set call for the
 * first of ten holds and one release for the last, and an unmatched release does not stop the next
 * hold from setting it again.
 */
#include "driver/usb/timer_resolution_users.h"

#include <gtest/gtest.h>

#include "platform/sim/machine.h"

namespace {

TEST(TimerResolution, SetOnFirstHoldAndReleasedOnLast) {
  sim::Machine machine;
  TIMER_RESOLUTION_USERS users;
  InitializeTimerResolutionUsers(&users);
  for (int i = 0; i < 10; ++i) HoldTimerResolution(&users);
  EXPECT_EQ(machine.timerResolution().setCalls, 1);
  for (int i = 0; i < 10; ++i) ReleaseTimerResolution(&users);
  EXPECT_EQ(machine.timerResolution().releaseCalls, 1);
  // A stray release does not make the next hold a no-op.
  ReleaseTimerResolution(&users);
  HoldTimerResolution(&users);
  EXPECT_EQ(machine.timerResolution().setCalls, 2);
}

}  // namespace
