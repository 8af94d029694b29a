// Deadline: when a blocking wait gives up, read from an injectable `Clock`.
//
// A deadline is either never or a time point on one clock. Waits that take a `Deadline` (a
// condition variable, a channel receive, a child process) end once that clock reaches the time
// point, so tests that pass a `ManualClock` end waits of minutes as soon as they move the time.
//
//   const Deadline deadline = Deadline::after(clock, std::chrono::seconds(30));
//   auto next = deadline.receive(inbox, cancel);  // RecvError::TimedOut once 30 s have passed
//
//   std::unique_lock lock(mutex);
//   deadline.earliest(quiet).wait(lock, cv, [&] { return done; });
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel {

class Deadline {
 public:
  // A deadline that never passes.
  static Deadline never() { return Deadline(); }
  static Deadline at(const Clock& clock, TimePoint when) { return Deadline(&clock, when); }
  static Deadline after(const Clock& clock, Duration duration) {
    return Deadline(&clock, clock.now() + duration);
  }

  bool is_never() const { return clock_ == nullptr; }
  // The clock, or null for `never`.
  const Clock* clock() const { return clock_; }
  TimePoint when() const { return when_; }
  bool passed() const { return clock_ != nullptr && clock_->now() >= when_; }
  // The earlier of the two.
  Deadline earliest(const Deadline& other) const;

  // Waits on `cv` (whose mutex `lock` holds) until `ready()` is true or the deadline passes.
  // Returns the last value of `ready()`.
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& ready) const;

  // Receives from `receiver` until this deadline.
  template <class T>
  Result<T, RecvError> receive(Receiver<T>& receiver, const CancellationToken& cancel) const {
    if (clock_ == nullptr) return receiver.receive(cancel);
    return receiver.receive_until(*clock_, when_, cancel);
  }

 private:
  Deadline() = default;
  Deadline(const Clock* clock, TimePoint when) : clock_(clock), when_(when) {}

  const Clock* clock_ = nullptr;
  TimePoint when_{};
};

}  // namespace vintrel
