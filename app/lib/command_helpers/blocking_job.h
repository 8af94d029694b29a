// Running one command's blocking work as a job of the shared blocking pool, from a handler that
// waits for it (an asynchronous command's worker), with the job's own failure as the answer.
//
//   auto loaded = commands::run_blocking_job([&] { return load_display(id); }, "加载任务异常：");
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/result.h"

namespace kelvane::commands {

// Runs `job` on the shared blocking pool and answers its result. A job that throws, or ends
// without an answer, answers `failure_prefix` followed by the failure's description: the result
// type must take `vintrel::Err(std::string)`.
template <class F>
[[nodiscard]] std::invoke_result_t<F&> run_blocking_job(F job, std::string_view failure_prefix) {
  using R = std::invoke_result_t<F&>;
  auto receiver = vintrel::BlockingPool::shared().run(
      [job = std::move(job), prefix = std::string(failure_prefix)]() mutable -> R {
        try {
          return job();
        } catch (const std::exception& failure) {
          return vintrel::Err(prefix + failure.what());
        } catch (...) {
          return vintrel::Err(prefix + "unknown failure");
        }
      });
  auto received = receiver.receive();
  if (!received) return vintrel::Err(std::string(failure_prefix) + "job ended without an answer");
  return std::move(received).value();
}

}  // namespace kelvane::commands
