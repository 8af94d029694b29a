/*
 * Wraps a manual clock and records the deadline of each wait in a multiset for as long as the wait
 * runs. Tests block on changed_ until the recorded deadlines match what they expect, then call
 * advance(). Both the set and the condition variable are used under mutex_, which is separate from
 * the lock that callers pass in.
 */
#include "tests/support/watched_clock.h"
#include "tests/support/real_time_limit.h"

#include <algorithm>

namespace kelvane::testing {
bool WatchedClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              vintrel::TimePoint deadline,
                              const std::function<bool()>& ready) const {
  {
    std::lock_guard guard(mutex_);
    deadlines_.insert(deadline);
  }
  // mutex_ is released before the wait below, or pending() and other waits would block until it
  // ended.
  changed_.notify_all();
  const bool result = manual_.wait_until(lock, cv, deadline, ready);
  {
    std::lock_guard guard(mutex_);
    // Erasing by iterator removes one entry; erasing by value would also drop other waits with the
    // same deadline.
    deadlines_.erase(deadlines_.find(deadline));
  }
  changed_.notify_all();
  return result;
}

void WatchedClock::advance(vintrel::Duration by) {
  manual_.advance(by);
  std::lock_guard guard(mutex_);
  changed_.notify_all();
}

std::vector<vintrel::TimePoint> WatchedClock::pending() const {
  const vintrel::TimePoint current = now();
  std::lock_guard guard(mutex_);
  std::vector<vintrel::TimePoint> out;
  for (const vintrel::TimePoint deadline : deadlines_) {
    if (deadline > current) out.push_back(deadline);
  }
  return out;
}

bool WatchedClock::wait_for_pending(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kRealTimeLimit, [&] {
    const vintrel::TimePoint current = now();
    const auto live = std::count_if(deadlines_.begin(), deadlines_.end(),
                                    [&](vintrel::TimePoint d) { return d > current; });
    return static_cast<std::size_t>(live) >= count;
  });
}

bool WatchedClock::wait_for_pending_before(vintrel::TimePoint limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kRealTimeLimit, [&] {
    const vintrel::TimePoint current = now();
    // Both bounds are strict: at time 0 with a limit of 5 s, a wait until 3 s counts, one until 5
    // s does not.
    return std::any_of(deadlines_.begin(), deadlines_.end(),
                       [&](vintrel::TimePoint d) { return d > current && d < limit; });
  });
}

bool WatchedClock::wait_for_pending_at(vintrel::TimePoint deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kRealTimeLimit, [&] {
    return deadline > now() && deadlines_.find(deadline) != deadlines_.end();
  });
}

}  // namespace kelvane::testing
