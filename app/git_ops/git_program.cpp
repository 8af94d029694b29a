#include "app/git_ops/git_program.h"

#include <git2.h>

#include <optional>
#include <string>
#include <vector>

#include "app/git_ops/libgit2.h"
#include "app/git_ops/repository.h"
#include "app/git_ops/status.h"
#include "engine/capabilities/session/git_command.h"
#include "engine/capabilities/world/process.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::i18n::TextKey;

// What git prints on a failure is shown to the user whole; more than this is not a message.
constexpr std::size_t kMaxGitOutputBytes = 1024 * 1024;

// git in `working_dir` with the environment every git child of this module gets.
vintrel::world::Command git_in(std::string_view working_dir, std::span<const std::string> args) {
  vintrel::world::Command git = vintrel::session::git_command();
  git.args(args).current_dir(std::string(working_dir)).set_env("GIT_LITERAL_PATHSPECS", "1");
  return git;
}

Result<vintrel::world::CommandOutput, std::string> run_git_child(std::string_view working_dir,
                                                                 std::span<const std::string> args,
                                                                 std::string_view input) {
  vintrel::world::Command git = git_in(working_dir, args);
  vintrel::world::RunOptions options;
  options.max_output_bytes = kMaxGitOutputBytes;
  if (!input.empty()) {
    git.stdin_from(vintrel::world::Stdio::Pipe);
    options.input = std::string(input);
  }
  auto output = vintrel::session::run_git_child(git, options);
  if (!output) return Err(std::move(output).error().message);
  return std::move(output).value();
}

bool succeeded(const vintrel::world::CommandOutput& output) {
  return output.status.exited && output.status.code == 0;
}

// True when HEAD's name `name` is a local branch that has an upstream.
bool has_upstream(git_repository* repository, const std::string& name) {
  git_reference* local = nullptr;
  if (::git_branch_lookup(&local, repository, name.c_str(), GIT_BRANCH_LOCAL) != 0) return false;
  const Reference branch(local);
  git_reference* upstream = nullptr;
  if (::git_branch_upstream(&upstream, branch.get()) != 0) return false;
  const Reference kept(upstream);
  return true;
}

// True when HEAD is a local branch with at least one commit (neither unborn nor detached).
bool on_branch_with_commits(git_repository* repository) {
  git_reference* found = nullptr;
  if (::git_repository_head(&found, repository) != 0) return false;
  const Reference head(found);
  return ::git_reference_is_branch(head.get()) == 1;
}

}  // namespace

Result<void, errors::AppError> GitProgramRunner::run_git(std::string_view working_dir,
                                                         std::span<const std::string> args,
                                                         std::string_view input) const {
  auto output = run_git_child(working_dir, args, input);
  if (!output) return Err(catalogue_error(TextKey::GitStartFailed, output.error()));
  if (succeeded(*output)) return {};
  if (std::string err = output_text(output->stderr); !err.empty()) {
    return Err(errors::AppError::msg(err));
  }
  if (std::string out = output_text(output->stdout); !out.empty()) {
    return Err(errors::AppError::msg(out));
  }
  std::string joined;
  for (const std::string& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  return Err(catalogue_error(TextKey::GitCommandFailed, joined));
}

Result<void, errors::AppError>
GitProgramRunner::push_to_origin(std::string_view working_dir) const {
  VINTREL_TRY(Repository repository, discover(working_dir));
  const std::optional<std::string> name = head_shorthand(repository.get());
  std::vector<std::string> args = {"push"};
  if (name && !has_upstream(repository.get(), *name)) {
    // "--" ends the options: a remote or branch name can never be read as one.
    args.insert(args.end(), {"-u", "--", "origin", *name});
  }
  repository.reset();
  auto output = run_git_child(working_dir, args, {});
  if (!output) return Err(catalogue_error(TextKey::GitPushStartFailed, output.error()));
  if (succeeded(*output)) return {};
  return Err(catalogue_error(TextKey::GitPushFailed, output_text(output->stderr)));
}

Result<void, errors::AppError> git_apply_patch(std::string_view working_dir,
                                               std::span<const std::string> args,
                                               std::string_view patch) {
  vintrel::world::Command git = git_in(working_dir, args);
  git.stdin_from(vintrel::world::Stdio::Pipe);
  vintrel::world::RunOptions options;
  options.max_output_bytes = kMaxGitOutputBytes;
  options.input = std::string(patch);
  auto output = vintrel::session::run_git_child(git, options);
  // `run_command` fails only when git cannot be started (or, which the system never does for a
  // child of ours, cannot be waited for), with the system's text either way.
  if (!output) return Err(catalogue_error(TextKey::GitStartFailed, output.error().message));
  if (output->input_error) {
    return Err(catalogue_error(TextKey::GitPatchWriteFailed, *output->input_error));
  }
  if (succeeded(*output)) return {};
  if (std::string err = output_text(output->stderr); !err.empty()) {
    return Err(errors::AppError::msg(err));
  }
  return Err(catalogue_error(TextKey::GitApplyFailed));
}

std::string output_text(std::string_view bytes) {
  return std::string(vintrel::utf8::trim(vintrel::utf8::decode_lossy(bytes)));
}

Result<std::string, errors::AppError> push_only(std::string_view working_dir,
                                                const GitProgram& git) {
  VINTREL_TRY(const GitRepoStatus status, repo_status(working_dir));
  if (!status.upstream_branch) {
    VINTREL_TRY(Repository repository, discover(working_dir));
    // A branch never pushed has no remote branch to count its commits against (a new origin
    // may not even be fetched yet): all of it is to push. Without a commit on a branch nothing is
    // ahead, which is what the answer says even when no remote exists.
    if (!on_branch_with_commits(repository.get())) {
      return Err(catalogue_error(TextKey::GitNothingToPush));
    }
    // Without an upstream the push goes to origin and sets the upstream there.
    if (!has_origin(repository.get())) return Err(catalogue_error(TextKey::GitNoOriginToPush));
    repository.reset();
    VINTREL_TRY_VOID(git.push_to_origin(working_dir));
    return std::string(vintrel::i18n::t(TextKey::GitPushed));
  }
  if (status.ahead == 0) return Err(catalogue_error(TextKey::GitNothingToPush));
  VINTREL_TRY_VOID(git.push_to_origin(working_dir));
  return std::string(vintrel::i18n::t(TextKey::GitPushed));
}

}  // namespace kelvane::git_ops
