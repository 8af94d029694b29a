// Diff, restore, compensation and retention: the operations on the trees that captures wrote.
//
// Paths never reach git on the command line, nor as patterns: the restore's writes go through an
// index of their own and one checkout of its entries that reads their paths from standard input,
// and the conflict check compares whole trees and matches the result in memory. So a file named
// ":!x" or "*.c" means only itself, and a restore of many thousands of paths is a few git runs
// instead of an argument list the kernel refuses.
// A restore learns what the trees hold at its paths from the raw comparisons it makes anyway
// (modes and object ids of both sides), so its cost follows the paths it touches, not the size
// of the trees.
// File names keep the bytes git lists (a name need not be UTF-8), so that what a restore writes,
// its receipt and a compensation all name the same files; only the diff's summaries, which are
// shown to the user, are decoded as text.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/capabilities/session/checkpoint_paths.h"
#include "engine/capabilities/session/workspace_checkpoint.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::session {
namespace {

namespace stdfs = std::filesystem;
using Error = WorkspaceCheckpointError;

// A line count of "--numstat": an unsigned decimal with at most one leading "+"; anything else,
// or a value past 64 bits, counts as 0.
std::uint64_t parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// `path` without "." components and repeated separators: the form git lists, so that a caller's
// "a/./b" finds the tree's "a/b". Empty when nothing is left (the workspace itself).
std::string normalized(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The proper ancestors of a normalized path, nearest last: "a/b/c" gives "a", "a/b".
std::vector<std::string> ancestors(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    out.emplace_back(path.substr(0, slash));
  }
  return out;
}

enum class DiskEntry { Missing, Directory, Link, Other };

// What the workspace has at `path`, links not followed. A path below a file is missing.
Result<DiskEntry, Error> disk_entry(const stdfs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DiskEntry::Missing;
    return Err(Error::io(path, errno));
  }
  if (S_ISDIR(info.st_mode)) return DiskEntry::Directory;
  if (S_ISLNK(info.st_mode)) return DiskEntry::Link;
  return DiskEntry::Other;
}

// One record of "diff-tree -r --raw -z": a path where two trees differ, with the mode and object
// id each side has there; a side without the path has mode "000000".
struct RawChange {
  std::string path;
  std::string from_mode;
  std::string from_id;
  std::string to_mode;
  std::string to_id;
};

constexpr std::string_view kNoEntryMode = "000000";
constexpr std::string_view kGitlinkMode = "160000";
constexpr std::string_view kTreeMode = "040000";

constexpr std::string_view kUnreadableDiff = "the comparison of the trees could not be read";

constexpr int kMaxCheckoutWorkers = 16;

bool has_entry(std::string_view mode) { return mode != kNoEntryMode; }
// Files and links are blobs; a nested repository's entry names a commit the store does not hold.
bool is_blob(std::string_view mode) {
  return has_entry(mode) && mode != kGitlinkMode && mode != kTreeMode;
}

// git's count of checkout workers: one per core this process may run on, at least two (a restore
// waits on the disk more than on the processor) and at most sixteen, so that a large host is not
// flooded with processes. git's own "0" would start one per core of the host, whatever share of
// them is ours.
std::string checkout_workers_setting() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 2;
  return "checkout.workers=" + std::to_string(std::clamp(usable, 2, kMaxCheckoutWorkers));
}

// ":<mode> <mode> <id> <id> <status>" NUL "<path>" NUL, repeated; file names keep their bytes.
// Without rename or copy detection every record names one path.
std::optional<std::vector<RawChange>> parse_raw_changes(std::string_view out) {
  std::vector<RawChange> changes;
  while (!out.empty()) {
    const std::size_t header_end = out.find('\0');
    if (header_end == std::string_view::npos) return std::nullopt;
    std::string_view header = out.substr(0, header_end);
    out.remove_prefix(header_end + 1);
    const std::size_t path_end = out.find('\0');
    if (path_end == std::string_view::npos || path_end == 0) return std::nullopt;
    RawChange change;
    change.path = std::string(out.substr(0, path_end));
    out.remove_prefix(path_end + 1);
    if (!header.starts_with(':')) return std::nullopt;
    header.remove_prefix(1);
    std::string* const fields[] = {&change.from_mode, &change.to_mode, &change.from_id,
                                   &change.to_id};
    for (std::string* field : fields) {
      const std::size_t space = header.find(' ');
      if (space == std::string_view::npos || space == 0) return std::nullopt;
      *field = std::string(header.substr(0, space));
      header.remove_prefix(space + 1);
    }
    changes.push_back(std::move(change));
  }
  return changes;
}

std::string tree_unreadable(std::string_view tree, std::string_view cause) {
  return "checkpoint tree " + std::string(tree) +
         " cannot be read: its objects are neither in the store nor in the project's repository, "
         "which may have pruned them after the capture (" +
         std::string(cause) + ")";
}

// Whether git reported a missing object: "--missing=print" lists each one as "?<id>".
bool reports_missing(std::string_view walk) {
  return walk.starts_with('?') || walk.find("\n?") != std::string_view::npos;
}

// The trees among `trees` that the store can no longer read to their last blob: a tree, or
// contents, that only the project's repository held and has pruned since the capture. Only what
// git positively reports missing counts; a check that fails for another reason condemns nothing.
struct Unreadable {
  // Trees whose own object is in neither the store nor the project's repository.
  std::set<std::string> absent;
  // Trees that are there but reach a missing object.
  std::set<std::string> incomplete;
  bool contains(const std::string& tree) const {
    return absent.contains(tree) || incomplete.contains(tree);
  }
};

Unreadable unreadable_trees(const WorkspaceCheckpoint& store, const std::set<std::string>& trees) {
  Unreadable unreadable;
  if (trees.empty()) return unreadable;
  std::string ids;
  for (const std::string& tree : trees) ids += tree + "\n";
  // One line per id, in order: the full id, or the id as given and " missing".
  auto checked = store.run_git_with_input({"cat-file", "--batch-check=%(objectname)"}, ids);
  if (!checked) return unreadable;
  std::string present;
  std::string_view out = checked->stdout;
  for (const std::string& tree : trees) {
    const std::size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    if (line == tree + " missing") {
      unreadable.absent.insert(tree);
    } else {
      present += tree + "\n";
    }
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
  }
  if (present.empty()) return unreadable;

  // A walk of every object the trees reach, told to list missing ones instead of failing on them;
  // one walk for all, and one per tree only when something is missing.
  const auto walk = [&](const std::string& tips) {
    auto walked = store.run_git_with_input(
        {"rev-list", "--objects", "--no-object-names", "--missing=print", "--stdin"}, tips);
    return walked && reports_missing(walked->stdout);
  };
  if (!walk(present)) return unreadable;
  for (const std::string& tree : trees) {
    if (!unreadable.absent.contains(tree) && walk(tree + "\n")) unreadable.incomplete.insert(tree);
  }
  return unreadable;
}

// One ref under "refs/vintrel/" as the store lists it; the object may be missing.
struct StoreRef {
  std::string object;
  std::string name;
};

// "%(objectname) %(refname)" lines.
std::vector<StoreRef> parse_refs(std::string_view out) {
  std::vector<StoreRef> refs;
  while (!out.empty()) {
    const std::size_t end = out.find('\n');
    std::string line = utf8::decode_lossy(out.substr(0, end));
    out = end == std::string_view::npos ? std::string_view() : out.substr(end + 1);
    if (line.ends_with('\r')) line.pop_back();
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 == line.size()) continue;
    refs.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return refs;
}

}  // namespace

Result<std::vector<FileChangeSummary>, Error> WorkspaceCheckpoint::diff(std::string_view from,
                                                                        std::string_view to) const {
  const std::lock_guard guard(thread_lock_);
  return with_process_lock([&]() -> Result<std::vector<FileChangeSummary>, Error> {
    if (auto valid = validate_tree_id(from); !valid) return Err(std::move(valid).error());
    if (auto valid = validate_tree_id(to); !valid) return Err(std::move(valid).error());
    // "-z" keeps paths unquoted: without it git C-quotes every non-ASCII name.
    auto ran = run_git(
        {"diff", "--numstat", "-z", "--no-renames", std::string(from), std::string(to), "--", "."});
    if (!ran) return Err(std::move(ran).error());
    std::vector<FileChangeSummary> changes;
    for (const std::string& record : nul_split(ran->stdout)) {
      const std::size_t first = record.find('\t');
      if (first == std::string::npos) continue;
      const std::size_t second = record.find('\t', first + 1);
      if (second == std::string::npos || second + 1 == record.size()) continue;
      const std::string_view added(record.data(), first);
      const std::string_view removed(record.data() + first + 1, second - first - 1);
      FileChangeSummary change{.path = record.substr(second + 1)};
      if (auto valid = validate_relative_path(change.path); !valid) {
        return Err(std::move(valid).error());
      }
      change.binary = added == "-" || removed == "-";
      change.additions = parse_count(added);
      change.deletions = parse_count(removed);
      changes.push_back(std::move(change));
    }
    return changes;
  });
}

Result<void, Error> WorkspaceCheckpoint::ensure_disk_floor() const {
  const std::optional<std::uint64_t> space = store_space();
  if (!space || *space <= DISK_FLOOR_BYTES) {
    return Err(Error::InsufficientDisk{std::string(kInsufficientDisk)});
  }
  return {};
}

Result<WorkspaceRestoreReceipt, Error>
WorkspaceCheckpoint::restore(std::string_view target, std::string_view expected) const {
  if (auto floor = ensure_disk_floor(); !floor) return Err(std::move(floor).error());
  const std::lock_guard guard(thread_lock_);
  return with_process_lock([&] { return restore_locked(target, expected); });
}

Result<WorkspaceRestoreReceipt, Error>
WorkspaceCheckpoint::restore_locked(std::string_view target, std::string_view expected) const {
  // The comparison of the target with the expected tree and the check that the target's
  // contents can still be read use only the store's objects, while the capture reads the
  // workspace and writes the store's index and new objects; so they run beside the capture. Their
  // outcomes are taken after its own, in the order of the steps, so the first error is the one
  // the steps would meet one after another.
  const bool ids_valid = validate_tree_id(target) && validate_tree_id(expected);
  Result<world::CommandOutput, Error> listed = Err(Error::Git{std::string(kGitOpCommand), ""});
  std::optional<std::vector<RawChange>> changes;
  TreeLookup lookup;
  Result<void, Error> readable{};
  Task comparison;
  if (ids_valid) {
    comparison = Task::spawn("checkpoint-diff", [&](const CancellationToken&) {
      const TimePoint started = clock().now();
      // The raw form names, for every path to touch, what the target has there (the write) and
      // what the expected tree has (the conflict check); neither tree is listed in full.
      listed = run_store_step({.args = {"diff-tree", "-r", "--raw", "-z", "--no-renames",
                                        std::string(target), std::string(expected)},
                               .index_file = store_file(kNoIndexFileName)});
      log_phase("list_touched", started);
      if (!listed) return;
      changes = parse_raw_changes(listed->stdout);
      if (!changes) return;
      // A "-r" comparison lists leaves only, so a path the target holds as a folder is listed
      // with nothing on the target's side, and every file below it is listed too (the expected
      // tree has a file where the target has the folder): the target's side of each record is
      // all there is.
      for (const RawChange& change : *changes) {
        if (!has_entry(change.from_mode)) continue;
        lookup.present.insert(change.path);
        if (is_blob(change.from_mode)) lookup.blobs.emplace_back(change.from_id, change.path);
        lookup.add_entry(change.from_mode + ' ' + change.from_id, change.path);
      }
      readable = check_contents(target, lookup);
    });
  }

  const TimePoint started = clock().now();
  auto pre_restore = capture_locked();
  log_phase("pre_restore_capture", started);
  comparison.join();
  if (!pre_restore) return Err(std::move(pre_restore).error());
  if (auto valid = validate_tree_id(target); !valid) return Err(std::move(valid).error());
  if (auto valid = validate_tree_id(expected); !valid) return Err(std::move(valid).error());

  if (!listed) {
    // Name the cause when it is a tree that can no longer be read.
    for (const std::string_view tree : {target, expected}) {
      auto walked = run_git({"ls-tree", "-r", "-t", "-z", "--full-tree", std::string(tree)});
      if (!walked) {
        return Err(Error::Git{std::string(kGitOpCommand),
                              tree_unreadable(tree, walked.error().display())});
      }
    }
    return Err(std::move(listed).error());
  }
  if (!changes) return Err(Error::Git{std::string(kGitOpCommand), std::string(kUnreadableDiff)});
  WorkspaceRestoreReceipt receipt{.pre_restore_tree = std::move(*pre_restore), .paths = {}};
  receipt.paths.reserve(changes->size());
  for (const RawChange& change : *changes) {
    if (auto valid = validate_relative_path(change.path); !valid) {
      return Err(std::move(valid).error());
    }
    receipt.paths.push_back(change.path);
  }

  if (!receipt.paths.empty()) {
    std::set<std::string> expected_files;
    for (const RawChange& change : *changes) {
      if (has_entry(change.to_mode)) expected_files.insert(change.path);
    }
    const TimePoint conflicts_started = clock().now();
    auto clear =
        conflicts_locked(expected, receipt.pre_restore_tree, receipt.paths, expected_files);
    log_phase("conflicts", conflicts_started);
    if (!clear) return Err(std::move(clear).error());
  }

  auto written = readable ? write_paths(receipt.paths, lookup) : std::move(readable);
  if (written) return receipt;
  auto undone = restore_paths(receipt.pre_restore_tree, receipt.paths);
  if (undone) return Err(std::move(written).error());
  return Err(Error::CompensationFailed{written.error().display(), undone.error().display()});
}

Result<void, Error>
WorkspaceCheckpoint::conflicts_locked(std::string_view expected, std::string_view pre_restore,
                                      const std::vector<std::string>& paths,
                                      const std::set<std::string>& expected_files) const {
  // The whole comparison, matched here: git's comparisons take no pathspecs on standard input.
  // The same tree differs in nothing (the usual case: nothing changed since the expected tree).
  std::optional<std::vector<RawChange>> since = std::vector<RawChange>();
  if (expected != pre_restore) {
    auto ran = run_git({"diff-tree", "-r", "--raw", "-z", "--no-renames", std::string(expected),
                        std::string(pre_restore)});
    if (!ran) return Err(std::move(ran).error());
    since = parse_raw_changes(ran->stdout);
    if (!since) return Err(Error::Git{std::string(kGitOpCommand), std::string(kUnreadableDiff)});
  }

  const std::set<std::string> touched(paths.begin(), paths.end());
  std::set<std::string> touched_ancestors;
  for (const std::string& path : touched) {
    for (std::string& ancestor : ancestors(path)) touched_ancestors.insert(std::move(ancestor));
  }
  // A changed path conflicts when the restore writes it, writes a folder it lies in, or writes
  // below it (replacing the changed file by a folder).
  std::set<std::string> changed;
  // What the pre-restore tree holds, as a file, where it differs from the expected tree.
  std::map<std::string, bool> pre_restore_files;
  for (RawChange& change : *since) {
    bool hit = touched.contains(change.path) || touched_ancestors.contains(change.path);
    for (const std::string& ancestor : ancestors(change.path)) {
      hit = hit || touched.contains(ancestor);
    }
    pre_restore_files.emplace(change.path, has_entry(change.to_mode));
    if (hit) changed.insert(std::move(change.path));
  }

  // A file that no capture keeps (ignored, a credential, too large, in a build folder) is in
  // neither tree, so the comparison cannot see it; writing over it or below it would lose it for
  // good, since the pre-restore tree has no copy to compensate with.
  //
  // Where the pre-restore tree agrees with the expected tree, it holds a file at a touched path
  // when the expected tree does. At a folder above a touched path that is not touched itself,
  // neither holds a file: the target would hold the same file, and then neither the target nor
  // the expected tree could hold the touched path below it.
  const auto captured = [&](const std::string& path) {
    const auto differing = pre_restore_files.find(path);
    if (differing != pre_restore_files.end()) return differing->second;
    return expected_files.contains(path);
  };
  for (const std::string& path : touched) {
    if (captured(path)) continue;
    auto entry = disk_entry(workspace_ / path);
    if (!entry) return Err(std::move(entry).error());
    if (*entry != DiskEntry::Missing) {
      // A folder that only holds captured files shows up in the comparison already.
      if (*entry == DiskEntry::Directory) continue;
      changed.insert(path);
      continue;
    }
    for (const std::string& ancestor : ancestors(path)) {
      if (captured(ancestor)) break;
      auto above = disk_entry(workspace_ / ancestor);
      if (!above) return Err(std::move(above).error());
      if (*above == DiskEntry::Missing) break;
      if (*above != DiskEntry::Directory) {
        changed.insert(ancestor);
        break;
      }
    }
  }
  // A folder where the restore writes a file goes with everything in it; it may only hold files
  // the restore deletes first.
  for (const std::string& path : touched) {
    if (changed.contains(path)) continue;
    auto entry = disk_entry(workspace_ / path);
    if (!entry) return Err(std::move(entry).error());
    if (*entry != DiskEntry::Directory) continue;
    std::error_code error;
    for (stdfs::recursive_directory_iterator it(workspace_ / path, error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_directory(error) && !it->is_symlink(error)) continue;
      if (!touched.contains(it->path().lexically_relative(workspace_).generic_string())) {
        changed.insert(path);
        break;
      }
    }
    if (error) return Err(Error::Io{workspace_ / path, error.message()});
  }

  if (!changed.empty()) {
    return Err(Error::WorkspaceChanged{std::vector<std::string>(changed.begin(), changed.end())});
  }
  return {};
}

Result<void, Error>
WorkspaceCheckpoint::restore_paths(std::string_view tree,
                                   const std::vector<std::string>& paths) const {
  if (auto valid = validate_tree_id(tree); !valid) return Err(std::move(valid).error());
  std::vector<std::string> wanted;
  wanted.reserve(paths.size());
  for (const std::string& path : paths) {
    if (auto valid = validate_relative_path(path); !valid) return Err(std::move(valid).error());
    std::string clean = normalized(path);
    if (clean.empty()) return Err(Error::UnsafePath{path});
    wanted.push_back(std::move(clean));
  }
  if (wanted.empty()) return {};

  // Which paths the tree has, as files or as folders: a caller may name a folder, so the tree is
  // listed whole and matched here.
  const std::set<std::string> wanted_set(wanted.begin(), wanted.end());
  auto listing = run_git({"ls-tree", "-r", "-z", "--full-tree", std::string(tree)});
  if (!listing) {
    return Err(
        Error::Git{std::string(kGitOpCommand), tree_unreadable(tree, listing.error().display())});
  }
  TreeLookup lookup;
  for (const std::string& record : nul_records(listing->stdout)) {
    const std::size_t tab = record.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = record.substr(tab + 1);
    std::string hit;
    if (wanted_set.contains(path)) {
      hit = path;
    } else {
      for (const std::string& ancestor : ancestors(path)) {
        if (wanted_set.contains(ancestor)) {
          hit = ancestor;
          break;
        }
      }
    }
    if (hit.empty()) continue;
    lookup.present.insert(hit);
    // "<mode> <type> <id>\t<path>"
    const std::size_t type_at = record.find(' ');
    const std::size_t id_at = record.find(' ', type_at + 1);
    if (type_at == std::string::npos || id_at == std::string::npos || id_at > tab) continue;
    std::string id = record.substr(id_at + 1, tab - id_at - 1);
    lookup.add_entry(record.substr(0, type_at) + ' ' + id, path);
    if (record.compare(type_at + 1, id_at - type_at - 1, "blob") != 0) continue;
    lookup.blobs.emplace_back(std::move(id), path);
  }
  // A caller names what it wants back, which may be what the workspace has already.
  lookup.may_match = true;
  if (auto readable = check_contents(tree, lookup); !readable) return readable;
  return write_paths(wanted, lookup);
}

Result<void, Error> WorkspaceCheckpoint::check_contents(std::string_view tree,
                                                        const TreeLookup& lookup) const {
  // Whether the contents can still be read: a tree whose blobs lived only in the project's
  // repository breaks when that repository prunes them, and the restore must stop before writing
  // anything rather than half-way.
  if (lookup.blobs.empty()) return {};
  std::string ids;
  for (const auto& [id, path] : lookup.blobs) ids += id + "\n";
  const TimePoint started = clock().now();
  auto checked = run_store_step({.args = {"cat-file", "--batch-check=%(objectname)"},
                                 .input = std::move(ids),
                                 .index_file = store_file(kNoIndexFileName)});
  log_phase("check_contents", started);
  if (!checked) return Err(std::move(checked).error());
  std::set<std::string> missing_ids;
  for (std::string_view out = checked->stdout; !out.empty();) {
    const std::size_t end = out.find('\n');
    const std::string_view line = out.substr(0, end);
    if (line.ends_with(" missing")) missing_ids.emplace(line.substr(0, line.size() - 8));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  if (missing_ids.empty()) return {};
  std::string missing_paths;
  for (const auto& [id, path] : lookup.blobs) {
    if (!missing_ids.contains(id)) continue;
    if (!missing_paths.empty()) missing_paths += ", ";
    missing_paths += utf8::decode_lossy(path);
  }
  return Err(Error::Git{std::string(kGitOpCommand),
                        tree_unreadable(tree, "missing contents of " + missing_paths)});
}

void WorkspaceCheckpoint::TreeLookup::add_entry(std::string_view mode_and_id,
                                                std::string_view path) {
  entries += mode_and_id;
  entries += '\t';
  entries += path;
  entries += '\0';
  entry_paths += path;
  entry_paths += '\0';
}

Result<void, Error> WorkspaceCheckpoint::write_paths(const std::vector<std::string>& wanted,
                                                     const TreeLookup& lookup) const {
  if (wanted.empty()) return {};
  // Deletions first, so that a file the tree has where the workspace has a folder of deleted
  // files (or the other way round) finds its place free.
  for (const std::string& path : wanted) {
    if (lookup.present.contains(path)) continue;
    // A link among the parents would carry the deletion outside the workspace.
    for (const std::string& ancestor : ancestors(path)) {
      auto entry = disk_entry(workspace_ / ancestor);
      if (!entry) return Err(std::move(entry).error());
      if (*entry == DiskEntry::Link) return Err(Error::UnsafePath{path});
      if (*entry == DiskEntry::Missing) break;
    }
    const stdfs::path file = workspace_ / path;
    if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) continue;
    // A submodule is a folder: the empty one a restore makes for it goes, and one that holds
    // anything stays and fails the write, since no tree has its files to bring them back.
    if (errno != EISDIR || ::rmdir(file.c_str()) != 0) return Err(Error::io(file, errno));
  }
  if (lookup.entries.empty()) return {};
  // The tree's entries go into an index of the restore's own, and git writes them from there,
  // naming each path: the store's index would have git read and rewrite every entry of the
  // workspace for a handful of paths, and a checkout of the tree matches each entry against every
  // path it was given, which on thousands of paths costs seconds. The written files have new
  // stat data, so the next capture hashes them again and finds what the restore wrote.
  const std::filesystem::path index = store_file(kRestoreIndexFileName);
  for (const std::string_view name : {kRestoreIndexFileName, kRestoreIndexLockFileName}) {
    if (auto removed = remove_file_if_present(store_file(name)); !removed) {
      return Err(std::move(removed).error());
    }
  }
  auto seeded = run_store_step({.args = {"update-index", "-z", "--index-info"},
                                .input = lookup.entries,
                                .index_file = index,
                                .split_index = false});
  if (seeded && lookup.may_match) {
    // Refreshed from the disk (which hashes only these files), the index tells git which files
    // already hold what it would write: those it leaves alone. Otherwise it would replace every
    // one of them, and fail where a folder does not let it, though nothing there needed writing.
    seeded = run_store_step({.args = {"update-index", "-q", "--ignore-missing", "--refresh"},
                             .index_file = index,
                             .split_index = false});
  }
  if (!seeded) {
    (void)::unlink(index.c_str());
    return Err(std::move(seeded).error());
  }
  // Writing the files is most of a large restore, so git spreads it over worker processes; with
  // fewer than a hundred files to write it writes them itself.
  const TimePoint started = clock().now();
  auto written = run_store_step(
      {.args = {"-c", checkout_workers_setting(), "checkout-index", "--force", "-z", "--stdin"},
       .input = lookup.entry_paths,
       .index_file = index,
       .split_index = false});
  log_phase("checkout", started);
  (void)::unlink(index.c_str());
  if (!written) return Err(std::move(written).error());
  return {};
}

Result<void, Error> WorkspaceCheckpoint::compensate(std::string_view tree,
                                                    const std::vector<std::string>& paths) const {
  const std::lock_guard guard(thread_lock_);
  return with_process_lock([&] { return restore_paths(tree, paths); });
}

Result<std::vector<std::string>, Error>
WorkspaceCheckpoint::retain_points(const std::vector<RewindPoint>& points) const {
  const std::lock_guard guard(thread_lock_);
  return with_process_lock([&] { return retain_locked(points); });
}

Result<std::vector<std::string>, Error>
WorkspaceCheckpoint::retain_locked(const std::vector<RewindPoint>& points) const {
  std::vector<std::pair<std::string, std::string>> wanted;
  std::set<std::string> point_trees;
  for (const RewindPoint& point : points) {
    if (!point.before_tree || !point.after_tree) continue;
    if (auto valid = validate_tree_id(*point.before_tree); !valid) {
      return Err(std::move(valid).error());
    }
    if (auto valid = validate_tree_id(*point.after_tree); !valid) {
      return Err(std::move(valid).error());
    }
    const std::string prefix = std::string(kTurnRefPrefix) + std::to_string(point.turn_id);
    wanted.emplace_back(prefix + "/before", *point.before_tree);
    wanted.emplace_back(prefix + "/after", *point.after_tree);
    point_trees.insert(*point.before_tree);
    point_trees.insert(*point.after_tree);
  }

  auto listed = run_git({"for-each-ref", "--format=%(objectname) %(refname)", "refs/vintrel/"});
  if (!listed) return Err(std::move(listed).error());
  const std::vector<StoreRef> refs = parse_refs(listed->stdout);

  // The trees the store has had: what its refs point at, even where the object is gone now, and
  // what its lost-tree markers name.
  std::set<std::string> known;
  // Fresh pins of trees no point keeps: they are held over this retention.
  std::set<std::string> to_hold;
  for (const StoreRef& ref : refs) {
    known.insert(ref.object);
    if (ref.name.starts_with(kLostRefPrefix)) known.insert(ref.name.substr(kLostRefPrefix.size()));
    if (ref.name.starts_with(kPinRefPrefix) && !point_trees.contains(ref.object)) {
      to_hold.insert(ref.object);
    }
  }

  // A ref to a tree the project's repository has pruned fails the ref update when the tree itself
  // is gone, and the collection when only its contents are (git then leaves a partial pack behind,
  // and no later collection gets further). Such a tree cannot be restored any more, so it keeps no
  // ref; the other tree of its point keeps its own. A tree the store never had is no such loss but
  // a caller's mistake: its update stays in and fails, and nothing is changed.
  std::set<std::string> checked = point_trees;
  checked.insert(to_hold.begin(), to_hold.end());
  const Unreadable unreadable = unreadable_trees(*this, checked);
  std::set<std::string> lost;
  for (const std::string& tree : point_trees) {
    if (unreadable.incomplete.contains(tree) ||
        (unreadable.absent.contains(tree) && known.contains(tree))) {
      lost.insert(tree);
    }
  }
  std::erase_if(to_hold, [&](const std::string& tree) { return unreadable.contains(tree); });

  std::string payload;
  std::set<std::string> kept;
  for (const auto& [ref, tree] : wanted) {
    if (lost.contains(tree)) continue;
    payload += "update " + ref + " " + tree + "\n";
    kept.insert(ref);
  }
  for (const std::string& tree : to_hold) {
    const std::string ref = std::string(kHeldPinRefPrefix) + tree;
    payload += "update " + ref + " " + tree + "\n";
    kept.insert(ref);
  }
  std::string empty_tree_id;
  if (!lost.empty()) {
    // The marker points at the empty tree, which the store always can read: a ref to the lost tree
    // itself would break the collection again.
    auto empty_tree = run_git_with_input({"hash-object", "-w", "-t", "tree", "--stdin"}, {});
    if (!empty_tree) return Err(std::move(empty_tree).error());
    const std::string empty(utf8::trim(utf8::decode_lossy(empty_tree->stdout)));
    empty_tree_id = empty;
    for (const std::string& tree : lost) {
      const std::string ref = std::string(kLostRefPrefix) + tree;
      payload += "update " + ref + " " + empty + "\n";
      kept.insert(ref);
    }
  }

  // What the refs point at once the update is done.
  std::set<std::string> referenced(to_hold.begin(), to_hold.end());
  for (const auto& [ref, tree] : wanted) {
    if (!lost.contains(tree)) referenced.insert(tree);
  }
  if (!lost.empty()) referenced.insert(empty_tree_id);
  for (const StoreRef& ref : refs) {
    if (ref.name.starts_with(kRecoveryRefPrefix)) referenced.insert(ref.object);
  }
  // Most retentions only hand a turn's pins over to its point: a pin whose tree another ref keeps
  // frees nothing when it goes, and a collection then would rewrite the whole pack on every turn.
  // Any other deletion may leave objects that nothing reaches, and the store is collected.
  bool collect = false;
  for (const StoreRef& ref : refs) {
    if (kept.contains(ref.name) || ref.name.starts_with(kRecoveryRefPrefix)) continue;
    payload += "delete " + ref.name + "\n";
    const bool pin = ref.name.starts_with(kPinRefPrefix) || ref.name.starts_with(kHeldPinRefPrefix);
    if (!pin || !referenced.contains(ref.object)) collect = true;
  }

  auto updated = run_git_with_input({"update-ref", "--stdin"}, std::move(payload));
  if (!updated) return Err(std::move(updated).error());
  if (collect) gc_store();

  std::vector<std::string> reported(lost.begin(), lost.end());
  if (!reported.empty()) {
    std::string trees;
    for (const std::string& tree : reported) trees += (trees.empty() ? "" : ",") + tree;
    log_checkpoint_event(
        CheckpointLogLevel::Warn,
        "workspace checkpoint trees lost from the project's repository keep no ref",
        {{"trees", trees}});
  }
  return reported;
}

}  // namespace vintrel::session
