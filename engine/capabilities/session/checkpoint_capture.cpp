// Capture: the workspace's selected files staged in the store's own index and written as a tree.
//
// The index survives between captures, so each capture hashes only what git reports as new or
// changed. The first capture of a store may start from a copy of the project's own index (the
// seed): with the alternates file the store then already has every object and stat entry of the
// project, and hashes only the files that differ from it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/capabilities/search/dir_ignore.h"
#include "engine/capabilities/session/checkpoint_paths.h"
#include "engine/capabilities/session/workspace_checkpoint.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"
#include "engine/toolkit/write_all.h"

namespace vintrel::session {
namespace {

namespace stdfs = std::filesystem;
using Error = WorkspaceCheckpointError;

// A capture that restages more than one entry in this many starts a new shared index.
constexpr std::size_t kResplitFraction = 5;

std::string pid_text() {
  return std::to_string(::getpid());
}

std::string ms_since(const Clock& clock, TimePoint started) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count());
}

bool is_regular_file_no_follow(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory_no_follow(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool path_present(const stdfs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Copies `source` to `destination`, which must not exist yet, and gives the copy the source's
// access and modification times: git trusts an index entry's stat data only relative to the
// index file's own time, so the copy must look as old as the original. The error is an errno.
Result<void, int> copy_preserving_mtime(const stdfs::path& source, const stdfs::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err(errno);
  struct stat info {};
  if (::fstat(in, &info) != 0) {
    const int error = errno;
    ::close(in);
    return Err(error);
  }
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return Err(error);
  }
  int error = 0;
  char buffer[1 << 16];
  while (error == 0) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno != EINTR) error = errno;
      continue;
    }
    if (auto written = write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)));
        !written) {
      error = written.error();
    }
  }
  const timespec times[2] = {info.st_atim, info.st_mtim};
  if (error == 0 && ::futimens(out, times) != 0) error = errno;
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error != 0) return Err(error);
  return {};
}

// The attributes under which git stores a file's contents other than as they are on disk.
// "crlf" is the old name of "text", which git still honours.
constexpr std::array<std::string_view, 6> kConvertingAttributes = {
    "filter", "text", "crlf", "eol", "ident", "working-tree-encoding"};

// True for a configuration value git reads as false (an empty value included).
bool is_false_setting(std::string_view output) {
  const std::string value = text::ascii_lower(utf8::trim(output));
  return value.empty() || value == "false" || value == "no" || value == "off" || value == "0";
}

// Every NUL-terminated field of `output`, empty ones included.
std::vector<std::string> split_nul_fields(std::string_view output) {
  std::vector<std::string> fields;
  while (!output.empty()) {
    const std::size_t end = output.find('\0');
    fields.emplace_back(output.substr(0, end));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return fields;
}

// A workspace listing run's outcome as the capture reports it.
Result<world::CommandOutput, Error>
checked_listing(Result<world::CommandOutput, world::ProcessError> ran,
                const stdfs::path& workspace) {
  if (!ran) {
    if (ran.error().kind == world::ProcessError::Kind::Failed) {
      return Err(Error::Io{workspace, ran.error().message});
    }
    return Err(Error::Git{std::string(kGitOpListFiles), "git " + ran.error().message});
  }
  if (ran->stdout_truncated) {
    return Err(Error::Git{std::string(kGitOpListFiles),
                          "git output exceeded " + std::to_string(kMaxGitOutputBytes) + " bytes"});
  }
  return check_git_output(std::move(*ran), kGitOpListFiles);
}

}  // namespace

Result<std::optional<std::string>, Error> WorkspaceCheckpoint::capture() const {
  TimePoint started = clock().now();
  const std::optional<std::uint64_t> space = store_space();
  log_phase("disk_floor", started);
  if (!space || *space <= DISK_FLOOR_BYTES) return std::optional<std::string>();

  started = clock().now();
  const std::lock_guard guard(thread_lock_);
  log_phase("thread_lock", started);

  const TimePoint lock_requested = clock().now();
  return with_process_lock([&] { return capture_bounded(lock_requested); });
}

Result<std::optional<std::string>, Error>
WorkspaceCheckpoint::capture_bounded(TimePoint lock_requested) const {
  const auto waited = clock().now() - lock_requested;
  if (waited >= std::chrono::seconds(1)) {
    log_checkpoint_event(CheckpointLogLevel::Info, "workspace checkpoint phase finished",
                         {{"phase", "process_lock"},
                          {"elapsed_ms", ms_since(clock(), lock_requested)},
                          {"process_id", pid_text()}});
  }

  TimePoint started = clock().now();
  std::uint64_t size = cached_store_size(store_);
  log_phase("store_size", started);
  if (size > options_.store_budget_bytes) {
    started = clock().now();
    gc_store();
    log_phase("gc", started);
    started = clock().now();
    size = cached_store_size(store_);
    log_phase("store_size_after_gc", started);
    if (size > options_.store_budget_bytes) {
      log_checkpoint_event(CheckpointLogLevel::Warn,
                           "code rewind capture skipped: store still over budget after gc",
                           {{"git_dir", utf8::decode_lossy(git_dir_.native())}});
      return std::optional<std::string>();
    }
  }

  auto tree = capture_locked();
  if (!tree) return Err(std::move(tree).error());
  return std::optional<std::string>(std::move(*tree));
}

Result<std::string, Error> WorkspaceCheckpoint::capture_locked() const {
  // Only a git of ours that died can have left it: both locks are held.
  if (auto removed = remove_file_if_present(store_file(kIndexLockFileName)); !removed) {
    return Err(std::move(removed).error());
  }

  struct stat index_info {};
  if (::stat(store_file(kIndexFileName).c_str(), &index_info) != 0) {
    // A new index may reuse the inode of a lost one, and a seed has the project index's time.
    (void)remove_file_if_present(store_file(kLastTreeFileName));
    (void)remove_file_if_present(store_file(kIndexPathsFileName));
    const TimePoint started = clock().now();
    seed_index();
    log_phase("seed_index", started);
  }

  // One run lists the workspace's files, one the store's index and one what changed against it.
  // The workspace's listing, the longest by far, reads only the project (or an index that does
  // not exist) and the others only the store, so it runs beside them; their results are taken
  // in the order the steps are named above, so the first error is the same as one after another.
  Result<std::string, Error> listed = Err(Error::Io{workspace_, "workspace listing did not run"});
  TimePoint listing_started{};
  TimePoint listing_finished{};
  Task listing = Task::spawn("checkpoint-list", [&](const CancellationToken&) {
    listing_started = clock().now();
    listed = list_workspace();
    listing_finished = clock().now();
  });

  // The index's paths change only when its file is replaced, so the listing of an index the
  // last capture left as it found it is kept beside it. Otherwise git lists them beside the run
  // that finds what changed: both only read the index. Either way they are split into paths
  // there, while git looks for what changed.
  TimePoint started = clock().now();
  TimePoint indexed_finished{};
  const std::string identity_before = index_identity_text();
  std::string indexed_paths = read_store_file(kIndexPathsFileName);
  const bool indexed_kept = !identity_before.empty() && indexed_paths.starts_with(identity_before);
  if (indexed_kept) indexed_paths.erase(0, identity_before.size());
  std::optional<Error> indexed_error;
  Result<std::vector<std::string_view>, Error> indexed = Err(Error::Io{workspace_, ""});
  Task indexed_listing = Task::spawn("checkpoint-index", [&](const CancellationToken&) {
    if (!indexed_kept) {
      if (auto indexed_output = run_git({"ls-files", "--cached", "-z"}); indexed_output) {
        indexed_paths = std::move(indexed_output->stdout);
      } else {
        indexed_error = std::move(indexed_output).error();
      }
    }
    indexed_finished = clock().now();
    if (!indexed_error) indexed = nul_path_views(indexed_paths);
  });

  // "diff-files" spreads its stat calls over threads; "ls-files --modified" would make them on
  // one, which on a large tree costs more than the second run.
  const TimePoint changed_started = clock().now();
  auto changed_output = run_git({"diff-files", "--no-ext-diff", "--name-only", "-z"});
  log_phase("list_changed", changed_started);
  indexed_listing.join();
  log_phase("list_indexed", started, indexed_finished);
  listing.join();

  if (git_worktree_) {
    // The run lists both kinds of file, so both phases end with it.
    log_phase("list_tracked", listing_started, listing_finished);
    log_phase("list_untracked", listing_started, listing_finished);
  }
  if (!listed) return Err(std::move(listed).error());
  const std::optional<WorkspaceListing> listing_records = parse_workspace_listing(*listed);
  if (!listing_records) {
    return Err(Error::Git{std::string(kGitOpListFiles), "git listed a record without its tag"});
  }
  auto selected = select_paths(*listing_records);
  if (!selected) return Err(std::move(selected).error());
  if (indexed_error) return Err(std::move(*indexed_error));
  if (!indexed) return Err(std::move(indexed).error());
  if (!changed_output) return Err(std::move(changed_output).error());
  auto changed = nul_path_views(changed_output->stdout);
  if (!changed) return Err(std::move(changed).error());

  // One pass over the three sorted lists: an entry the selection lacks leaves the index, and a
  // selected path is staged when the index lacks it or git found it changed.
  std::vector<std::string_view> to_remove;
  std::vector<std::string_view> to_update;
  auto in_index = indexed->begin();
  auto in_changed = changed->begin();
  for (const std::string_view path : *selected) {
    for (; in_index != indexed->end() && *in_index < path; ++in_index)
      to_remove.push_back(*in_index);
    const bool indexed_here = in_index != indexed->end() && *in_index == path;
    if (indexed_here) ++in_index;
    while (in_changed != changed->end() && *in_changed < path) ++in_changed;
    if (indexed_here && (in_changed == changed->end() || *in_changed != path)) continue;
    // The project's index still lists a file that has become a folder (its files are listed as
    // untracked); git refuses to stage a folder unless it is a nested repository.
    const stdfs::path on_disk = workspace_ / path;
    if (is_directory_no_follow(on_disk) && !path_present(on_disk / ".git")) {
      if (indexed_here) to_remove.push_back(path);
      continue;
    }
    to_update.push_back(path);
  }
  to_remove.insert(to_remove.end(), in_index, indexed->end());
  log_checkpoint_event(CheckpointLogLevel::Debug, "workspace checkpoint index changes",
                       {{"phase", "index_changes"},
                        {"process_id", pid_text()},
                        {"updated_count", std::to_string(to_update.size())},
                        {"removed_count", std::to_string(to_remove.size())}});

  if (!to_remove.empty()) {
    started = clock().now();
    auto removed = run_git_with_input({"update-index", "--force-remove", "-z", "--stdin"},
                                      nul_terminated(to_remove));
    log_phase("remove_index_paths", started);
    if (!removed) return Err(std::move(removed).error());
  }
  if (!to_update.empty()) {
    started = clock().now();
    // "--replace" lets a file take the place of a directory of the same name (and the other way
    // round); without it git refuses the path and every later capture would fail the same way.
    std::vector<std::string> args{"update-index", "--add", "--remove", "--replace", "-z"};
    // git keeps a changed entry of the split index's shared part in the small part, however many
    // there are, so a capture that restages much of the tree (the first one after a seed whose
    // stat data are stale) would leave every later run reading and writing all of them twice.
    // Told to split again, git moves them into a new shared part.
    if (to_update.size() * kResplitFraction > indexed->size()) args.emplace_back("--split-index");
    args.emplace_back("--stdin");
    auto updated = run_git_with_input(args, nul_terminated(to_update));
    log_phase("update_index", started);
    if (!updated) return Err(std::move(updated).error());
  }

  // Only an index nothing was staged in still has the paths listed above (after an update the
  // next capture lists it again), and a kept listing needs writing only for a new index.
  const auto keep_index_paths = [&](const std::string& identity) {
    if (!to_remove.empty() || !to_update.empty() || identity_before.empty()) return;
    if (indexed_kept && identity == identity_before) return;
    (void)replace_hint_file(store_file(kIndexPathsFileName), identity + indexed_paths);
  };

  // An index that no git run has replaced since the last capture wrote its tree still holds that
  // tree, so the capture need not ask git again. git replaces the index file whenever it writes
  // it, so its inode, time and size name the contents; the pin (below) must still be in place,
  // so that the tree is known to be kept.
  if (to_remove.empty() && to_update.empty()) {
    const std::string index_identity = index_identity_text();
    const std::string last = read_store_file(kLastTreeFileName);
    const std::size_t space = last.find(' ');
    if (!index_identity.empty() && space != std::string::npos &&
        last.substr(space + 1) == index_identity) {
      std::string tree = last.substr(0, space);
      if (validate_tree_id(tree) && pinned(tree)) {
        keep_index_paths(index_identity);
        return tree;
      }
    }
  }

  started = clock().now();
  auto written = run_git({"write-tree"});
  log_phase("write_tree", started);
  if (!written) return Err(std::move(written).error());
  std::string tree(utf8::trim(utf8::decode_lossy(written->stdout)));
  if (tree.empty()) {
    return Err(Error::Git{std::string(kGitOpWriteTree), "git returned an empty tree id"});
  }
  // Nothing references the new tree until the caller retains a point with it; a collection in
  // between (a later capture over budget, a retention) must not prune it. A capture of an
  // unchanged workspace finds its pin in place.
  if (!pinned(tree)) {
    if (auto pin = run_git({"update-ref", std::string(kPinRefPrefix) + tree, tree}); !pin) {
      return Err(std::move(pin).error());
    }
  }
  // Read again: writing the tree may have rewritten the index (to keep the trees it computed),
  // but not its entries.
  if (const std::string identity = index_identity_text(); !identity.empty()) {
    (void)replace_hint_file(store_file(kLastTreeFileName), tree + " " + identity);
    keep_index_paths(identity);
  }
  return tree;
}

bool WorkspaceCheckpoint::pinned(std::string_view tree) const {
  // git keeps a fresh ref as a file holding the id, and a retention that drops the pin deletes
  // that file.
  return read_store_file(std::string(kPinRefPrefix) + std::string(tree)) ==
         std::string(tree) + "\n";
}

std::string WorkspaceCheckpoint::index_identity_text() const {
  struct stat info {};
  if (::stat(store_file(kIndexFileName).c_str(), &info) != 0) return {};
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
         std::to_string(info.st_size) + "\n";
}

std::optional<std::string> WorkspaceCheckpoint::seed_entries() const {
  const stdfs::path dot_git = workspace_ / ".git";
  if (!is_directory_no_follow(dot_git) || !is_regular_file_no_follow(dot_git / "index")) {
    return std::nullopt;
  }
  const auto shared_index = git_in_workspace({"rev-parse", "--shared-index-path"});
  if (!shared_index || !utf8::trim(shared_index->stdout).empty()) return std::nullopt;
  const auto unmerged = git_in_workspace({"ls-files", "--unmerged", "-z"});
  if (!unmerged || !unmerged->stdout.empty()) return std::nullopt;
  const auto sparse = git_in_workspace({"config", "--bool", "core.sparseCheckout"});
  if (sparse && stdout_is_true(sparse->stdout)) return std::nullopt;
  // With "core.autocrlf" on, every text file of the project may be stored converted; which ones
  // git converts depends on their contents, so no entry of the project's index can be trusted.
  const auto autocrlf = git_in_workspace({"config", "core.autocrlf"});
  if (autocrlf && !is_false_setting(autocrlf->stdout)) return std::nullopt;
  auto entries = git_in_workspace({"ls-files", "-v", "-z"});
  if (!entries || !all_plain_entries(entries->stdout)) return std::nullopt;
  return std::move(entries->stdout);
}

std::optional<std::vector<std::string>>
WorkspaceCheckpoint::converted_entries(std::string_view entries) const {
  // "H <path>" records; the paths keep their own bytes.
  std::string paths;
  for (const std::string& record : nul_records(entries)) {
    if (record.size() < 3) continue;
    paths.append(record, 2);
    paths += '\0';
  }
  if (paths.empty()) return std::vector<std::string>();
  std::vector<std::string> args{"check-attr", "-z", "--stdin"};
  args.insert(args.end(), kConvertingAttributes.begin(), kConvertingAttributes.end());
  auto ran = run_in_workspace(args, std::move(paths));
  if (!ran || !ran->status.exited || ran->status.code != 0 || ran->stdout_truncated) {
    return std::nullopt;
  }
  // "<path> NUL <attribute> NUL <value> NUL" for every path and attribute asked for.
  std::vector<std::string> converted;
  const std::vector<std::string> fields = split_nul_fields(ran->stdout);
  if (fields.size() % 3 != 0) return std::nullopt;
  for (std::size_t at = 0; at < fields.size(); at += 3) {
    const std::string& value = fields[at + 2];
    if (value == "unspecified" || value == "unset") continue;
    if (converted.empty() || converted.back() != fields[at]) converted.push_back(fields[at]);
  }
  return converted;
}

void WorkspaceCheckpoint::seed_index() const {
  const std::optional<std::string> entries = seed_entries();
  if (!entries) return;
  const stdfs::path seed = store_file(kIndexSeedFileName);
  if (!copy_preserving_mtime(workspace_ / ".git" / "index", seed)) {
    (void)::unlink(seed.c_str());
    log_checkpoint_event(CheckpointLogLevel::Debug,
                         "workspace index seed unavailable; using full capture",
                         {{"phase", "seed_index"}});
    return;
  }
  const auto validated = run_store_step(
      {.args = {"ls-files", "-v", "-z"}, .index_file = seed, .in_workspace_dir = false});
  if (validated && all_plain_entries(validated->stdout) && drop_converted_entries(*entries, seed) &&
      ::rename(seed.c_str(), store_file(kIndexFileName).c_str()) == 0) {
    log_checkpoint_event(CheckpointLogLevel::Info,
                         "workspace checkpoint seeded from repository index",
                         {{"phase", "seed_index"}, {"process_id", pid_text()}});
    return;
  }
  (void)::unlink(seed.c_str());
  log_checkpoint_event(CheckpointLogLevel::Debug,
                       "workspace index seed rejected; using full capture",
                       {{"phase", "seed_index"}});
}

bool WorkspaceCheckpoint::drop_converted_entries(std::string_view entries,
                                                 const stdfs::path& seed) const {
  // The project's index holds a path that git converts on the way in (a clean filter such as Git
  // LFS's, line-ending conversion, "$Id$" collapsing, a working-tree encoding) as the converted
  // blob, with the stat data of the file on disk. Kept in the seed, the capture would take that
  // blob for the file, since its stat data match, and a restore, which converts nothing, would
  // write it over the user's file. Taken out, the capture hashes the file's own bytes.
  const std::optional<std::vector<std::string>> converted = converted_entries(entries);
  if (!converted) return false;
  if (converted->empty()) return true;
  return run_store_step({.args = {"update-index", "--force-remove", "-z", "--stdin"},
                         .input = nul_terminated(*converted),
                         .index_file = seed})
      .has_value();
}

// git's walk of the work tree for its untracked files is most of a capture's time on a large
// tree; the walk of work_tree.h finds the same files on every core. It stands in for git's only
// where its rules are git's: at the top of a work tree whose ".git" is the repository (not a
// folder inside a work tree, nor a linked work tree), under the same excludes file, with no other
// repository inside that is no submodule. Anywhere else, and when a git run fails, git lists the
// files itself.
std::optional<std::string> WorkspaceCheckpoint::list_workspace_by_walk() const {
  if (!git_worktree_ || !is_directory_no_follow(workspace_ / ".git")) return std::nullopt;
  // The walk only reads, so it starts beside the run that asks git for its rules instead of
  // after it; where the rules are not git's own, the listing is dropped.
  bool gits_rules = false;
  Task rules = Task::spawn("checkpoint-rules",
                           [&](const CancellationToken&) { gits_rules = walk_has_gits_rules(); });
  std::string top = workspace_.native();
  if (!top.ends_with('/')) top += '/';
  std::optional<std::string> listing =
      listing_by_walk(top, [this](std::vector<std::string> args) -> std::optional<std::string> {
        auto ran = run_in_workspace(args);
        if (!ran || !ran->status.exited || ran->status.code != 0 || ran->stdout_truncated) {
          return std::nullopt;
        }
        return std::move(ran->stdout);
      });
  rules.join();
  if (!gits_rules) return std::nullopt;
  return listing;
}

bool WorkspaceCheckpoint::walk_has_gits_rules() const {
  auto ran =
      run_in_workspace({"config", "-z", "--get-regexp", R"(^core\.(excludesfile|ignorecase)$)"});
  // git ends with 1 when neither is set.
  if (!ran || !ran->status.exited || ran->stdout_truncated ||
      (ran->status.code != 0 && ran->status.code != 1)) {
    return false;
  }
  // "<key>\n<value>" records, the last of a key winning; a key without a value is true.
  bool ignore_case = false;
  std::optional<std::string> excludes;
  for (const std::string& record : nul_records(ran->stdout)) {
    const std::size_t newline = record.find('\n');
    const std::string key = text::ascii_lower(record.substr(0, newline));
    const std::string value = newline == std::string::npos ? "true" : record.substr(newline + 1);
    if (key == "core.ignorecase") ignore_case = !is_false_setting(value);
    if (key == "core.excludesfile") excludes = value;
  }
  if (ignore_case) return false;
  const std::optional<stdfs::path> walks = search::ignore::global_excludes_file();
  if (!excludes) return walks == search::ignore::default_excludes_file();
  return walks && walks == search::ignore::expand_home(*excludes);
}

Result<std::string, Error> WorkspaceCheckpoint::list_workspace() const {
  if (std::optional<std::string> walked = list_workspace_by_walk()) return std::move(*walked);
  if (git_worktree_) {
    // Index entries and untracked files that the project's ignore rules keep, told apart by
    // their tags.
    auto listed = checked_listing(
        run_in_workspace({"ls-files", "--cached", "--others", "--exclude-standard", "-t", "-z"}),
        workspace_);
    if (!listed) return Err(std::move(listed).error());
    return std::move(listed->stdout);
  }

  // No repository of the project: git lists the work tree against an index that does not exist,
  // which it reads as empty and, since nothing is staged, never creates.
  const stdfs::path list_index = store_file(kListIndexFileName);
  if (auto removed = remove_file_if_present(list_index); !removed)
    return Err(std::move(removed).error());
  auto others = run_store_step({.args = {"ls-files", "--others", "--exclude-standard", "-t", "-z"},
                                .label = kGitOpListFiles,
                                .index_file = list_index});
  if (!others) return Err(std::move(others).error());
  return std::move(others->stdout);
}

Result<std::vector<std::string_view>, Error>
WorkspaceCheckpoint::select_paths(const WorkspaceListing& listing) const {
  const TimePoint started = clock().now();
  // Every path of the index is asked about, so the paths are shared by several threads; the
  // first unsafe one in order is the one reported.
  const std::size_t parts = part_count(listing.tracked.size());
  std::vector<std::vector<std::string_view>> kept(parts);
  std::vector<std::optional<Error>> unsafe(parts);
  in_parts(listing.tracked.size(), [&](std::size_t part, std::size_t begin, std::size_t end) {
    kept[part].reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view path = listing.tracked[i];
      if (auto valid = validate_relative_path(path); !valid) {
        unsafe[part] = std::move(valid).error();
        return;
      }
      if (!is_credential_file(path)) kept[part].push_back(path);
    }
  });
  std::vector<std::string_view> tracked;
  tracked.reserve(listing.tracked.size());
  for (std::size_t part = 0; part < parts; ++part) {
    if (unsafe[part]) return Err(std::move(*unsafe[part]));
    tracked.insert(tracked.end(), kept[part].begin(), kept[part].end());
  }
  std::vector<std::string_view> untracked;
  // Sizes are read relative to the workspace's folder: a tree with many untracked files spends
  // more on building their full paths than on the calls.
  const world::UniqueFd workspace_dir(
      ::open(workspace_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string name;
  for (const std::string_view path : listing.untracked) {
    if (auto valid = validate_relative_path(path); !valid) return Err(std::move(valid).error());
    if (is_credential_file(path) || has_noise_component(path)) continue;
    name.assign(path);
    struct stat info {};
    const int status = workspace_dir.get() >= 0
                           ? ::fstatat(workspace_dir.get(), name.c_str(), &info, 0)
                           : ::stat((workspace_ / name).c_str(), &info);
    if (status == 0 && static_cast<std::uint64_t>(info.st_size) > UNTRACKED_FILE_LIMIT_BYTES) {
      continue;
    }
    untracked.push_back(path);
  }
  std::vector<std::string_view> selected;
  selected.reserve(tracked.size() + untracked.size());
  std::set_union(tracked.begin(), tracked.end(), untracked.begin(), untracked.end(),
                 std::back_inserter(selected));
  log_checkpoint_event(CheckpointLogLevel::Debug, "workspace checkpoint file counts",
                       {{"phase", "filter_paths"},
                        {"elapsed_ms", ms_since(clock(), started)},
                        {"process_id", pid_text()},
                        {"tracked_count", std::to_string(listing.tracked.size())},
                        {"untracked_count", std::to_string(listing.untracked.size())},
                        {"selected_count", std::to_string(selected.size())}});
  return selected;
}

}  // namespace vintrel::session
