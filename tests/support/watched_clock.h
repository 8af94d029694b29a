// WatchedClock: a manual clock that also tells which timed waits are pending on it, so that a test
// moves time only once the code under test waits for exactly what the test expects.
//
// A plain sleeper count cannot tell a wait that has already expired (its thread not yet awake)
// from the next one; pending waits here are those whose deadline lies after the current time.
//
//   WatchedClock clock;
//   std::jthread worker([&] { clock.sleep_for(std::chrono::seconds(3), token); });
//   ASSERT_TRUE(clock.wait_for_pending(1));
//   EXPECT_EQ(clock.pending().front(), clock.now() + std::chrono::seconds(3));
//   clock.advance(std::chrono::seconds(3));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

#include "engine/toolkit/clock.h"

namespace kelvane::testing {

class WatchedClock final : public vintrel::Clock {
 public:
  vintrel::TimePoint now() const override { return manual_.now(); }
  vintrel::WallTime wall_now() const override { return manual_.wall_now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  vintrel::TimePoint deadline, const std::function<bool()>& ready) const override;

  void advance(vintrel::Duration by);
  // Time passed since the clock was made.
  [[nodiscard]] vintrel::Duration elapsed() const { return now() - vintrel::TimePoint{}; }

  // The deadlines of the waits that are pending now (deadline after the current time), earliest
  // first.
  [[nodiscard]] std::vector<vintrel::TimePoint> pending() const;
  // Blocks until at least `count` waits are pending; false when that does not happen within a
  // generous real-time limit (a broken test fails instead of hanging).
  [[nodiscard]] bool wait_for_pending(std::size_t count) const;
  // Blocks until a pending wait ends before `limit`, so that a test can tell a short wait (a
  // back-off) from long ones that run beside it (an overall budget); false as above.
  [[nodiscard]] bool wait_for_pending_before(vintrel::TimePoint limit) const;
  // Blocks until a wait ending exactly at `deadline` is pending, so that a back-off sleep is told
  // from other waits that happen to end near it; false as above.
  [[nodiscard]] bool wait_for_pending_at(vintrel::TimePoint deadline) const;

 private:
  vintrel::ManualClock manual_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::multiset<vintrel::TimePoint> deadlines_;
};

}  // namespace kelvane::testing
