// Clock: the one source of time for every time-out, back-off, retry wait and schedule.
//
// Production code takes a `const Clock&` (usually `Clock::real()`); tests pass a `ManualClock` and
// move time forward by hand, so waits of minutes finish in microseconds and no test sleeps.
//
//   bool slept = clock.sleep_for(std::chrono::seconds(2), cancel);  // false when cancelled first
//
//   ManualClock clock;
//   std::jthread worker([&] { clock.sleep_for(std::chrono::minutes(3), token); });
//   clock.wait_for_sleepers(1);  // the worker has computed its deadline and is waiting
//   clock.advance(std::chrono::minutes(3));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/toolkit/cancel.h"

namespace vintrel {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // The process-wide real clock.
  static const Clock& real();

  // Monotonic time, for deadlines and elapsed times.
  virtual TimePoint now() const = 0;
  // Calendar time, for timestamps that are stored or shown.
  virtual WallTime wall_now() const = 0;

  // Waits on `cv` (whose mutex `lock` holds) until `ready()` is true or this clock reaches
  // `deadline`. Returns the last value of `ready()`. Whoever makes `ready()` true must notify `cv`
  // after changing the state under the same mutex.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& ready) const = 0;

  // Sleeps until `deadline` by this clock. Returns false when `cancel` was cancelled first.
  bool sleep_until(TimePoint deadline, const CancellationToken& cancel) const;
  bool sleep_for(Duration duration, const CancellationToken& cancel) const {
    return sleep_until(now() + duration, cancel);
  }
};

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  TimePoint deadline, const std::function<bool()>& ready) const override;
};

// Virtual time for tests: it stands still until `advance` or `set` moves it. Waits whose deadline
// the new time reaches wake up; `wait_for_sleepers` lets a test move time only once the code under
// test has started waiting.
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(WallTime wall_start);

  TimePoint now() const override;
  WallTime wall_now() const override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  TimePoint deadline, const std::function<bool()>& ready) const override;

  void advance(Duration by);

  // Number of threads currently inside a timed wait on this clock.
  std::size_t sleepers() const;
  // Blocks (in real time) until at least `count` threads wait on this clock.
  void wait_for_sleepers(std::size_t count) const;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };

  void add_waiter(const Waiter& waiter) const;
  void remove_waiter(const std::condition_variable* cv) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  mutable std::vector<Waiter> waiters_;
  std::atomic<Duration::rep> elapsed_ns_{0};  // read without the mutex (see wait_until)
  WallTime wall_start_;
};

}  // namespace vintrel
