// Blocking file work of the world, run on the shared blocking pool.
//
// `run_blocking` queues one job on `BlockingPool::shared()` and waits for its result. A job that
// cannot finish (it threw, or the pool dropped it) becomes `FsError` kind `Io` with the given
// failure text, "background task failed" by default. A job started from inside another world job
// runs at once on the same thread, so nested file work never waits for a worker that its own
// caller may be holding. With a cancellation token the wait ends when the token fires, with
// `Io` "cancelled"; the job itself runs on until it returns, so a job that may block long watches
// the same token and stops early (its result is then dropped).
//
//   Result<std::string, FsError> bytes = run_blocking([path] { return read_whole_file(path); });
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/capabilities/world/world.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"

namespace vintrel::world {

namespace detail {

// True on a thread while it runs a job of `run_blocking`.
bool& inside_blocking_job();

class BlockingJobScope {
 public:
  BlockingJobScope() : outer_(inside_blocking_job()) { inside_blocking_job() = true; }
  BlockingJobScope(const BlockingJobScope&) = delete;
  BlockingJobScope& operator=(const BlockingJobScope&) = delete;
  ~BlockingJobScope() { inside_blocking_job() = outer_; }

 private:
  bool outer_;
};

// Runs `body` as a world job on this thread: world jobs it starts run in place, and a throw
// gives nothing.
template <class F, class R = std::invoke_result_t<F&>>
std::optional<R> run_guarded(F& body) {
  const BlockingJobScope scope;
  try {
    return body();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail

// Runs `job` (returning a `Result<T, FsError>`) on the shared blocking pool and waits for it.
template <class F, class R = std::invoke_result_t<F&>>
R run_blocking(F job, std::string_view failure = kBackgroundTaskFailed,
               const CancellationToken& cancel = CancellationToken::never()) {
  static_assert(std::is_same_v<typename R::error_type, FsError>,
                "a blocking world job returns a Result with FsError");
  if (detail::inside_blocking_job()) {
    std::optional<R> result = detail::run_guarded(job);
    if (!result) return Err(FsError::io(std::string(failure)));
    return std::move(*result);
  }
  auto receiver = BlockingPool::shared().run(
      [job = std::move(job)]() mutable -> std::optional<R> { return detail::run_guarded(job); });
  auto outcome = receiver.receive(cancel);
  if (!outcome && outcome.error() == RecvError::Cancelled) {
    return Err(FsError::io(std::string(kBlockingJobCancelled)));
  }
  if (!outcome || !outcome->has_value()) return Err(FsError::io(std::string(failure)));
  return std::move(**outcome);
}

// Runs `job(i)` for every index below `count` on the shared blocking pool, `group` indices to a
// pool job and the pool jobs side by side, and returns the results in index order. A pool job that
// cannot finish gives `FsError` kind `Io` with `failure` for each of its indices. Inside a world
// job, every index runs at once on the calling thread, as `run_blocking` does.
template <class F, class R = std::invoke_result_t<F&, std::size_t>>
std::vector<R> run_blocking_each(std::size_t count, std::size_t group, const F& job,
                                 std::string_view failure = kBackgroundTaskFailed) {
  static_assert(std::is_same_v<typename R::error_type, FsError>,
                "a blocking world job returns a Result with FsError");
  group = std::max<std::size_t>(group, 1);
  const auto run_group = [&job](std::size_t begin, std::size_t end) {
    auto body = [&] {
      std::vector<R> results;
      results.reserve(end - begin);
      for (std::size_t index = begin; index < end; ++index) results.push_back(job(index));
      return results;
    };
    return detail::run_guarded(body);
  };
  std::vector<R> results;
  results.reserve(count);
  const auto take = [&](std::optional<std::vector<R>> done, std::size_t begin, std::size_t end) {
    if (!done) {
      for (std::size_t index = begin; index < end; ++index) {
        results.push_back(Err(FsError::io(std::string(failure))));
      }
      return;
    }
    for (R& result : *done) results.push_back(std::move(result));
  };
  if (detail::inside_blocking_job()) {
    for (std::size_t begin = 0; begin < count; begin += group) {
      const std::size_t end = std::min(count, begin + group);
      take(run_group(begin, end), begin, end);
    }
    return results;
  }

  // The pool jobs hold `job` by reference, so every one is waited for before this returns, on
  // the way out of an exception too.
  using Receiver = OneShotReceiver<std::optional<std::vector<R>>>;
  std::vector<Receiver> pending;
  struct Drain {
    std::vector<Receiver>& receivers;
    std::size_t next = 0;
    ~Drain() {
      for (; next < receivers.size(); ++next) (void)receivers[next].receive();
    }
  } drain{pending};
  pending.reserve((count + group - 1) / group);
  for (std::size_t begin = 0; begin < count; begin += group) {
    const std::size_t end = std::min(count, begin + group);
    pending.push_back(
        BlockingPool::shared().run([&run_group, begin, end] { return run_group(begin, end); }));
  }
  for (std::size_t begin = 0; drain.next < pending.size(); ++drain.next, begin += group) {
    auto outcome = pending[drain.next].receive();
    const std::size_t end = std::min(count, begin + group);
    take(outcome ? std::move(*outcome) : std::nullopt, begin, end);
  }
  return results;
}

}  // namespace vintrel::world
