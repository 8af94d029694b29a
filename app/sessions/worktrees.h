// Worktree sessions: a session that works in a git worktree of its project, so that the agent's
// edits stay apart from the user's checkout.
//
// The worktree of a key (a session id, or a fresh id for a permanent worktree) lies at
// root / first 8 characters of the key / name of the project folder, the root being the
// `worktree_root` preference when it is an absolute path, else ~/.kelvane/worktrees. It starts from
// the project's current commit plus its uncommitted changes to tracked files (binary ones too).
//
// git runs as a child with a clean environment (`vintrel::session::git_command`). Removing a
// worktree deletes folders, so every removal first proves that the folder lies below a worktree
// root and is neither the repository nor a folder above it; a key only becomes a path component
// when it is a plain name (`is_safe_path_id`), and a start point never reaches git as an option.
//
//   VINTREL_TRY(CreatedWorktree made,
//               create_session_worktree(project, session_id, {}, {}, vintrel::Clock::real()));
//   if (auto removed = remove_git_worktree(project, made.folder); !removed) log(removed.error());
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "app/session_store/rows.h"
#include "app/session_store/session_meta.h"
#include "app/sessions/session_cleanup.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace vintrel {
class Clock;
}  // namespace vintrel

namespace kelvane::sessions {

inline constexpr vintrel::i18n::UiText kNotAGitRepository{
    vintrel::i18n::TextKey::NotAGitRepository};
inline constexpr vintrel::i18n::UiText kNotAWorktreeSession{
    vintrel::i18n::TextKey::NotAWorktreeSession};
inline constexpr vintrel::i18n::UiText kUnsafeWorktreeKey{
    vintrel::i18n::TextKey::UnsafeWorktreeKey};
inline constexpr vintrel::i18n::UiText kUnsafeStartPoint{vintrel::i18n::TextKey::UnsafeStartPoint};
inline constexpr vintrel::i18n::UiText kWorktreeOutsideRoot{
    vintrel::i18n::TextKey::WorktreeOutsideRoot};
inline constexpr std::string_view kNoLocalEnvironment = "No local environment selected";
// A path as stored text: the file system may hand back bytes that are not UTF-8, which the
// database and the JSON body cannot carry; those become U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// The most characters of a key that name its folder.
inline constexpr std::size_t kWorktreeKeyChars = 8;
// The longest session id accepted as a path component.
inline constexpr std::size_t kMaxPathIdChars = 128;

// True when `id` is 1 to `kMaxPathIdChars` characters of [A-Za-z0-9_-]: such a text names one
// folder and never climbs out of its parent.
[[nodiscard]] bool is_safe_path_id(std::string_view id);

// "git worktree add --detach" of `worktree` in `repository`, at `start_point` when it is not blank
// (trimmed; one that begins with "-" is refused before git runs). The log: git's trimmed standard
// output and standard error, each followed by a line break and left out when blank.
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
git_worktree_add(const std::filesystem::path& repository, const std::filesystem::path& worktree,
                 std::optional<std::string_view> start_point);

// The uncommitted changes of tracked files against HEAD, staged or not, as a binary-safe patch.
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
git_working_tree_diff(const std::filesystem::path& repository);

// Applies `patch` in `worktree`; a blank patch does nothing. The patch is checked first, so one
// that does not apply leaves the worktree unchanged; the error is git's message.
[[nodiscard]] vintrel::Result<void, errors::AppError>
apply_patch_in_worktree(const std::filesystem::path& worktree, std::string_view patch);

// Removes the worktree `worktree` of `repository` (forced), prunes the repository's list when the
// folder was already gone, deletes a leftover folder, then an emptied key folder directly in a
// worktree root. Refuses `kWorktreeOutsideRoot`, touching nothing, unless `worktree` lies below a
// worktree root and is neither `repository` nor a folder that holds it.
[[nodiscard]] vintrel::Result<void, errors::AppError>
remove_git_worktree(const std::filesystem::path& repository, const std::filesystem::path& worktree);

// True for ~/.kelvane/worktrees, the data directory's "worktrees", the configured root (by text,
// components or canonical path), or any folder ".kelvane/worktrees".
[[nodiscard]] bool is_worktree_root(const std::filesystem::path& folder);

// The `worktree_root` preference, trimmed, when it is an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> configured_worktree_root();

// The folders session worktrees live in: ~/.kelvane/worktrees, the data directory's "worktrees"
// and, when set, `configured_worktree_root`.
[[nodiscard]] std::vector<std::filesystem::path> worktree_roots();

// Where new worktrees go: `configured_worktree_root`, else `app_home::worktrees_root()`.
[[nodiscard]] std::filesystem::path worktree_root();

// The folder of `key`'s worktree of `project_dir` below `worktree_root()`.
[[nodiscard]] std::filesystem::path worktree_folder_for(const std::filesystem::path& project_dir,
                                                        std::string_view key);

struct CreatedWorktree {
  std::filesystem::path folder;
  std::string log;  // one line per step, each ending in a line break
};

// Makes the worktree of `key` for the canonical `project_dir`. With an environment id (the
// project folder its environment is stored under) whose setup script is not blank, the script
// runs in `project_dir` (`environments::run_script`, timed by `clock`) and its log, success or
// failure, ends the creation log; a failed script does not undo the worktree. Otherwise the log
// ends with `kNoLocalEnvironment`.
[[nodiscard]] vintrel::Result<CreatedWorktree, errors::AppError>
create_session_worktree(const std::filesystem::path& project_dir, std::string_view key,
                        std::optional<std::string_view> environment_id,
                        std::optional<std::string_view> start_point, const vintrel::Clock& clock);

// The current branch of the repository at `folder`, or its head commit when detached.
[[nodiscard]] std::optional<std::string> git_ref_of(const std::filesystem::path& folder);

// One worktree session as the worktree list shows it; written by the store's `to_json`.
using session_store::WorktreeItem;

// None for a row without `group_dir`.
[[nodiscard]] std::optional<WorktreeItem>
worktree_item_from_row(const session_store::SessionRow& row);

// The session cleanup whose worktree removal is `remove_git_worktree`; the code snapshots and the
// environment's cleanup script are left to `rest`, which must outlive it.
class GitWorktreeCleanup final : public CleanupLayer {
 public:
  explicit GitWorktreeCleanup(const SessionCleanup& rest) : CleanupLayer(rest) {}

  [[nodiscard]] vintrel::Result<void, errors::AppError>
  remove_worktree(std::string_view project_dir, std::string_view worktree_dir) const override;
};

}  // namespace kelvane::sessions
