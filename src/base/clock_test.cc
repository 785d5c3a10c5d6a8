/*
 * Pins down what a waiter may rely on from each clock: how long it may block for a deadline, and
 * whether a jump wakes it. The real and boot clocks are process-wide objects that run by
 * themselves, so their tests compare against bounds. The manual clock stands still between calls
 * to Advance, so its test can expect exact values and count the wakes.
 */
#include "base/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>

#include "testing/manual_clock.h"

namespace vorn {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

TEST(ClockTest, MonotonicClockWaitsTheTimeLeftAndNeverCallsWakes) {
  Clock* real = Clock::Real();
  EXPECT_EQ(real, Clock::Real());
  Clock::TimePoint now = real->Now();
  EXPECT_EQ(real->RealTimeUntil(now - hours(1)), nanoseconds(0));
  // RealTimeUntil reads the clock again, later than now, so the answer can be a little under an
  // hour but not over it.
  std::optional<nanoseconds> left = real->RealTimeUntil(now + hours(1));
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, nanoseconds(0));
  EXPECT_LE(*left, hours(1));
  Clock::Subscription s = real->OnAdvance([] { FAIL() << "woken"; });
}

TEST(ClockTest, BootClockCountsSinceBootAndBoundsEachRealWait) {
  Clock* boot = Clock::Boot();
  EXPECT_EQ(boot, Clock::Boot());
  struct timespec mono;
  // Read before the boot clock: in the other order a second could tick over in between and make
  // the comparison fail.
  clock_gettime(CLOCK_MONOTONIC, &mono);
  Clock::TimePoint now = boot->Now();
  // Never behind the monotonic clock: it also counts suspended time.
  EXPECT_GE(now.time_since_epoch(), std::chrono::seconds(mono.tv_sec));
  EXPECT_GE(boot->Now(), now);
  EXPECT_EQ(boot->RealTimeUntil(now - hours(1)), nanoseconds(0));
  // A wait for an hour looks again after a minute at the latest, so a resume
  // from a suspend that made the deadline due is noticed.
  EXPECT_EQ(boot->RealTimeUntil(now + hours(1)),
            nanoseconds(Clock::kLongestBootWait));
  // Five seconds is under the one-minute bound, so this gets the true time left and not the cap.
  std::optional<nanoseconds> left =
      boot->RealTimeUntil(boot->Now() + std::chrono::seconds(5));
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, nanoseconds(0));
  EXPECT_LE(*left, std::chrono::seconds(5));
  Clock::Subscription s = boot->OnAdvance([] { FAIL() << "woken"; });
}

TEST(ClockTest, ManualClockMovesOnlyWhenAdvancedAndWakesItsWaiters) {
  // Declared before the subscriptions, so it outlives them; their destructors unregister from it.
  testing::ManualClock clock;
  Clock::TimePoint start = clock.Now();
  EXPECT_EQ(clock.RealTimeUntil(start), nanoseconds(0));
  EXPECT_EQ(clock.RealTimeUntil(start + nanoseconds(1)), std::nullopt);
  int a = 0, b = 0;
  Clock::Subscription sa = clock.OnAdvance([&] { ++a; });
  Clock::Subscription sb = clock.OnAdvance([&] { ++b; });
  clock.Advance(nanoseconds(7));
  EXPECT_EQ(clock.Now() - start, nanoseconds(7));
  EXPECT_EQ(clock.RealTimeUntil(start + nanoseconds(7)), nanoseconds(0));
  Clock::Subscription moved = std::move(sa);  // still registered
  sb.Reset();
  // Only the moved subscription is left, so a goes from 1 to 2 while b stays at 1.
  clock.Advance(nanoseconds(3));
  EXPECT_EQ(clock.Now() - start, nanoseconds(10));
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  { Clock::Subscription gone = std::move(moved); }
  clock.Advance(nanoseconds(1));
  EXPECT_EQ(a, 2);
}

}  // namespace
}  // namespace vorn
