/*
 * Checks deadlines: a time point tied to a clock, or never, which has no clock. They are compared
 * with earliest, tested with passed, and used to bound waits on a condition variable and receives
 * from a channel. Apart from the one test that puts a waiter on another thread, the waits must
 * return without any clock movement.
 */
#include "engine/toolkit/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace vintrel {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTest, EarliestPrefersTheSoonerAndIgnoresNever) {
  ManualClock clock;
  const Deadline soon = Deadline::after(clock, 1s);
  const Deadline late = Deadline::after(clock, 5s);
  struct Case {
    std::string_view name;
    Deadline first;
    Deadline second;
    std::optional<TimePoint> expected;  // none: never
  };
  const Case cases[] = {
      {"sooner first", soon, late, soon.when()},
      {"sooner second", late, soon, soon.when()},
      {"never first", Deadline::never(), late, late.when()},
      {"never second", late, Deadline::never(), late.when()},
      {"both never", Deadline::never(), Deadline::never(), std::nullopt},
      {"equal", soon, Deadline::at(clock, soon.when()), soon.when()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Deadline earliest = c.first.earliest(c.second);
    EXPECT_EQ(earliest.is_never(), !c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(earliest.when(), *c.expected);
      // The result keeps the clock of the deadline it came from, because a wait has to know which
      // clock to follow; never has none.
      EXPECT_EQ(earliest.clock(), &clock);
    } else {
      EXPECT_EQ(earliest.clock(), nullptr);
    }
  }
}

TEST(DeadlineTest, PassedOnceTheClockReachesTheTimePoint) {
  struct Case {
    std::string_view name;
    Duration advance;
    bool passed;
  };
  // Reaching the time point is enough: with a deadline at 1s, 999ms has not passed it and exactly
  // 1s has.
  const Case cases[] = {
      {"not yet", 999ms, false},
      {"exactly at it", 1s, true},
      {"after it", 2s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const Deadline deadline = Deadline::after(clock, 1s);
    clock.advance(c.advance);
    EXPECT_EQ(deadline.passed(), c.passed);
    EXPECT_FALSE(Deadline::never().passed());
  }
}

TEST(DeadlineTest, WaitReturnsTheLastAnswerOfReady) {
  ManualClock clock;
  struct Case {
    std::string_view name;
    Deadline deadline;
    bool ready;
    bool expected;
  };
  // The clock stands still in this test, so each wait must answer without sleeping. A true
  // predicate wins even over a passed deadline, and a false one with a passed deadline gives
  // false.
  const Case cases[] = {
      {"ready, never", Deadline::never(), true, true},
      {"ready, in the future", Deadline::after(clock, 1s), true, true},
      {"ready, passed", Deadline::at(clock, clock.now()), true, true},
      {"not ready, passed", Deadline::at(clock, clock.now()), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    EXPECT_EQ(c.deadline.wait(lock, cv, [&] { return c.ready; }), c.expected);
    // As with a plain condition variable wait, the lock is held again on return, so the caller may
    // go on using the guarded state.
    EXPECT_TRUE(lock.owns_lock());
  }
}

TEST(DeadlineTest, WaitEndsWhenTheClockReachesTheDeadline) {
  ManualClock clock;
  const Deadline deadline = Deadline::after(clock, 1min);
  std::mutex mutex;
  std::condition_variable cv;
  // Starts true so that the false checked at the end must come from the wait.
  bool answer = true;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    answer = deadline.wait(lock, cv, [] { return false; });
  });
  // The waiter counts as a sleeper of the clock, though it blocks on its own condition variable;
  // nobody notifies cv here, so the clock's advance alone has to wake it.
  clock.wait_for_sleepers(1);
  clock.advance(1min);
  waiter.join();
  EXPECT_FALSE(answer);
}

TEST(DeadlineTest, ReceiveTakesWhatIsQueuedOrGivesUpAtTheDeadline) {
  ManualClock clock;
  auto [sender, receiver] = Channel<int>::open();
  ASSERT_FALSE(sender.send(7).has_value());
  // The deadline has already passed, yet a queued value is still handed over; it limits waiting,
  // not taking.
  EXPECT_EQ(*Deadline::at(clock, clock.now()).receive(receiver, CancellationToken::never()), 7);
  // The queue is now empty and the sender still open, so the passed deadline decides.
  EXPECT_EQ(Deadline::at(clock, clock.now()).receive(receiver, CancellationToken::never()).error(),
            RecvError::TimedOut);
  sender.close();
  // Even without a time limit a closed, empty channel ends the receive instead of blocking
  // forever.
  EXPECT_EQ(Deadline::never().receive(receiver, CancellationToken::never()).error(),
            RecvError::Closed);
}

}  // namespace
}  // namespace vintrel
