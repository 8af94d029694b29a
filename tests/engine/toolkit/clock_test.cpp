/*
 * Checks the manual clock, whose time moves only when advance is called, and briefly the real one.
 * Sleeping threads register with the manual clock, so a test calls wait_for_sleepers before
 * advancing. sleep_for returns true when the deadline was reached and false when the token was
 * cancelled.
 */
#include "engine/toolkit/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vintrel {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

TEST(ManualClockTest, SleepEndsOnlyWhenTimeReachesTheDeadline) {
  ManualClock clock;
  const TimePoint start = clock.now();
  std::atomic<bool> done = false;
  bool slept = false;
  std::thread sleeper([&] {
    slept = clock.sleep_for(minutes(3), CancellationToken());
    done = true;
  });
  // Without this the clock could move first, and the sleep would then count its three minutes from
  // the later time and never end.
  clock.wait_for_sleepers(1);
  clock.advance(minutes(2));
  // Two of three minutes have passed, so the sleeper must still be registered and waiting.
  EXPECT_FALSE(done);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(minutes(1));
  sleeper.join();
  EXPECT_TRUE(slept);
  EXPECT_EQ(clock.now() - start, minutes(3));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClockTest, CancellingEndsTheSleepEarly) {
  ManualClock clock;
  CancellationToken cancel;
  // Starts true so that the false checked below can only come from sleep_for.
  bool slept = true;
  std::thread sleeper([&] { slept = clock.sleep_for(minutes(10), cancel); });
  clock.wait_for_sleepers(1);
  cancel.cancel();
  sleeper.join();
  EXPECT_FALSE(slept);
}

TEST(ManualClockTest, ManySleepersWakeInDeadlineOrder) {
  ManualClock clock;
  std::atomic<int> woken = 0;
  std::vector<std::thread> sleepers;
  for (int i = 1; i <= 3; ++i) {
    sleepers.emplace_back([&, i] {
      clock.sleep_for(seconds(i), CancellationToken());
      ++woken;
    });
  }
  clock.wait_for_sleepers(3);
  clock.advance(seconds(1));
  clock.wait_for_sleepers(2);  // the first has left; two still wait
  while (woken < 1) std::this_thread::yield();
  EXPECT_EQ(woken, 1);
  // Takes the clock to six seconds, past the deadlines at two and three, so one advance wakes both
  // remaining sleepers.
  clock.advance(seconds(5));
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woken, 3);
}

TEST(ManualClockTest, WallTimeMovesWithTheClock) {
  ManualClock clock(WallTime(seconds(1000)));
  clock.advance(seconds(5));
  EXPECT_EQ(clock.wall_now(), WallTime(seconds(1005)));
}

TEST(ManualClockTest, PastDeadlinesAndCancelledTokensDoNotWait) {
  ManualClock clock;
  CancellationToken cancelled;
  cancelled.cancel();
  // A sleep of zero length counts as completed and returns true. Nothing advances the clock here,
  // so either call would hang if it waited.
  EXPECT_TRUE(clock.sleep_for(Duration::zero(), CancellationToken()));
  EXPECT_FALSE(clock.sleep_for(minutes(1), cancelled));
}

TEST(RealClockTest, ShortSleepsAndCancelledSleepsReturn) {
  const Clock& clock = Clock::real();
  const TimePoint before = clock.now();
  EXPECT_TRUE(clock.sleep_for(std::chrono::milliseconds(1), CancellationToken()));
  EXPECT_GE(clock.now() - before, std::chrono::milliseconds(1));
  CancellationToken cancelled;
  cancelled.cancel();
  // A cancelled token ends the sleep at once; otherwise this test would take an hour.
  EXPECT_FALSE(clock.sleep_for(std::chrono::hours(1), cancelled));
}

}  // namespace
}  // namespace vintrel
