// WorkspaceCheckpoint: the handle on one rewind store, the private bare git
// repository in which code rewind keeps the states of a project directory (the workspace).
//
// A capture stages the workspace's files in the store's own index and writes them as a git tree;
// later operations compare such trees and write files back from them. The user's repository is
// never written: the store borrows its objects through an alternates file, may seed its index from
// a copy of the project's index, and runs only read-only queries there.
//
// Every operation blocks on git children and file locks, so callers run them on a blocking pool.
// Two locks serialise the store, always in this order: the handle's in-process mutex (threads
// sharing one handle) and an exclusive flock on "operation.lock" (other handles in this process
// and other processes: flock locks belong to the open file, fcntl locks to the whole process,
// which would let two handles of one process in together).
//
// The store's git never runs the user's hooks, clean or smudge filters or fsmonitor: it is created
// from an empty template, every run passes "core.hooksPath=/dev/null" and "core.fsmonitor=false",
// and the store's "info/attributes" switches off text conversion, filters, ident expansion and
// working-tree encodings for every path. Queries in the user's repository pass
// "core.fsmonitor=false" and "--no-pager", take no optional locks and have a time-out.
//
//   auto store = WorkspaceCheckpoint::with_store(project_dir, app_data / "rewind" / session_id);
//   if (!store) return log(store.error().display());
//   auto tree = (*store)->capture();  // an id, or nothing when the capture was skipped
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/session/checkpoint_error.h"
#include "engine/capabilities/session/checkpoint_paths.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::session {

// The store's size budget, compared with the total size of the store directory.
inline constexpr std::uint64_t STORE_BUDGET_BYTES = 524'288'000;
// The store's file system must have more than this many bytes available (at least 2 GiB).
inline constexpr std::uint64_t DISK_FLOOR_BYTES = 2'147'483'647;
// How long one query of the user's repository may run before it is killed.
inline constexpr std::chrono::seconds kWorkspaceGitTimeout{120};
// The most of one git stream the store reads; a listing beyond it fails instead of being cut.
inline constexpr std::size_t kMaxGitOutputBytes = std::size_t{1} << 30;

// Entries of the store directory.
inline constexpr std::string_view kLockFileName = "operation.lock";
inline constexpr std::string_view kVersionFileName = "vintrel-rewind-version";
inline constexpr std::string_view kVersionMarker = "vintrel-rewind-v1";
inline constexpr std::string_view kIndexFileName = "index";
inline constexpr std::string_view kIndexLockFileName = "index.lock";
inline constexpr std::string_view kIndexSeedFileName = "index.seed";
inline constexpr std::string_view kListIndexFileName = "vintrel-list-index";
// An index that never exists, which git reads as empty: the runs that need only the store's
// objects name it, since git reads the index for some of them (diff-tree) and the store's own
// may be rewritten meanwhile by a capture beside them, its old shared part deleted.
inline constexpr std::string_view kNoIndexFileName = "vintrel-no-index";
// The index a restore's checkout writes from (see `write_paths`).
inline constexpr std::string_view kRestoreIndexFileName = "vintrel-restore-index";
inline constexpr std::string_view kRestoreIndexLockFileName = "vintrel-restore-index.lock";
inline constexpr std::string_view kSizeCacheFileName = "vintrel-size-cache";
// The tree the last capture wrote, with the identity of the index it wrote it from.
inline constexpr std::string_view kLastTreeFileName = "vintrel-last-tree";
// The paths of the store's index as "ls-files --cached -z" lists them, after the identity of
// the index they were listed from.
inline constexpr std::string_view kIndexPathsFileName = "vintrel-index-paths";
inline constexpr std::string_view kHintTempSuffix = ".tmp";
// Applies to every path the store's git reads from the workspace, before any attribute file of the
// workspace: the bytes are stored as they are on disk and no program of the project runs.
inline constexpr std::string_view kStoreAttributes =
    "* -text -filter -ident -working-tree-encoding\n";

// ---------------------------------------------------------------------------------------------
// Diagnostic events: "[workspace_checkpoint] LEVEL message name=value ..." lines on the engine's
// log. Debug events are dropped unless the level is lowered.

inline constexpr std::string_view kCheckpointLogComponent = "workspace_checkpoint";

enum class CheckpointLogLevel { Debug, Info, Warn };

struct CheckpointLogField {
  std::string_view name;
  std::string value;
};

void log_checkpoint_event(CheckpointLogLevel level, std::string_view message,
                          std::initializer_list<CheckpointLogField> fields = {});
// The lowest level written (Info at start).
void set_checkpoint_log_level(CheckpointLogLevel level);

// ---------------------------------------------------------------------------------------------

// Bytes available to unprivileged users on the file system holding `path`, or nothing when it
// cannot be queried.
[[nodiscard]] std::optional<std::uint64_t> available_space(const std::filesystem::path& path);

// The total size of everything below `path` that is not a directory (links count with their own
// size), walked without following links; unreadable entries count nothing and the sum saturates.
[[nodiscard]] std::uint64_t store_size(const std::filesystem::path& path);

// `store_size` of a store, kept between calls in the store's "vintrel-size-cache" file: the sum
// of each directory's files is read again only when the directory's modification time moved (an
// entry created, removed or renamed in it) or the last reading came too close to that time to
// have seen all of it. git replaces every file of a store by a rename or writes it anew, so a
// directory that kept its time kept its sizes. The file itself counts with the size it is
// written with. Callers hold the store's process lock.
[[nodiscard]] std::uint64_t cached_store_size(const std::filesystem::path& store);

// Replaces `target` by renaming "<target>.tmp", holding `bytes`, over it, without flushing
// either: for the store's hint files, which a crash may lose or tear at no cost but a slower next
// operation. False when the file could not be replaced.
[[nodiscard]] bool replace_hint_file(const std::filesystem::path& target, std::string_view bytes);

// Succeeds when `workspace` lies inside a git work tree; `Unsupported` "code rewind requires a Git
// worktree" otherwise, `Io` with the workspace path when git cannot be started.
[[nodiscard]] Result<void, WorkspaceCheckpointError>
ensure_git_worktree(const std::filesystem::path& workspace, const Clock& clock);

// The output of a finished git run, or `Git` with `label` and its trimmed standard error when it
// did not exit with status 0.
[[nodiscard]] Result<world::CommandOutput, WorkspaceCheckpointError>
check_git_output(world::CommandOutput output, std::string_view label);

struct CheckpointOptions {
  // The clock of the time-outs and phase durations; null means the real clock.
  const Clock* clock = nullptr;
  // Replaces `available_space` (for machines whose free space a test cannot choose).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> available_space{};
  std::uint64_t store_budget_bytes = STORE_BUDGET_BYTES;
};

// Refs of the store. Turn refs keep the trees of the rewind points the caller holds. A pin keeps a
// freshly captured tree from collection while no point holds it yet: a turn's before tree while
// the turn runs, or a capture of another user of the store. A retention that does not keep the
// tree holds its pin over (a held pin); the retention after that drops it. A lost-tree marker
// names a tree of a point that the project's repository pruned, so that later retentions know the
// store once had it; it points at the empty tree.
inline constexpr std::string_view kTurnRefPrefix = "refs/vintrel/turn-";
inline constexpr std::string_view kRecoveryRefPrefix = "refs/vintrel/recovery/";
inline constexpr std::string_view kPinRefPrefix = "refs/vintrel/pending/";
inline constexpr std::string_view kHeldPinRefPrefix = "refs/vintrel/pending-held/";
inline constexpr std::string_view kLostRefPrefix = "refs/vintrel/lost/";

// One changed file between two trees.
struct FileChangeSummary {
  // As text: bytes of the name that are not UTF-8 are replaced.
  std::string path;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  // git reported no line counts; both counts are 0 then.
  bool binary = false;
  friend bool operator==(const FileChangeSummary&, const FileChangeSummary&) = default;
};

// What a restore did; handed back to `compensate`, it undoes the restore.
struct WorkspaceRestoreReceipt {
  // The workspace as captured just before the restore wrote anything.
  std::string pre_restore_tree;
  // The paths written or deleted, in git's order, with the bytes of their names.
  std::vector<std::string> paths;
};

// A rewind point as the caller keeps it; retention reads only the turn id and the two trees.
struct RewindPoint {
  std::uint64_t turn_id = 0;
  std::uint64_t prompt_number = 0;
  std::string prompt_preview;
  std::optional<std::string> before_tree;
  std::optional<std::string> after_tree;
  std::vector<FileChangeSummary> files;
};

class WorkspaceCheckpoint {
 public:
  using Error = WorkspaceCheckpointError;

  // Opens the store at `store` for the project directory `workspace`, creating and initialising
  // it when needed. Refuses a store inside the workspace.
  [[nodiscard]] static Result<std::unique_ptr<WorkspaceCheckpoint>, Error>
  with_store(const std::filesystem::path& workspace, const std::filesystem::path& store,
             CheckpointOptions options = {});

  WorkspaceCheckpoint(const WorkspaceCheckpoint&) = delete;
  WorkspaceCheckpoint& operator=(const WorkspaceCheckpoint&) = delete;
  ~WorkspaceCheckpoint();

  // The canonical project directory.
  const std::filesystem::path& workspace() const { return workspace_; }
  // The store directory as the caller gave it.
  const std::filesystem::path& git_dir() const { return git_dir_; }
  // True when the workspace was inside a git work tree when the handle was opened.
  bool git_worktree() const { return git_worktree_; }

  // Writes the workspace's selected files into the store and returns the id of their tree, or
  // nothing when the capture was skipped (too little free disk, store over budget after a
  // collection). Safe from several threads on one handle and from several processes on one store.
  [[nodiscard]] Result<std::optional<std::string>, Error> capture() const;

  // The files that differ between two trees, with their line counts, in git's order.
  [[nodiscard]] Result<std::vector<FileChangeSummary>, Error> diff(std::string_view from,
                                                                   std::string_view to) const;

  // Takes the paths that differ between `target` and `expected` (the tree the workspace should
  // match now) back to `target`. Refuses with `WorkspaceChanged` when any of them changed since
  // `expected` was captured, or holds a file no capture keeps; undoes its own writes when writing
  // fails. Needs the free-space floor.
  [[nodiscard]] Result<WorkspaceRestoreReceipt, Error> restore(std::string_view target,
                                                               std::string_view expected) const;

  // Writes each of `paths` from `tree` (deleting those the tree lacks) without a conflict check:
  // undoes a restore with its receipt, restores chosen files, or forces a confirmed restore.
  [[nodiscard]] Result<void, Error> compensate(std::string_view tree,
                                               const std::vector<std::string>& paths) const;

  // Makes the store's turn refs match `points` (those with both trees), drops every other ref but
  // the recovery refs and the pins that are still pending, and collects what nothing reaches any
  // more. A pin is pending until a point keeps its tree or a second retention passes without one.
  // A tree of `points` the store once had but can no longer read to its last blob (the project's
  // repository pruned what it borrowed) keeps no ref and is returned; a tree the store never had
  // fails the whole retention, which then changes nothing.
  [[nodiscard]] Result<std::vector<std::string>, Error>
  retain_points(const std::vector<RewindPoint>& points) const;

  // Runs git on the store with the workspace as work tree; a non-zero exit becomes a `Git` error
  // with `label` and git's trimmed error text. Callers hold both locks.
  [[nodiscard]] Result<world::CommandOutput, Error>
  run_git(const std::vector<std::string>& args, std::string_view label = kGitOpCommand) const;
  // The same with `payload` written to git's standard input.
  [[nodiscard]] Result<world::CommandOutput, Error>
  run_git_with_input(const std::vector<std::string>& args, std::string payload,
                     std::string_view label = kGitOpCommand) const;
  // Runs git in the workspace's own repository; the output only when git started and exited 0.
  [[nodiscard]] std::optional<world::CommandOutput>
  git_in_workspace(const std::vector<std::string>& args) const;

 private:
  // One run of git on the store.
  struct StoreStep {
    std::vector<std::string> args;
    std::string_view label = kGitOpCommand;
    std::optional<std::string> input{};
    // Sets GIT_INDEX_FILE for this run.
    std::optional<std::filesystem::path> index_file{};
    bool in_workspace_dir = true;
    // Writes `index_file` split like the store's index. A run on an index of its own turns this
    // off: writing a split index deletes every shared part but its own, the store index's too.
    bool split_index = true;
  };

  WorkspaceCheckpoint(std::filesystem::path workspace, std::filesystem::path git_dir,
                      std::filesystem::path store, world::UniqueFd lock_file, bool git_worktree,
                      CheckpointOptions options);

  const Clock& clock() const { return options_.clock ? *options_.clock : Clock::real(); }
  // The space available on the store's file system, as the options say to measure it.
  std::optional<std::uint64_t> store_space() const {
    return options_.available_space ? options_.available_space(store_) : available_space(store_);
  }
  std::filesystem::path store_file(std::string_view name) const { return store_ / name; }

  // Runs `operation` with the process lock held; see `lock_process`.
  template <class F>
  auto with_process_lock(F&& operation) const -> decltype(operation()) {
    if (auto locked = lock_process(); !locked) return Err(std::move(locked).error());
    auto result = operation();
    auto unlocked = unlock_process();
    if (!result) return result;
    if (!unlocked) return Err(std::move(unlocked).error());
    return result;
  }
  [[nodiscard]] Result<void, Error> lock_process() const;
  [[nodiscard]] Result<void, Error> unlock_process() const;

  [[nodiscard]] Result<void, Error> initialize() const;
  [[nodiscard]] Result<world::CommandOutput, Error> run_store_step(const StoreStep& step) const;
  [[nodiscard]] Result<world::CommandOutput, world::ProcessError>
  run_in_workspace(const std::vector<std::string>& args, std::string input = {}) const;
  void log_phase(std::string_view phase, TimePoint started) const {
    log_phase(phase, started, clock().now());
  }
  void log_phase(std::string_view phase, TimePoint started, TimePoint finished) const;
  void gc_store() const;

  // Capture steps (checkpoint_capture.cpp).
  [[nodiscard]] Result<std::optional<std::string>, Error>
  capture_bounded(TimePoint lock_requested) const;
  [[nodiscard]] Result<std::string, Error> capture_locked() const;
  void seed_index() const;
  // The project index's "ls-files -v -z" records when it may seed the store's index.
  [[nodiscard]] std::optional<std::string> seed_entries() const;
  // The tracked paths of `entries` that git converts when it stores them; nothing when the
  // project's attributes cannot be read.
  [[nodiscard]] std::optional<std::vector<std::string>>
  converted_entries(std::string_view entries) const;
  // Takes the converted paths out of the seed index; false when that fails.
  [[nodiscard]] bool drop_converted_entries(std::string_view entries,
                                            const std::filesystem::path& seed) const;
  // The workspace's tracked and untracked files, as `parse_workspace_listing` reads them.
  [[nodiscard]] Result<std::string, Error> list_workspace() const;
  // `list_workspace` by a walk of the work tree beside git's listing of the index; nothing where
  // git must list the files itself.
  [[nodiscard]] std::optional<std::string> list_workspace_by_walk() const;
  // True when the walk's ignore rules are the ones git applies in the workspace: the repository
  // does not ignore case, and git's excludes file is the one the walk reads.
  [[nodiscard]] bool walk_has_gits_rules() const;
  // The selected paths of `listing`, sorted.
  [[nodiscard]] Result<std::vector<std::string_view>, Error>
  select_paths(const WorkspaceListing& listing) const;
  // The store index's device, inode, modification time and size as one line; empty without an
  // index.
  [[nodiscard]] std::string index_identity_text() const;
  // Whether the pin of `tree` (a valid tree id) is in place in the store.
  [[nodiscard]] bool pinned(std::string_view tree) const;
  // The bytes of a small file of the store; empty when it cannot be read.
  [[nodiscard]] std::string read_store_file(std::string_view name) const;

  // Restore steps (checkpoint_restore.cpp).
  [[nodiscard]] Result<void, Error> ensure_disk_floor() const;
  [[nodiscard]] Result<WorkspaceRestoreReceipt, Error>
  restore_locked(std::string_view target, std::string_view expected) const;
  // What a tree has at or below a set of paths: the paths it has, as a file or as a folder, and
  // the object id and path of every blob there.
  struct TreeLookup {
    std::set<std::string> present;
    std::vector<std::pair<std::string, std::string>> blobs;
    // The tree's entries at those paths (files, links and nested repositories), as git's index
    // takes them ("<mode> <id>\t<path>" records, each ended by a NUL), and their paths, each
    // ended by a NUL: what the checkout writes.
    std::string entries;
    std::string entry_paths;
    // Whether the workspace may already hold what the tree has at some of the paths; the
    // checkout then leaves those files as they are.
    bool may_match = false;

    // Adds the tree's entry "<mode> <id>" at `path`.
    void add_entry(std::string_view mode_and_id, std::string_view path);
  };
  // `expected_files`: the touched paths that the expected tree holds as a file.
  [[nodiscard]] Result<void, Error>
  conflicts_locked(std::string_view expected, std::string_view pre_restore,
                   const std::vector<std::string>& paths,
                   const std::set<std::string>& expected_files) const;
  [[nodiscard]] Result<void, Error> restore_paths(std::string_view tree,
                                                  const std::vector<std::string>& paths) const;
  // Fails with a `Git` error naming the paths when the store cannot read a blob of `lookup`;
  // run before `write_paths`, so that an unreadable tree stops a restore before any write.
  [[nodiscard]] Result<void, Error> check_contents(std::string_view tree,
                                                   const TreeLookup& lookup) const;
  // Writes `paths` (checked and normalized) as the tree that `lookup` describes has them: deletes
  // what the tree lacks, then checks the rest out.
  [[nodiscard]] Result<void, Error> write_paths(const std::vector<std::string>& paths,
                                                const TreeLookup& lookup) const;
  [[nodiscard]] Result<std::vector<std::string>, Error>
  retain_locked(const std::vector<RewindPoint>& points) const;

  std::filesystem::path workspace_;
  std::filesystem::path git_dir_;
  // `git_dir_` made absolute: the store's git runs in the workspace, where a relative store path
  // would name another directory.
  std::filesystem::path store_;
  mutable std::mutex thread_lock_;
  world::UniqueFd lock_file_;
  bool git_worktree_ = false;
  CheckpointOptions options_;
};

}  // namespace vintrel::session
