#include "engine/kernel/agent/batch_gate.h"

#include <algorithm>

namespace vintrel::kernel {

BatchGate::BatchGate(std::size_t permits, std::size_t calls)
    : permits_(std::max<std::size_t>(permits, 1)) {
  for (std::size_t ticket = 0; ticket < calls; ++ticket) waiting_for_permit_.insert(ticket);
}

std::optional<BatchGate::Hold> BatchGate::enter(std::size_t ticket, bool shared,
                                                const CancellationToken& cancel) {
  // Registered before the lock is taken and dropped after it is released: the callback takes the
  // same mutex, and dropping the registration waits for a callback that is running.
  auto wake = cancel.on_cancel([this] {
    std::lock_guard guard(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);

  changed_.wait(lock, [&] {
    return cancel.is_cancelled() ||
           (permits_ > 0 && !waiting_for_permit_.empty() && *waiting_for_permit_.begin() == ticket);
  });
  waiting_for_permit_.erase(ticket);
  if (cancel.is_cancelled()) {
    // The next call in line may be waiting for this one to give up its place.
    changed_.notify_all();
    return std::nullopt;
  }
  --permits_;
  waiting_for_lock_.insert(ticket);
  changed_.notify_all();

  const auto lock_free = [&] {
    return !writer_ && (shared || readers_ == 0);
  };
  changed_.wait(lock, [&] {
    return cancel.is_cancelled() || (*waiting_for_lock_.begin() == ticket && lock_free());
  });
  waiting_for_lock_.erase(ticket);
  if (cancel.is_cancelled()) {
    ++permits_;
    changed_.notify_all();
    return std::nullopt;
  }
  if (shared) {
    ++readers_;
  } else {
    writer_ = true;
  }
  changed_.notify_all();
  return Hold(this, shared);
}

void BatchGate::leave(bool shared) {
  {
    std::lock_guard guard(mutex_);
    if (shared) {
      --readers_;
    } else {
      writer_ = false;
    }
    ++permits_;
  }
  changed_.notify_all();
}

}  // namespace vintrel::kernel
