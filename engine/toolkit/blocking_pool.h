// BlockingPool: a fixed set of worker threads for blocking work (files, git, SQLite, DNS).
//
// `run` queues a function and returns a one-shot receiver for its result, so the caller can wait
// with a time-out or a cancellation token. Dropping the pool finishes the queued work and joins the
// workers.
//
//   auto listing = BlockingPool::shared().run([dir] { return list_directory(dir); });
//   auto result = listing.receive_for(clock, std::chrono::seconds(10), cancel);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/toolkit/oneshot.h"
#include "engine/toolkit/unique_function.h"

namespace vintrel {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t workers);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  // The process-wide pool (as many workers as cores, at least four).
  static BlockingPool& shared();

  // Queues `job`; its result (or an empty struct for void jobs) arrives on the receiver. When the
  // receiver is dropped first, the result is discarded.
  template <class F, class R = std::invoke_result_t<F&>>
  OneShotReceiver<std::conditional_t<std::is_void_v<R>, std::monostate, R>> run(F job) {
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto [sender, receiver] = OneShot<Value>::open();
    post([job = std::move(job), sender = std::move(sender)]() mutable {
      if constexpr (std::is_void_v<R>) {
        job();
        (void)std::move(sender).send(std::monostate{});
      } else {
        (void)std::move(sender).send(job());
      }
    });
    return std::move(receiver);
  }

  // Queues `job` without a way to wait for it.
  void post(UniqueFunction<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<UniqueFunction<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vintrel
