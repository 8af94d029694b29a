/*
 * Keeps one git-backed snapshot store for each pair of canonical workspace path and session id,
 * and remembers in maps behind one mutex either the open handle or the reason there is none.
 * `get_or_init` measures the workspace, makes the folder, opens the checkpoint and registers the
 * outcome; the other methods that take a workspace resolve it the same way, so they meet the same
 * key and folder. The budget walk, the maintenance runs of git and the removal of folders happen
 * outside the mutex. Session ids are checked before they become part of a path, and failures
 * travel as text ready to show.
 */
#include "app/sessions/rewind_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "app/sessions/rewind_listing.h"
#include "app/sessions/rewind_store_paths.h"
#include "app/sessions/worktrees.h"
#include "engine/capabilities/search/walker.h"
#include "engine/capabilities/session/git_command.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sessions {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::Result;
using vintrel::session::WorkspaceCheckpoint;
using vintrel::session::WorkspaceCheckpointError;

// Compared with the exact folder name: `build` is skipped, `build2` is walked. The dotted names
// have to be listed because the walk below includes hidden entries.
constexpr std::array<std::string_view, 8> kBudgetSkippedDirs = {
    "node_modules", "target", "dist", "build", ".git", ".next", "__pycache__", ".venv"};
// Looked for in the engine's message by `checkpoint_error_to_chinese`. If the engine words it
// differently, the general text for unsupported workspaces appears instead.
constexpr std::string_view kGitWorktreeMention = "Git worktree";

// Resolves links and relative parts, so that two spellings of one folder share a key and a store.
// The path must exist. The error is the bare system text; callers put their own prefix before it.
Result<stdfs::path, std::string> canonical_of(const stdfs::path& workspace) {
  std::error_code error;
  stdfs::path canonical = stdfs::canonical(workspace, error);
  if (error) return Err(error.message());
  return canonical;
}

// Joins paths for a message: `a.txt` and `b.txt` become "a.txt, b.txt". A path may hold bytes that
// are not UTF-8, hence the lossy decoding.
std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const std::string& path : paths) {
    if (!text.empty()) text += ", ";
    text += vintrel::utf8::decode_lossy(path);
  }
  return text;
}

// Removes the session's folder inside `workspace_dir`, which must be a real folder directly in
// `root`: a link planted in its place would carry the removal out of the store. The folder itself
// may be a link; `remove_all` then removes the link, not what it names.
Result<void, std::string> remove_session_folder(const stdfs::path& root,
                                                const stdfs::path& workspace_dir,
                                                std::string_view session_id) {
  std::error_code error;
  // The root itself may be reached through a link, so the last comparison below needs its resolved
  // form.
  const stdfs::path canonical_root = stdfs::canonical(root, error);
  if (error) return Err(std::string(kDeleteStoreDirFailed) + error.message());
  const stdfs::file_status status = stdfs::symlink_status(workspace_dir, error);
  if (error) return Err(std::string(kDeleteStoreDirFailed) + error.message());
  // The path is tested as it is written and again as it resolves. A failed resolution yields an
  // empty path, whose parent differs from the root, so that case is refused as well.
  if (stdfs::is_symlink(status) || !stdfs::is_directory(status) ||
      workspace_dir.parent_path() != root ||
      stdfs::canonical(workspace_dir, error).parent_path() != canonical_root || error) {
    return Err(std::string(kDeleteStoreDirFailed) + std::string(kStoreDirOutsideRoot));
  }
  // Callers must have passed `session_id` through `is_safe_path_id`: joining an absolute path with
  // `/` replaces the left side, and ".." would climb out of the workspace folder.
  stdfs::remove_all(workspace_dir / session_id, error);
  // A folder that is already missing is the wanted end state, so a repeated removal succeeds.
  if (error && error != std::errc::no_such_file_or_directory) {
    return Err(std::string(kDeleteStoreDirFailed) + error.message());
  }
  return {};
}

// An empty file that only its owner can read, never written through a link.
Result<void, std::string> write_marker(const stdfs::path& file) {
  // With O_NOFOLLOW the open fails when the last component is a link. A marker left by an earlier
  // call is simply emptied again, and O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  ::close(fd);
  return {};
}

// Turns a known registry answer into a result: a handle is the success, a stored reason the error.
// The caller has already ruled out the empty lookup.
Result<CheckpointHandle, std::string>
from_lookup(std::variant<CheckpointHandle, std::string> found) {
  if (auto* handle = std::get_if<CheckpointHandle>(&found)) return std::move(*handle);
  return Err(std::get<std::string>(std::move(found)));
}

}  // namespace

bool workspace_exceeds_capture_budget(const stdfs::path& canonical_path,
                                      const CaptureBudget& budget) {
  vintrel::search::walker::WalkOptions options;
  options.ignore.hidden = false;
  options.ignore.dot_ignore = true;
  options.ignore.git_ignore = true;
  options.ignore.git_exclude = true;
  // With the global and the parents' ignore files off, the verdict depends on the workspace alone,
  // not on the user's git settings or on where the folder lies.
  options.ignore.git_global = false;
  options.ignore.parents = false;
  options.skip_dir = [](std::string_view name) {
    for (std::string_view skipped : kBudgetSkippedDirs) {
      if (name == skipped) return true;
    }
    return false;
  };
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool exceeded = false;
  vintrel::search::walker::for_each_file(
      canonical_path, options, vintrel::CancellationToken::never(), [&](std::string&& path) {
        struct stat info {};
        // The walker counts a link to a file as a file; the budget counts what a capture copies.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return true;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        // The sum stops at the largest 64-bit value instead of wrapping round to a small one that
        // would pass the test below.
        const std::uint64_t total = size > std::numeric_limits<std::uint64_t>::max() - bytes
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : bytes + size;
        // Tested before the file is counted, so a workspace exactly at the limit still fits: with
        // `max_files` 20,000 the 20,000th file sees `files` at 19,999 and passes, the next one
        // sees 20,000 and exceeds. Bytes likewise may equal `max_bytes`.
        if (files >= budget.max_files || total > budget.max_bytes) {
          exceeded = true;
          // False ends the walk, so a huge workspace costs no more than the budget's worth of
          // files.
          return false;
        }
        ++files;
        bytes = total;
        return true;
      });
  return exceeded;
}

std::string checkpoint_error_to_chinese(const WorkspaceCheckpointError& error) {
  using E = WorkspaceCheckpointError;
  if (const auto* unsupported = error.get_if<E::Unsupported>()) {
    // One kind of unsupported workspace has a text of its own, and only the wording of the message
    // tells it apart.
    if (unsupported->message.find(kGitWorktreeMention) != std::string::npos) {
      return std::string(kNotAGitWorkspace);
    }
    return vintrel::i18n::t_format(vintrel::i18n::TextKey::RewindUnsupported,
                                   {unsupported->message});
  }
  if (error.get_if<E::InsufficientDisk>() != nullptr) return std::string(kInsufficientDiskText);
  if (const auto* io = error.get_if<E::Io>())
    return vintrel::i18n::t_format(vintrel::i18n::TextKey::RewindIoError,
                                   {vintrel::utf8::decode_lossy(io->path.native())});
  if (const auto* git = error.get_if<E::Git>()) {
    return vintrel::i18n::t_format(vintrel::i18n::TextKey::RewindGitFailed,
                                   {git->operation, vintrel::utf8::trim(git->detail)});
  }
  if (const auto* unsafe = error.get_if<E::UnsafePath>()) {
    return vintrel::i18n::t_format(vintrel::i18n::TextKey::RewindUnsafePath,
                                   {vintrel::utf8::decode_lossy(unsafe->text)});
  }
  if (const auto* changed = error.get_if<E::WorkspaceChanged>()) {
    return vintrel::i18n::t_format(vintrel::i18n::TextKey::RewindConflict,
                                   {joined(changed->paths)});
  }
  if (const auto* ledger = error.get_if<E::LedgerPersistence>()) {
    return vintrel::i18n::t_format(vintrel::i18n::TextKey::RewindLedgerFailed, {ledger->message});
  }
  // The last form is taken without a test. A form added to the error needs its own branch above,
  // otherwise `std::get` throws here.
  const auto& compensation = std::get<E::CompensationFailed>(error.form);
  return vintrel::i18n::t_format(vintrel::i18n::TextKey::RewindCompensationFailed,
                                 {compensation.restore_error});
}

// The caller holds the registry's mutex. The session's own entry wins over its workspace's: a
// session with an open store keeps it after another session had the workspace switched off, while
// a session without an entry gets the workspace's reason. An empty answer means that nothing was
// decided yet.
CheckpointLookup RewindStoreInner::lookup(const Key& key) const {
  if (const auto found = session_states.find(key); found != session_states.end()) {
    if (const auto* ready = std::get_if<CheckpointState::Ready>(&found->second.state)) {
      return std::variant<CheckpointHandle, std::string>(ready->handle);
    }
    return std::variant<CheckpointHandle, std::string>(
        std::get<CheckpointState::Disabled>(found->second.state).reason);
  }
  if (const auto disabled = disabled_workspaces.find(key.first);
      disabled != disabled_workspaces.end()) {
    return std::variant<CheckpointHandle, std::string>(disabled->second);
  }
  return std::nullopt;
}

stdfs::path RewindStore::root() const {
  return options_.root ? *options_.root : rewind_store_root();
}

// Only names the session's folder and does not create it; `get_or_init` does that. The id must
// have been checked by the caller.
Result<stdfs::path, std::string> RewindStore::store_folder(const stdfs::path& canonical,
                                                           std::string_view session_id) const {
  VINTREL_TRY(const stdfs::path workspace_dir, rewind_store_dir(root(), canonical));
  return workspace_dir / session_id;
}

Result<CheckpointHandle, std::string> RewindStore::get_or_init(const stdfs::path& workspace,
                                                               std::string_view session_id) {
  if (!is_safe_path_id(session_id)) return Err(std::string(kUnsafeWorktreeKey));
  auto canonical = canonical_of(workspace);
  if (!canonical) return Err(std::string(kInvalidWorkspacePath) + canonical.error());
  const RewindStoreInner::Key key{canonical->native(), std::string(session_id)};
  {
    const std::lock_guard lock(mutex_);
    // The usual case: a known session returns here, without a walk or any access to its store.
    if (CheckpointLookup found = inner_.lookup(key)) return from_lookup(std::move(*found));
  }
  // The walk may visit 20,000 files; other sessions must not wait for it.
  const bool exceeded = workspace_exceeds_capture_budget(*canonical, options_.budget);

  const std::lock_guard lock(mutex_);
  // Asked again because the mutex was free during the walk. Another thread may have opened this
  // store or switched it off meanwhile, and its entry must not be overwritten.
  if (CheckpointLookup found = inner_.lookup(key)) return from_lookup(std::move(*found));
  if (exceeded) {
    // The verdict is kept under this session only. Another session of the same workspace walks it
    // again, but this one stays without snapshots even if the workspace shrinks.
    inner_.session_states[key] = {CheckpointState::Disabled{std::string(kCaptureBudgetExceeded)}};
    return Err(std::string(kCaptureBudgetExceeded));
  }
  auto folder = store_folder(*canonical, session_id);
  if (folder) {
    if (auto made = make_private_dir(*folder); !made) folder = Err(std::move(made).error());
  }
  // A folder that cannot be made leaves no entry, so the next call tries again; a store that fails
  // to open, below, is registered as disabled and not retried.
  if (!folder) return Err(std::string(kCannotCreateStoreDir) + folder.error());
  // Runs under the mutex, so two threads cannot open the same folder at once.
  auto opened = WorkspaceCheckpoint::with_store(*canonical, *folder, options_.checkpoint);
  if (!opened) {
    std::string reason = checkpoint_error_to_chinese(opened.error());
    inner_.session_states[key] = {CheckpointState::Disabled{reason}};
    return Err(std::move(reason));
  }
  CheckpointHandle handle(std::move(opened).value());
  // The registry and the caller share one checkpoint. A caller's handle stays valid when the entry
  // is later replaced or erased.
  inner_.session_states[key] = {CheckpointState::Ready{handle}};
  return handle;
}

CheckpointLookup RewindStore::lookup(const RewindStoreInner::Key& key) const {
  const std::lock_guard lock(mutex_);
  return inner_.lookup(key);
}

// No reason comes back in three cases: the workspace does not resolve, the registry knows nothing
// of the pair, or the store is open. The id is only compared here and never becomes a path, so it
// goes unchecked.
std::optional<std::string>
RewindStore::code_snapshot_unavailable_reason(const stdfs::path& workspace,
                                              std::string_view session_id) const {
  auto canonical = canonical_of(workspace);
  if (!canonical) return std::nullopt;
  CheckpointLookup found = lookup({canonical->native(), std::string(session_id)});
  if (!found) return std::nullopt;
  if (auto* reason = std::get_if<std::string>(&*found)) return std::move(*reason);
  return std::nullopt;
}

void RewindStore::mark_snapshots_abandoned(const stdfs::path& workspace,
                                           std::string_view session_id, std::string_view reason) {
  if (!is_safe_path_id(session_id)) return;
  auto canonical = canonical_of(workspace);
  if (!canonical) return;
  {
    const std::lock_guard lock(mutex_);
    // The maps change before the disk is touched, so the switch-off holds even when no marker can
    // be written. Replacing a ready entry drops the registry's handle; handles already given out
    // live on.
    inner_.session_states[{canonical->native(), std::string(session_id)}] = {
        CheckpointState::Disabled{std::string(reason)}};
    inner_.disabled_workspaces[canonical->native()] = std::string(reason);
  }
  auto folder = store_folder(*canonical, session_id);
  if (!folder) return;
  std::error_code error;
  const stdfs::file_status status = stdfs::symlink_status(*folder, error);
  // Only a real folder gets the marker. A session that never had a store has nothing to mark, and
  // a link in its place is not followed.
  if (error || !stdfs::is_directory(status)) return;
  // A failed marker is only logged, since the caller has no result to read.
  if (auto written = write_marker(*folder / kAbandonedMarker); !written) {
    vintrel::log::line("rewind", "写入快照废弃标记失败 " +
                                     vintrel::utf8::decode_lossy(folder->native()) + "：" +
                                     written.error());
  }
}

Result<void, std::string> RewindStore::drop_code_snapshots(const stdfs::path& workspace,
                                                           std::string_view session_id) const {
  if (!is_safe_path_id(session_id)) {
    return Err(std::string(kDeleteStoreDirFailed) + std::string(kUnsafeWorktreeKey));
  }
  auto canonical = canonical_of(workspace);
  if (!canonical) return Err(std::string(kInvalidWorkspacePath) + canonical.error());
  auto workspace_dir = rewind_store_dir(root(), *canonical);
  if (!workspace_dir) return Err(std::string(kCannotLocateStoreDir) + workspace_dir.error());
  return remove_session_folder(root(), *workspace_dir, session_id);
}

Result<void, std::string> RewindStore::delete_session_snapshots(const stdfs::path& workspace,
                                                                std::string_view session_id) {
  if (!is_safe_path_id(session_id)) {
    return Err(std::string(kDeleteStoreDirFailed) + std::string(kUnsafeWorktreeKey));
  }
  auto canonical = canonical_of(workspace);
  if (!canonical) return {};
  {
    const std::lock_guard lock(mutex_);
    // Erased before the removal, so the entry is gone even if the folder cannot be deleted. The
    // workspace's entry in `disabled_workspaces` stays, and a later lookup of this session still
    // finds that reason.
    inner_.session_states.erase({canonical->native(), std::string(session_id)});
  }
  auto workspace_dir = rewind_store_dir(root(), *canonical);
  if (!workspace_dir) return Err(std::string(kCannotLocateStoreDir) + workspace_dir.error());
  return remove_session_folder(root(), *workspace_dir, session_id);
}

Result<void, std::string> RewindStore::prune_snapshot_objects(const stdfs::path& workspace,
                                                              std::string_view session_id) const {
  if (!is_safe_path_id(session_id)) return Err(std::string(kUnsafeWorktreeKey));
  auto canonical = canonical_of(workspace);
  if (!canonical) return Err(std::string(kInvalidWorkspacePath) + canonical.error());
  auto folder = store_folder(*canonical, session_id);
  if (!folder) return Err(std::string(kCannotLocateStoreDir) + folder.error());
  std::error_code error;
  // HEAD shows that the folder holds a git store; without it git would fail on the folder. A
  // folder that cannot be examined also counts as having no store.
  if (!stdfs::exists(*folder / "HEAD", error)) return {};
  VINTREL_TRY(const vintrel::world::CommandOutput counted,
              run_git_with_git_dir(*folder, "count-objects", "-v"));
  // Counting is cheap and pruning is not: at 65,535 KiB nothing happens, at 65,536 the prune runs.
  if (loose_objects_kib(counted.stdout) < kPruneLooseObjectsKib) return {};
  // "now" sets no minimum age, so objects that retention has just released go in this same run.
  VINTREL_TRY_VOID(run_git_with_git_dir(*folder, "prune", "--expire=now"));
  return {};
}

// The keys are sorted by workspace first, so finding a session id in any workspace takes a pass
// over the whole map.
bool RewindStore::holds_session(std::string_view session_id) const {
  const std::lock_guard lock(mutex_);
  for (const auto& [key, state] : inner_.session_states) {
    if (key.second == session_id) return true;
  }
  return false;
}

SweepReport RewindStore::sweep(const std::set<std::string>& live_ids,
                               std::uint64_t limit_bytes) const {
  // The callback takes the mutex anew for each id it is asked about. Holding the mutex around this
  // call would deadlock, as it is not recursive.
  return sweep_snapshot_dirs(root(), live_ids, limit_bytes,
                             [this](std::string_view id) { return holds_session(id); });
}

RewindStore& rewind_store() {
  // The language makes this first construction happen once even when several threads arrive
  // together.
  static RewindStore store;
  return store;
}

Result<void, std::string> retain_session_checkpoints(const WorkspaceCheckpoint& store,
                                                     sqlite::Connection& db,
                                                     std::string_view session_id) {
  auto points = load_tree_points_for_retain(db, session_id);
  // A failed read returns before `retain_points`, so the store is never told to keep less than the
  // ledger holds.
  if (!points) return Err(std::string(kReadTreePointsFailed) + points.error().message);
  if (auto retained = store.retain_points(*points); !retained) {
    return Err(checkpoint_error_to_chinese(retained.error()));
  }
  return {};
}

Result<vintrel::world::CommandOutput, std::string>
run_git_with_git_dir(const stdfs::path& folder, std::string_view a, std::string_view b) {
  vintrel::world::Command git = vintrel::session::git_command();
  git.arg("--git-dir").arg(folder.native()).arg(a).arg(b);
  vintrel::world::RunOptions options;
  options.deadline = vintrel::Deadline::after(vintrel::Clock::real(), kSnapshotGitTimeout);
  auto output = vintrel::session::run_git_child(git, options);
  if (!output) {
    if (output.error().kind == vintrel::world::ProcessError::Kind::TimedOut) {
      return Err(std::string(kGitTimedOut));
    }
    return Err(std::string(kCannotRunGit) + output.error().message);
  }
  // A git ended by a signal did not exit and is a failure too, whatever its code says; its error
  // text may then be empty.
  if (!output->status.exited || output->status.code != 0) {
    return Err(std::string(vintrel::utf8::trim(vintrel::utf8::decode_lossy(output->stderr))));
  }
  return std::move(output).value();
}

// For "count: 3", "size: 12", "size-pack: 40" on separate lines the result is 12: "size-pack: "
// does not begin with "size: ".
std::uint64_t loose_objects_kib(std::string_view output) {
  constexpr std::string_view kSizePrefix = "size: ";
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    // Set before the tests so that each `continue` moves on. After a last line without a newline
    // it lies one past the end, which stops the loop.
    start = end + 1;
    if (!line.starts_with(kSizePrefix)) continue;
    std::string_view value = vintrel::utf8::trim(line.substr(kSizePrefix.size()));
    // `std::from_chars` accepts no plus sign, so "+12" is cut to "12" first.
    if (value.starts_with('+')) value.remove_prefix(1);
    std::uint64_t parsed = 0;
    const auto [rest, failure] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // The whole value must be a number that fits: "12k" leaves a rest and an overflowing one
    // reports an error. Either way the search goes on, and if no line reads, the 0 below means no
    // prune.
    if (!value.empty() && failure == std::errc() && rest == value.data() + value.size()) {
      return parsed;
    }
  }
  return 0;
}

vintrel::Result<void, errors::AppError>
RewindStoreCleanup::delete_session_snapshots(std::string_view working_dir,
                                             std::string_view session_id) const {
  // `store_` points to a non-const registry, which lets this const override change its maps.
  if (auto deleted = store_->delete_session_snapshots(stdfs::path(working_dir), session_id);
      !deleted) {
    return Err(errors::AppError::msg(deleted.error()));
  }
  return {};
}

}  // namespace kelvane::sessions
