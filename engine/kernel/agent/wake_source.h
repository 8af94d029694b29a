// WakeSource: something a turn waits for that a background thread completes (an opening request,
// the events of a stream, a running tool call).
//
// The session thread's only blocking wait is on its command channel, so that a command can be
// served the moment it arrives. Whatever else it waits for wakes that wait by cancelling a token
// the waiter hands it: `ready_or_arm` either says the source is ready now, or keeps the token and
// cancels it as soon as the source becomes ready.
//
//   CancellationToken wake = turn_cancel.child();
//   if (!source.ready_or_arm(wake)) (void)commands.receive(wake);  // a command, or woken
#pragma once

#include <mutex>
#include <optional>

#include "engine/toolkit/cancel.h"

namespace vintrel::kernel {

class WakeSource {
 public:
  virtual ~WakeSource() = default;

  // True when the source has something now. Otherwise remembers `wake` (replacing a token armed
  // earlier) and cancels it once the source has something.
  [[nodiscard]] virtual bool ready_or_arm(const CancellationToken& wake) = 0;
};

// The bookkeeping every wake source shares: a ready flag and the token to cancel when it is
// raised. The owner guards its own data with `mutex()` and calls `raise` with the lock held.
class WakeLatch {
 public:
  std::mutex& mutex() { return mutex_; }

  // With the lock held: the token to cancel (after releasing the lock), when one is armed.
  [[nodiscard]] std::optional<CancellationToken> take_armed() {
    std::optional<CancellationToken> armed;
    armed.swap(armed_);
    return armed;
  }

  // With the lock held.
  void arm(const CancellationToken& wake) { armed_ = wake; }

 private:
  std::mutex mutex_;
  std::optional<CancellationToken> armed_;
};

}  // namespace vintrel::kernel
