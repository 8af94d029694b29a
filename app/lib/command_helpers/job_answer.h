// What a command's blocking job answers: the reply's JSON, or the error text, and the job that
// gives it on the shared blocking pool.
//
// clang-format off
//   return run_answer_job([dir] { return value_or_text(load(dir)); }, "git_diff 任务失败：");
// clang-format on
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/errors/app_error.h"
#include "app/lib/command_helpers/blocking_job.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace kelvane::commands {

// What a job answers: the reply's JSON, or the error text.
using JobAnswer = vintrel::Result<vintrel::json::Json, std::string>;

// The value's `to_json` form, or the error's display text.
template <class T>
[[nodiscard]] JobAnswer value_or_text(vintrel::Result<T, errors::AppError> result) {
  if (!result) return vintrel::Err(result.error().display());
  return to_json(*result);
}

// The text itself as a JSON string, or the error's display text.
[[nodiscard]] inline JobAnswer text_or_text(vintrel::Result<std::string, errors::AppError> result) {
  if (!result) return vintrel::Err(result.error().display());
  return vintrel::json::Json(std::move(result).value());
}

// null, or the error's display text.
[[nodiscard]] inline JobAnswer null_or_text(const vintrel::Result<void, errors::AppError>& done) {
  if (!done) return vintrel::Err(done.error().display());
  return vintrel::json::Json(nullptr);
}

// Runs `job` (returning a `JobAnswer`) on the shared blocking pool and answers its outcome; a job
// that fails answers `failure_prefix` and the pool's description.
template <class F>
[[nodiscard]] ipc::Outcome run_answer_job(F job, std::string_view failure_prefix) {
  JobAnswer answer = run_blocking_job(std::move(job), failure_prefix);
  if (!answer) return vintrel::Err(std::move(answer).error());
  return std::move(answer).value();
}

}  // namespace kelvane::commands
