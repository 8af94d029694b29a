// The read-only git commands: commits, branches, whether a folder is in a repository, its current
// branch, its status, the per-path statuses of the file tree, the gh program's state and whether a
// pull request can be opened.
//
// They read any folder the front end names, exactly as given: reading changes nothing, and a
// folder outside every repository is answered as the operation answers it (false, null, a status
// record or its error text).

#include <algorithm>
#include <cstdint>
#include <string>

#include "app/git_ops/branches.h"
#include "app/git_ops/gh.h"
#include "app/git_ops/history.h"
#include "app/git_ops/records_json.h"
#include "app/git_ops/repository.h"
#include "app/git_ops/status.h"
#include "app/lib/commands/workspace/git_jobs.h"
#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "engine/toolkit/json.h"

namespace kelvane::workspace_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::Err;
using vintrel::json::Json;

constexpr std::uint64_t kDefaultCommitLimit = 20;
constexpr std::uint64_t kMaxCommitLimit = 50;

const std::string& working_dir(const Call& call) {
  return call.args.get<std::string>("workingDir");
}

Outcome list_commits(Call& call) {
  const std::string dir = working_dir(call);
  const std::uint64_t* given = call.args.find<std::uint64_t>("limit");
  const auto limit = static_cast<std::uint32_t>(given != nullptr ? std::min(*given, kMaxCommitLimit)
                                                                 : kDefaultCommitLimit);
  return run_git_job(call, [dir, limit]() -> JobAnswer {
    auto listed = git_ops::list_commits(dir, limit);
    if (!listed) return Err(listed.error().display());
    return json_list(listed->commits);
  });
}

Outcome list_branches(Call& call) {
  const std::string dir = working_dir(call);
  return run_git_job(call, [dir]() -> JobAnswer {
    auto listed = git_ops::list_branches(dir);
    if (!listed) return Err(listed.error().display());
    return json_list(*listed);
  });
}

Outcome is_repo(Call& call) {
  const std::string dir = working_dir(call);
  return run_git_job(call, [dir]() -> JobAnswer { return Json(git_ops::is_git_repo(dir)); });
}

Outcome current_branch(Call& call) {
  const std::string dir = working_dir(call);
  return run_git_job(call, [dir]() -> JobAnswer {
    const auto branch = git_ops::current_branch(dir);
    return branch ? Json(*branch) : Json(nullptr);
  });
}

Outcome repo_status(Call& call) {
  const std::string dir = working_dir(call);
  return run_git_job(call, [dir] { return value_or_text(git_ops::repo_status(dir)); });
}

Outcome tree_statuses(Call& call) {
  const std::string dir = working_dir(call);
  return run_git_job(call, [dir] { return value_or_text(git_ops::tree_git_statuses(dir)); });
}

Outcome gh_status(Call& call) {
  const std::string dir = working_dir(call);
  return run_git_job(call, [dir]() -> JobAnswer { return to_json(git_ops::gh_cli_status(dir)); });
}

// Asks the gh program on the command's own worker, not as a pool job.
Outcome can_create_pr(Call& call) {
  return Json(git_ops::can_create_pr(working_dir(call)));
}

}  // namespace

void register_git_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("git_list_commits", list_commits);
  (void)handlers.add("git_list_branches", list_branches);
  (void)handlers.add("git_is_repo", is_repo);
  (void)handlers.add("git_current_branch", current_branch);
  (void)handlers.add("git_repo_status", repo_status);
  (void)handlers.add("git_tree_statuses", tree_statuses);
  (void)handlers.add("git_gh_status", gh_status);
  (void)handlers.add("git_can_create_pr", can_create_pr);
}

}  // namespace kelvane::workspace_commands
