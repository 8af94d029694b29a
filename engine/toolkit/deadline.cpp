/*
 * Picks the earlier of two deadlines and waits on one, with a null clock meaning no time limit.
 */
#include "engine/toolkit/deadline.h"

namespace vintrel {

Deadline Deadline::earliest(const Deadline& other) const {
  if (clock_ == nullptr) return other;
  if (other.clock_ == nullptr) return *this;
  // Only the time points are compared, so both must come from the same clock; a tie keeps this
  // one.
  return other.when_ < when_ ? other : *this;
}

bool Deadline::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    const std::function<bool()>& ready) const {
  if (clock_ == nullptr) {
    cv.wait(lock, ready);
    // The untimed wait ends only once `ready()` holds.
    return true;
  }
  return clock_->wait_until(lock, cv, when_, ready);
}

}  // namespace vintrel
