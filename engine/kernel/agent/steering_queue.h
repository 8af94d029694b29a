// SteeringQueue: user messages that arrive while a turn runs, waiting for the turn to take them.
//
// The session loop appends while it serves commands; the turn takes everything at the start of
// its next round. The lock is held only to append, take or count, never across a wait.
//
//   steering->push(SteerInput{"also update the docs", {}});
//   std::vector<SteerInput> inputs = steering->take_all();  // oldest first
#pragma once

#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/kernel/event.h"

namespace vintrel::kernel {

class SteeringQueue {
 public:
  void push(SteerInput input) {
    std::lock_guard guard(mutex_);
    queue_.push_back(std::move(input));
  }

  // Every queued input, oldest first; the queue is empty afterwards.
  [[nodiscard]] std::vector<SteerInput> take_all() {
    std::lock_guard guard(mutex_);
    std::vector<SteerInput> inputs(std::make_move_iterator(queue_.begin()),
                                   std::make_move_iterator(queue_.end()));
    queue_.clear();
    return inputs;
  }

  void clear() {
    std::lock_guard guard(mutex_);
    queue_.clear();
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard guard(mutex_);
    return queue_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<SteerInput> queue_;
};

}  // namespace vintrel::kernel
