// How the git commands and the change view's file commands run their one operation: as a job of
// the shared blocking pool, answering the operation's value in its JSON form or its own error
// text unchanged; a git command's job that fails answers the command's name, " 失败：" and the
// pool's description of the failure.
//
// clang-format off
//   return run_git_job(call, [dir] { return value_or_text(git_ops::repo_status(dir)); });
// clang-format on
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "app/errors/app_error.h"
#include "app/lib/command_helpers/job_answer.h"
#include "app/lib/ipc/handler_registry.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace kelvane::workspace_commands {

using commands::JobAnswer;
using commands::null_or_text;
using commands::run_answer_job;
using commands::text_or_text;
using commands::value_or_text;

// "git_push 失败：": what a failed job's description follows.
[[nodiscard]] inline std::string job_failure_prefix(const ipc::Call& call) {
  return std::string(call.spec.name) + " 失败：";
}

// `run_answer_job` with the git commands' failure prefix.
template <class F>
[[nodiscard]] ipc::Outcome run_git_job(const ipc::Call& call, F job) {
  return run_answer_job(std::move(job), job_failure_prefix(call));
}

}  // namespace kelvane::workspace_commands
