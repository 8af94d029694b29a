// The git commands that change a repository: switching to and creating branches, initialising a
// repository, committing (and pushing), pushing, opening a pull request, staging and unstaging
// chosen paths or everything, discarding the working-tree changes of chosen paths (with their
// AI-content labels when asked) or of everything, applying a patch to the index or the working
// tree, and reverting one diff segment of a file.
//
// Each reads its arguments, then holds its folder to the write check (`ensure_write_scope`): the
// roots of the session it names, or where the user works when it names none. Only then does its
// one operation run, as a job of the shared blocking pool with its own copies of the arguments;
// a refused folder is never touched.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ai_labels/aigc_label.h"
#include "app/git_ops/branches.h"
#include "app/git_ops/gh.h"
#include "app/git_ops/git_program.h"
#include "app/git_ops/patches.h"
#include "app/git_ops/repository.h"
#include "app/git_ops/restore.h"
#include "app/git_ops/segment_revert.h"
#include "app/git_ops/staging.h"
#include "app/lib/commands/workspace/git_jobs.h"
#include "app/lib/commands/workspace/handler_support.h"
#include "app/lib/commands/workspace/workspace_commands.h"
#include "engine/toolkit/json.h"

namespace kelvane::workspace_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::Err;

// The operation of one change command, run in the folder that passed the check.
using ChangeJob = std::function<JobAnswer(const std::string& dir)>;
// Reads a command's own arguments into its job; a record that does not decode refuses the call.
using ReadChange = std::function<vintrel::Result<ChangeJob, std::string>(const Call&)>;

bool flag_arg(const Call& call, std::string_view key, bool absent) {
  const bool* given = call.args.find<bool>(key);
  return given != nullptr ? *given : absent;
}

const std::vector<std::string>& paths_arg(const Call& call) {
  return call.args.get<std::vector<std::string>>("paths");
}

ipc::Handler change_command(ReadChange read) {
  return with_state([read = std::move(read)](Call& call, WorkspaceState& state) -> Outcome {
    auto job = read(call);
    if (!job) return Err(std::move(job).error());
    const std::string dir = call.args.get<std::string>("workingDir");
    if (auto allowed = ensure_write_scope(call, state, dir); !allowed) {
      return Err(std::move(allowed).error());
    }
    return run_git_job(call, [job = std::move(*job), dir] { return job(dir); });
  });
}

// A command whose one operation is the git program run with fixed arguments.
ipc::Handler git_program_command(std::vector<std::string> args) {
  return change_command([args = std::move(args)](const Call&) -> ChangeJob {
    return [args](const std::string& dir) {
      return null_or_text(git_ops::GitProgramRunner().run_git(dir, args, ""));
    };
  });
}

ChangeJob checkout_branch(const Call& call) {
  return [name = text_arg(call, "name")](const std::string& dir) {
    return text_or_text(git_ops::checkout_branch(dir, name));
  };
}

ChangeJob create_branch(const Call& call) {
  return [name = text_arg(call, "name")](const std::string& dir) {
    return text_or_text(git_ops::create_and_checkout_branch(dir, name));
  };
}

ChangeJob init_repo(const Call&) {
  return [](const std::string& dir) {
    return null_or_text(git_ops::init_repository(dir));
  };
}

ChangeJob commit_push(const Call& call) {
  std::optional<std::string> target;
  if (const auto* given = call.args.find<std::string>("targetBranch")) target = *given;
  return
      [message = text_arg(call, "message"), push = flag_arg(call, "push", true),
       include_unstaged = flag_arg(call, "includeUnstaged", true), target](const std::string& dir) {
        const std::optional<std::string_view> branch =
            target ? std::optional<std::string_view>(*target) : std::nullopt;
        return text_or_text(git_ops::commit_changes(dir, message, push, include_unstaged, branch,
                                                    git_ops::GitProgramRunner()));
      };
}

ChangeJob push(const Call&) {
  return [](const std::string& dir) {
    return text_or_text(git_ops::push_only(dir, git_ops::GitProgramRunner()));
  };
}

ChangeJob create_pr(const Call& call) {
  const std::string* given = call.args.find<std::string>("title");
  return [title = given != nullptr ? *given : std::string()](const std::string& dir) {
    return text_or_text(git_ops::create_pull_request(dir, title));
  };
}

ChangeJob stage_paths(const Call& call) {
  return [paths = paths_arg(call)](const std::string& dir) {
    return null_or_text(git_ops::stage_paths(dir, paths, git_ops::GitProgramRunner()));
  };
}

ChangeJob unstage_paths(const Call& call) {
  return [paths = paths_arg(call)](const std::string& dir) {
    return null_or_text(git_ops::unstage_paths(dir, paths, git_ops::GitProgramRunner()));
  };
}

// With "includeAigcSidecars" the label files of the given paths that exist are discarded after
// them.
ChangeJob restore_paths(const Call& call) {
  return [paths = paths_arg(call),
          sidecars = flag_arg(call, "includeAigcSidecars", false)](const std::string& dir) {
    const std::vector<std::string> listed =
        sidecars ? ai_labels::with_existing_sidecars(dir, paths) : paths;
    return null_or_text(git_ops::restore_worktree_paths(dir, listed, git_ops::GitProgramRunner()));
  };
}

ChangeJob restore_all(const Call&) {
  return [](const std::string& dir) {
    return null_or_text(git_ops::restore_worktree_all(dir, git_ops::GitProgramRunner()));
  };
}

ChangeJob apply_patch_index(const Call& call) {
  return [patch = text_arg(call, "patch"),
          reverse = flag_arg(call, "reverse", false)](const std::string& dir) {
    return null_or_text(git_ops::apply_patch_index(dir, patch, reverse));
  };
}

ChangeJob apply_patch_worktree(const Call& call) {
  return [patch = text_arg(call, "patch"),
          reverse = flag_arg(call, "reverse", false)](const std::string& dir) {
    return null_or_text(git_ops::apply_patch_worktree(dir, patch, reverse));
  };
}

vintrel::Result<ChangeJob, std::string> revert_segment(const Call& call) {
  auto segment = call.args.decode<std::vector<git_ops::DiffSegmentLine>>("segment");
  if (!segment) return Err(std::move(segment).error());
  return ChangeJob(
      [path = text_arg(call, "path"), segment = std::move(*segment)](const std::string& dir) {
        return null_or_text(git_ops::revert_segment_worktree(dir, path, segment));
      });
}

}  // namespace

void register_git_change_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("git_checkout_branch", change_command(checkout_branch));
  (void)handlers.add("git_create_branch", change_command(create_branch));
  (void)handlers.add("git_init_repo", change_command(init_repo));
  (void)handlers.add("git_commit_push", change_command(commit_push));
  (void)handlers.add("git_push", change_command(push));
  (void)handlers.add("git_create_pr", change_command(create_pr));
  (void)handlers.add("git_stage_paths", change_command(stage_paths));
  (void)handlers.add("git_stage_all", git_program_command({"add", "-A"}));
  (void)handlers.add("git_unstage_paths", change_command(unstage_paths));
  (void)handlers.add("git_unstage_all", git_program_command({"restore", "--staged", "."}));
  (void)handlers.add("git_restore_paths", change_command(restore_paths));
  (void)handlers.add("git_restore_all", change_command(restore_all));
  (void)handlers.add("git_apply_patch_index", change_command(apply_patch_index));
  (void)handlers.add("git_apply_patch_worktree", change_command(apply_patch_worktree));
  (void)handlers.add("git_revert_segment_worktree", change_command(revert_segment));
}

}  // namespace kelvane::workspace_commands
