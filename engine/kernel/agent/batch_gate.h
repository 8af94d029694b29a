// BatchGate: the concurrency limit and the exclusivity lock of one tool batch, in one object.
//
// Every call of a batch that is to run enters the gate before it starts and leaves it when it
// ends. Entering takes one of the batch's permits (a counting semaphore), then the lock: shared
// for a parallel-safe call, exclusive for any other. Parallel-safe calls thus overlap up to the
// limit, and a call that is not parallel-safe runs alone. Both queues are first come, first
// served in call order: a call never overtakes an earlier one, and a parallel-safe call queued
// behind an exclusive one waits for it, so an exclusive call is never starved and the order in
// which calls run is the order the model gave them. Waiting is cancellable; a call whose token
// fires while it waits holds nothing.
//
//   BatchGate gate(/*permits=*/4, /*calls=*/plans.size());
//   // on the thread of call `i`:
//   std::optional<BatchGate::Hold> hold = gate.enter(i, tool.parallel_safe(args), call_cancel);
//   if (!hold) return std::nullopt;  // cancelled while waiting
//   ... run the call; `hold` leaves the gate when it goes ...
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "engine/toolkit/cancel.h"

namespace vintrel::kernel {

class BatchGate {
 public:
  // Leaves the gate when dropped.
  class Hold {
   public:
    Hold(Hold&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), shared_(other.shared_) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (gate_ != nullptr) gate_->leave(shared_);
    }

   private:
    friend class BatchGate;
    Hold(BatchGate* gate, bool shared) : gate_(gate), shared_(shared) {}

    BatchGate* gate_;
    bool shared_;
  };

  // `permits` calls may hold the gate at once (at least 1); the calls of the batch are numbered
  // 0 to `calls` - 1 in call order.
  BatchGate(std::size_t permits, std::size_t calls);
  BatchGate(const BatchGate&) = delete;
  BatchGate& operator=(const BatchGate&) = delete;

  // Call `ticket` waits until every earlier call has its permit and a permit is free, then until
  // every earlier call has the lock and the lock is free in the asked mode. None when `cancel`
  // fired first. Each ticket enters at most once.
  [[nodiscard]] std::optional<Hold> enter(std::size_t ticket, bool shared,
                                          const CancellationToken& cancel);

 private:
  void leave(bool shared);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t permits_;
  std::set<std::size_t> waiting_for_permit_;
  std::set<std::size_t> waiting_for_lock_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace vintrel::kernel
