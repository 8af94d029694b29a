#include "engine/toolkit/clock.h"

#include <algorithm>

namespace vintrel {

// Never destroyed: threads that outlive `main` (a detached farewell request, a worker still
// winding down) may read it while the program's static objects are being destroyed.
const Clock& Clock::real() {
  static const RealClock* const clock = new RealClock();
  return *clock;
}

bool Clock::sleep_until(TimePoint deadline, const CancellationToken& cancel) const {
  std::mutex mutex;
  std::condition_variable cv;
  auto wake = cancel.on_cancel([&] {
    std::lock_guard guard(mutex);
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  wait_until(lock, cv, deadline, [&] { return cancel.is_cancelled(); });
  return !cancel.is_cancelled();
}

bool RealClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           TimePoint deadline, const std::function<bool()>& ready) const {
  return cv.wait_until(lock, deadline, ready);
}

ManualClock::ManualClock() : ManualClock(WallTime(std::chrono::seconds(1'700'000'000))) {}

ManualClock::ManualClock(WallTime wall_start) : wall_start_(wall_start) {}

TimePoint ManualClock::now() const {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(Duration(elapsed_ns_.load())));
}

WallTime ManualClock::wall_now() const {
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(Duration(elapsed_ns_.load()));
}

// Lock order is the clock's mutex, then a waiter's: the waiter registers itself with its own mutex
// released, and reads the time from an atomic. `advance` moves the time first and then notifies
// each waiter under the waiter's mutex, so a wake-up cannot fall between a waiter's check and its
// wait.
bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             TimePoint deadline, const std::function<bool()>& ready) const {
  if (ready()) return true;
  lock.unlock();
  add_waiter(Waiter{lock.mutex(), &cv});
  lock.lock();
  bool result = ready();
  while (!result && now() < deadline) {
    cv.wait(lock);
    result = ready();
  }
  lock.unlock();
  remove_waiter(&cv);
  lock.lock();
  return ready();
}

void ManualClock::advance(Duration by) {
  std::lock_guard guard(mutex_);
  elapsed_ns_ += by.count();
  for (const Waiter& waiter : waiters_) {
    std::lock_guard waiter_guard(*waiter.mutex);
    waiter.cv->notify_all();
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

void ManualClock::wait_for_sleepers(std::size_t count) const {
  std::unique_lock lock(mutex_);
  sleepers_changed_.wait(lock, [&] { return waiters_.size() >= count; });
}

void ManualClock::add_waiter(const Waiter& waiter) const {
  std::lock_guard guard(mutex_);
  waiters_.push_back(waiter);
  sleepers_changed_.notify_all();
}

void ManualClock::remove_waiter(const std::condition_variable* cv) const {
  std::lock_guard guard(mutex_);
  const auto it =
      std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == cv; });
  if (it != waiters_.end()) waiters_.erase(it);
  sleepers_changed_.notify_all();
}

}  // namespace vintrel
