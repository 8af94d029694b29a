// The code snapshot registry: for each (workspace, session) pair a private git store of workspace
// snapshots (the engine's `WorkspaceCheckpoint`) below rewind-store / workspace key / session id.
//
// The registry opens a session's store on first use and caches the handle; it refuses to open one
// for a workspace too large to capture (more than 20,000 files or 512 MiB outside dependency and
// build folders and ignored files), remembers for the life of the process why a session has no
// snapshots, marks a store abandoned after a capture took too long (and switches snapshots off
// for the whole workspace), and deletes a session's store. Its maintenance keeps a store to the
// ledger's tree points and prunes its loose objects once they reach 64 MiB.
//
// A session id becomes a path component only after `is_safe_path_id`, and a deletion proves that
// the folder it removes lies in a workspace folder directly below the store root, never through a
// link, so no id and no planted link makes it leave the root. Every git run has a time-out.
//
//   RewindStore& store = rewind_store();
//   auto checkpoint = store.get_or_init(working_dir, session_id);
//   if (!checkpoint) return log::line("kernel_host", checkpoint.error());  // conversation only
//   auto tree = (*checkpoint)->capture();
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/sessions/rewind_ledger.h"
#include "app/sessions/session_cleanup.h"
#include "app/sqlite/sqlite.h"
#include "engine/capabilities/session/workspace_checkpoint.h"
#include "engine/capabilities/world/process.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {

inline constexpr vintrel::i18n::UiText kCaptureBudgetExceeded{
    vintrel::i18n::TextKey::CaptureBudgetExceeded};
inline constexpr vintrel::i18n::UiText kSnapshotTimedOut{vintrel::i18n::TextKey::SnapshotTimedOut};
inline constexpr vintrel::i18n::UiText kInvalidWorkspacePath{
    vintrel::i18n::TextKey::InvalidWorkspacePath};
inline constexpr vintrel::i18n::UiText kCannotCreateStoreDir{
    vintrel::i18n::TextKey::CannotCreateStoreDir};
inline constexpr vintrel::i18n::UiText kCannotLocateStoreDir{
    vintrel::i18n::TextKey::CannotLocateStoreDir};
inline constexpr vintrel::i18n::UiText kDeleteStoreDirFailed{
    vintrel::i18n::TextKey::DeleteStoreDirFailed};
inline constexpr vintrel::i18n::UiText kReadTreePointsFailed{
    vintrel::i18n::TextKey::ReadTreePointsFailed};
inline constexpr vintrel::i18n::UiText kCannotRunGit{vintrel::i18n::TextKey::CannotRunGit};
inline constexpr vintrel::i18n::UiText kGitTimedOut{vintrel::i18n::TextKey::GitTimedOut};
inline constexpr vintrel::i18n::UiText kNotAGitWorkspace{vintrel::i18n::TextKey::NotAGitWorkspace};
inline constexpr vintrel::i18n::UiText kInsufficientDiskText{
    vintrel::i18n::TextKey::InsufficientDisk};

// The capture budget: a workspace with more files or bytes than these gets no store.
inline constexpr std::uint64_t kMaxCaptureFiles = 20'000;
inline constexpr std::uint64_t kMaxCaptureBytes = 536'870'912;
// Loose objects of a store are pruned at this size, in KiB as "git count-objects -v" reports it.
inline constexpr std::uint64_t kPruneLooseObjectsKib = 65'536;
// How long one maintenance run of git on a store may take before it is killed.
inline constexpr std::chrono::seconds kSnapshotGitTimeout = vintrel::session::kWorkspaceGitTimeout;

struct CaptureBudget {
  std::uint64_t max_files = kMaxCaptureFiles;
  std::uint64_t max_bytes = kMaxCaptureBytes;
};

// Walks the workspace as a capture would see it (hidden files in, .gitignore / .ignore / the
// repository's exclude file honoured, parents' and the global ignore files not read, links not
// followed, dependency and build folders skipped) and stops at the first regular file that puts
// it over the budget.
[[nodiscard]] bool workspace_exceeds_capture_budget(const std::filesystem::path& canonical_path,
                                                    const CaptureBudget& budget = {});

// The text users see for a checkpoint failure.
[[nodiscard]] std::string
checkpoint_error_to_chinese(const vintrel::session::WorkspaceCheckpointError& error);

using CheckpointHandle = std::shared_ptr<const vintrel::session::WorkspaceCheckpoint>;

// The state of a session's store in this process.
struct CheckpointState {
  struct Ready {
    CheckpointHandle handle;
  };
  struct Disabled {
    std::string reason;
  };
  std::variant<Ready, Disabled> state;
};

// What the registry knows of one key: nothing, a store, or why there is none.
using CheckpointLookup = std::optional<std::variant<CheckpointHandle, std::string>>;

// The registry's maps; reached only under the registry's mutex.
struct RewindStoreInner {
  using Key = std::pair<std::string, std::string>;  // canonical workspace path, session id
  std::map<Key, CheckpointState> session_states;
  std::map<std::string, std::string> disabled_workspaces;

  [[nodiscard]] CheckpointLookup lookup(const Key& key) const;
};

class RewindStore {
 public:
  struct Options {
    // The store root; absent means `rewind_store_root()` at each use.
    std::optional<std::filesystem::path> root{};
    CaptureBudget budget{};
    vintrel::session::CheckpointOptions checkpoint{};
  };

  RewindStore() = default;
  explicit RewindStore(Options options) : options_(std::move(options)) {}
  RewindStore(const RewindStore&) = delete;
  RewindStore& operator=(const RewindStore&) = delete;

  [[nodiscard]] std::filesystem::path root() const;

  // The session's store for the workspace, opened and registered on first use; or the reason it
  // has none (callers fall back to conversation-only rewind).
  [[nodiscard]] vintrel::Result<CheckpointHandle, std::string>
  get_or_init(const std::filesystem::path& workspace, std::string_view session_id);

  [[nodiscard]] CheckpointLookup lookup(const RewindStoreInner::Key& key) const;

  // Why code snapshots are off for the workspace (canonicalised) and session, if they are.
  [[nodiscard]] std::optional<std::string>
  code_snapshot_unavailable_reason(const std::filesystem::path& workspace,
                                   std::string_view session_id) const;

  // Switches the session (and later sessions of the workspace) to `reason` and marks its store
  // folder with `kAbandonedMarker` so that the next start-up sweep deletes it.
  void mark_snapshots_abandoned(const std::filesystem::path& workspace, std::string_view session_id,
                                std::string_view reason);

  // Deletes the session's store folder; the registry keeps its entry.
  [[nodiscard]] vintrel::Result<void, std::string>
  drop_code_snapshots(const std::filesystem::path& workspace, std::string_view session_id) const;

  // Forgets the session's entry and deletes its store folder. A workspace that no longer resolves
  // succeeds without doing anything.
  [[nodiscard]] vintrel::Result<void, std::string>
  delete_session_snapshots(const std::filesystem::path& workspace, std::string_view session_id);

  // Prunes the store's unreachable loose objects once they reach `kPruneLooseObjectsKib`; a
  // session without a store succeeds without running git.
  [[nodiscard]] vintrel::Result<void, std::string>
  prune_snapshot_objects(const std::filesystem::path& workspace, std::string_view session_id) const;

  // True when any key of the registry, in any workspace and state, carries the session id.
  [[nodiscard]] bool holds_session(std::string_view session_id) const;

  // `sweep_snapshot_dirs` of the root, keeping every session the registry holds.
  [[nodiscard]] SweepReport sweep(const std::set<std::string>& live_ids,
                                  std::uint64_t limit_bytes) const;

 private:
  // The session's store folder of the canonical workspace (its workspace folder created).
  [[nodiscard]] vintrel::Result<std::filesystem::path, std::string>
  store_folder(const std::filesystem::path& canonical, std::string_view session_id) const;

  Options options_;
  mutable std::mutex mutex_;
  RewindStoreInner inner_;
};

// The one registry of the process, created empty on first use.
[[nodiscard]] RewindStore& rewind_store();

// Keeps only the snapshots of the session's points that hold a tree.
[[nodiscard]] vintrel::Result<void, std::string>
retain_session_checkpoints(const vintrel::session::WorkspaceCheckpoint& store,
                           sqlite::Connection& db, std::string_view session_id);

// git --git-dir `folder` `a` `b`, with a clean environment and `kSnapshotGitTimeout`: the output,
// or "无法执行 git：{}", `kGitTimedOut`, or git's trimmed error output on a non-zero exit.
[[nodiscard]] vintrel::Result<vintrel::world::CommandOutput, std::string>
run_git_with_git_dir(const std::filesystem::path& folder, std::string_view a, std::string_view b);

// The value of the first line of "count-objects -v" output that begins with "size: " and reads as
// an unsigned decimal (a leading "+" accepted); 0 without one.
[[nodiscard]] std::uint64_t loose_objects_kib(std::string_view count_objects_output);

// The session cleanup whose snapshot removal is the registry's `delete_session_snapshots`; the
// environment script and the worktree are left to `rest`. Both must outlive it.
class RewindStoreCleanup final : public CleanupLayer {
 public:
  RewindStoreCleanup(RewindStore& store, const SessionCleanup& rest)
      : CleanupLayer(rest), store_(&store) {}

  [[nodiscard]] vintrel::Result<void, errors::AppError>
  delete_session_snapshots(std::string_view working_dir,
                           std::string_view session_id) const override;

 private:
  RewindStore* store_;
};

}  // namespace kelvane::sessions
