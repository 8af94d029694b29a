#include "app/sessions/worktrees.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/app_home/app_home.h"
#include "app/environments/environment_scripts.h"
#include "app/environments/environment_store.h"
#include "app/ui_preferences/ui_preferences.h"
#include "app/workspace/git_identity.h"
#include "engine/capabilities/session/git_command.h"
#include "engine/capabilities/world/process.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::Result;

// The word the setup script's log lines name it by.
constexpr std::string_view kSetupKind = "setup";

std::string trimmed(std::string_view text) {
  return std::string(vintrel::utf8::trim(text));
}

errors::AppError git_start_failure(const vintrel::world::ProcessError& error) {
  return errors::AppError::msg(
      vintrel::i18n::t_format(vintrel::i18n::TextKey::GitStartFailed, {error.message}));
}

bool succeeded(const vintrel::world::CommandOutput& output) {
  return output.status.exited && output.status.code == 0;
}

Result<vintrel::world::CommandOutput, errors::AppError>
run_git(const stdfs::path& folder, const std::vector<std::string>& args, std::string input = {}) {
  vintrel::world::Command git = vintrel::session::git_command();
  git.args(args).current_dir(folder);
  vintrel::world::RunOptions options;
  if (!input.empty()) {
    git.stdin_from(vintrel::world::Stdio::Pipe);
    options.input = std::move(input);
  }
  auto output = vintrel::session::run_git_child(git, options);
  if (!output) return Err(git_start_failure(output.error()));
  return std::move(*output);
}

// The canonical form of a folder that may no longer exist: the existing part is resolved, links
// included, so a link cannot make a folder outside the root look like one inside it.
std::optional<stdfs::path> resolved(const stdfs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::error_code error;
  stdfs::path canonical = stdfs::weakly_canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

// True when `inner` lies strictly below `outer`, compared by components.
bool strictly_below(const stdfs::path& inner, const stdfs::path& outer) {
  auto [outer_end, inner_at] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  if (outer_end != outer.end()) return false;
  // A trailing separator leaves an empty last component; it names the same folder.
  for (auto it = inner_at; it != inner.end(); ++it) {
    if (!it->empty()) return true;
  }
  return false;
}

bool same_folder(const stdfs::path& a, const stdfs::path& b) {
  if (a.native() == b.native()) return true;
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code error;
  return stdfs::equivalent(a, b, error) && !error;
}

// The worktree may be removed: it lies below a worktree root and is neither the repository nor a
// folder above it (removing one of those would delete the user's checkout).
bool removable_worktree(const stdfs::path& repository, const stdfs::path& worktree) {
  const std::optional<stdfs::path> folder = resolved(worktree);
  if (!folder) return false;
  if (const std::optional<stdfs::path> repo = resolved(repository)) {
    if (*folder == *repo || strictly_below(*repo, *folder)) return false;
  }
  for (stdfs::path above = folder->parent_path(); !above.empty() && above != above.root_path();
       above = above.parent_path()) {
    if (is_worktree_root(above)) return strictly_below(*folder, above);
  }
  return false;
}

std::string worktree_key(std::string_view key) {
  return std::string(key.substr(0, std::min(key.size(), kWorktreeKeyChars)));
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  const std::string text = path.string();
  return vintrel::utf8::is_valid(text) ? text : vintrel::utf8::decode_lossy(text);
}

bool is_safe_path_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPathIdChars) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Result<std::string, errors::AppError>
git_worktree_add(const stdfs::path& repository, const stdfs::path& worktree,
                 std::optional<std::string_view> start_point) {
  const std::string start = start_point ? trimmed(*start_point) : std::string();
  // git would read "--x" as an option of its own; a revision never begins with "-".
  if (!start.empty() && start.front() == '-') return Err(errors::AppError::msg(kUnsafeStartPoint));
  std::vector<std::string> args = {"worktree", "add", "--detach", "--", path_text(worktree)};
  if (!start.empty()) args.push_back(start);
  VINTREL_TRY(vintrel::world::CommandOutput output, run_git(repository, args));
  const std::string out = trimmed(output.stdout);
  const std::string err = trimmed(output.stderr);
  if (!succeeded(output)) {
    if (!err.empty()) return Err(errors::AppError::msg(err));
    if (!out.empty()) return Err(errors::AppError::msg(out));
    return Err(
        errors::AppError::msg(vintrel::i18n::t(vintrel::i18n::TextKey::GitWorktreeAddFailed)));
  }
  std::string log;
  if (!out.empty()) log += out + "\n";
  if (!err.empty()) log += err + "\n";
  return log;
}

Result<std::string, errors::AppError> git_working_tree_diff(const stdfs::path& repository) {
  // "--binary" keeps edits of binary files in the patch; without it git writes only "Binary files
  // differ", which applies as nothing.
  VINTREL_TRY(vintrel::world::CommandOutput output,
              run_git(repository, {"diff", "--binary", "HEAD", "--"}));
  if (!succeeded(output)) return Err(errors::AppError::msg(trimmed(output.stderr)));
  return std::move(output.stdout);
}

Result<void, errors::AppError> apply_patch_in_worktree(const stdfs::path& worktree,
                                                       std::string_view patch) {
  if (vintrel::utf8::trim(patch).empty()) return {};
  // "git apply" may write some files before it fails on a later hunk; the check applies nothing,
  // so a patch that does not fit leaves the worktree as it was.
  for (const bool check : {true, false}) {
    std::vector<std::string> args = {"apply"};
    if (check) args.emplace_back("--check");
    auto output = run_git(worktree, args, std::string(patch));
    if (!output) return Err(std::move(output).error());
    if (!succeeded(*output)) {
      const std::string err = trimmed(output->stderr);
      return Err(errors::AppError::msg(
          err.empty() ? std::string(vintrel::i18n::t(vintrel::i18n::TextKey::GitApplyFailed))
                      : err));
    }
  }
  return {};
}

Result<void, errors::AppError> remove_git_worktree(const stdfs::path& repository,
                                                   const stdfs::path& worktree) {
  if (!removable_worktree(repository, worktree))
    return Err(errors::AppError::msg(kWorktreeOutsideRoot));
  VINTREL_TRY(vintrel::world::CommandOutput output,
              run_git(repository, {"worktree", "remove", "--force", "--", path_text(worktree)}));
  std::error_code error;
  if (!succeeded(output)) {
    if (stdfs::exists(worktree, error)) {
      const std::string err = trimmed(output.stderr);
      return Err(errors::AppError::msg(
          err.empty()
              ? std::string(vintrel::i18n::t(vintrel::i18n::TextKey::GitWorktreeRemoveFailed))
              : err));
    }
    // Deleted by hand: the repository still lists it until pruned.
    (void)run_git(repository, {"worktree", "prune"});
  }
  if (stdfs::exists(stdfs::symlink_status(worktree, error))) {
    stdfs::remove_all(worktree, error);
    if (error) {
      return Err(errors::AppError::msg(vintrel::i18n::t_format(
          vintrel::i18n::TextKey::WorktreeLeftoverCleanupFailed, {error.message()})));
    }
  }
  const stdfs::path key_folder = worktree.parent_path();
  if (is_worktree_root(key_folder.parent_path())) {
    stdfs::remove(key_folder, error);  // only when empty; a failure leaves it in place
  }
  return {};
}

std::vector<stdfs::path> worktree_roots() {
  std::vector<stdfs::path> roots = {app_home::worktrees_root(), app_home::worktrees_dir()};
  if (auto configured = configured_worktree_root()) roots.push_back(std::move(*configured));
  return roots;
}

bool is_worktree_root(const stdfs::path& folder) {
  for (const stdfs::path& root : worktree_roots()) {
    if (same_folder(folder, root)) return true;
  }
  const stdfs::path normal = folder.lexically_normal();
  const stdfs::path last = normal.has_filename() ? normal : normal.parent_path();
  return last.filename() == "worktrees" && last.parent_path().filename() == ".kelvane";
}

std::optional<stdfs::path> configured_worktree_root() {
  const std::optional<std::string> stored = ui_preferences::load().worktree_root;
  if (!stored) return std::nullopt;
  const std::string root = trimmed(*stored);
  if (root.empty() || root.front() != '/') return std::nullopt;
  return stdfs::path(root);
}

stdfs::path worktree_root() {
  return configured_worktree_root().value_or(app_home::worktrees_root());
}

stdfs::path worktree_folder_for(const stdfs::path& project_dir, std::string_view key) {
  const stdfs::path name = project_dir.lexically_normal().filename();
  const std::string repo = name.empty() ? std::string("repo") : path_text(name);
  return worktree_root() / worktree_key(key) / repo;
}

Result<CreatedWorktree, errors::AppError>
create_session_worktree(const stdfs::path& project_dir, std::string_view key,
                        std::optional<std::string_view> environment_id,
                        std::optional<std::string_view> start_point, const vintrel::Clock& clock) {
  if (!is_safe_path_id(key)) return Err(errors::AppError::msg(kUnsafeWorktreeKey));
  if (!workspace::root_is_git_repo(path_text(project_dir))) {
    return Err(errors::AppError::msg(kNotAGitRepository));
  }
  CreatedWorktree made{worktree_folder_for(project_dir, key), {}};
  std::error_code ignored;  // git reports a parent it cannot use
  stdfs::create_directories(made.folder.parent_path(), ignored);
  made.log = "[info] Starting worktree creation\n";
  auto added = git_worktree_add(project_dir, made.folder, start_point);
  if (!added) return Err(std::move(added).error());
  made.log += *added;
  made.log += "[info] Applying working tree diff to new worktree\n";
  if (auto diff = git_working_tree_diff(project_dir)) {
    (void)apply_patch_in_worktree(made.folder, *diff);
  }
  made.log += "Worktree created at " + path_text(made.folder) + "\n";
  std::optional<environments::ProjectEnvironment> environment;
  if (environment_id) environment = environments::get(*environment_id);
  const std::optional<std::string> script =
      environment ? environments::choose_script(environment->setup) : std::nullopt;
  if (!script) {
    made.log += std::string(kNoLocalEnvironment) + "\n";
    return made;
  }
  const std::string project = path_text(project_dir);
  made.log += environments::run_script(kSetupKind, *script, project, *environment, project,
                                       path_text(made.folder), clock);
  return made;
}

std::optional<std::string> git_ref_of(const stdfs::path& folder) {
  return workspace::current_branch_or_head(path_text(folder));
}

std::optional<WorktreeItem> worktree_item_from_row(const session_store::SessionRow& row) {
  if (!row.group_dir) return std::nullopt;
  const stdfs::path group(*row.group_dir);
  const stdfs::path name = group.lexically_normal().filename();
  return WorktreeItem{
      .session_id = row.id,
      .session_name = row.name,
      .worktree_dir = row.working_dir,
      .project_dir = *row.group_dir,
      .project_name = name.empty() ? *row.group_dir : path_text(name),
      .created_at = static_cast<std::uint64_t>(std::max<std::int64_t>(row.created_at, 0)),
      .git_ref = git_ref_of(row.working_dir),
      .message_count = static_cast<std::uint64_t>(std::max<std::int64_t>(row.message_count, 0)),
  };
}

Result<void, errors::AppError>
GitWorktreeCleanup::remove_worktree(std::string_view project_dir,
                                    std::string_view worktree_dir) const {
  return remove_git_worktree(stdfs::path(project_dir), stdfs::path(worktree_dir));
}

}  // namespace kelvane::sessions
