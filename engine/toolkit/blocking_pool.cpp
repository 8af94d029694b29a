/*
 * Runs queued jobs on worker threads that share one mutex-guarded queue and sleep on a condition
 * variable while it is empty.
 */
#include "engine/toolkit/blocking_pool.h"

#include <algorithm>

#include "engine/toolkit/task.h"

namespace vintrel {

BlockingPool::BlockingPool(std::size_t workers) {
  workers_.reserve(workers);
  // Asking for zero workers still starts one, as otherwise queued jobs would never run.
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
    workers_.emplace_back([this] {
      set_current_thread_name("blocking-pool");
      work();
    });
  }
}

BlockingPool::~BlockingPool() {
  {
    // Setting the flag under the mutex keeps a worker about to sleep from missing the wake-up.
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

BlockingPool& BlockingPool::shared() {
  static BlockingPool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

void BlockingPool::post(UniqueFunction<void()> job) {
  {
    std::lock_guard guard(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void BlockingPool::work() {
  for (;;) {
    UniqueFunction<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and the queue is drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so other threads can queue and take jobs meanwhile.
    job();
  }
}

}  // namespace vintrel
