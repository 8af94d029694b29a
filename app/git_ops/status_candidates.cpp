#include "app/git_ops/status_candidates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <git2/sys/repository.h>

#include "app/git_ops/index_file.h"
#include "app/git_ops/libgit2.h"
#include "engine/capabilities/search/path_list.h"
#include "engine/capabilities/search/walker.h"
#include "engine/capabilities/search/work_tree.h"
#include "engine/toolkit/task.h"

namespace kelvane::git_ops {
namespace {

namespace walker = vintrel::search::walker;
namespace work_tree = vintrel::search::work_tree;

// Past this many paths a narrowed status saves little over the whole one.
constexpr std::size_t kMostCandidates = 4096;
// Folders below folders that HEAD's comparison with the index follows at most.
constexpr int kMostTreeDepth = 4096;
// Index entries below this many are compared on the calling thread alone.
constexpr std::size_t kEntriesPerThread = 4096;

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kRegularType = 0100000;
constexpr std::uint32_t kLinkType = 0120000;
constexpr std::uint32_t kExecutableBlob = 0100755;
constexpr std::uint32_t kGitlinkType = 0160000;

struct Stamp {
  std::int64_t seconds;
  std::int64_t nanoseconds;
  friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

using Entries = std::vector<IndexFileEntry>;

// True when the file at `full` is, by its stat data, the one the entry recorded: same type and
// executable bit, size, times, inode and owner, and not changed in the same instant the index
// was written (which the stat data cannot tell apart). Anything else leaves the judgement to
// libgit2.
bool recorded_as_is(const IndexFileEntry& entry, const std::string& full, Stamp index_written) {
  if (entry.assume_valid || entry.extended) return false;
  const std::uint32_t type = entry.mode & kTypeMask;
  if (type != kRegularType && type != kLinkType) return false;  // submodules among them
  struct stat info {};
  if (::lstat(full.c_str(), &info) != 0) return false;
  if (type == kRegularType) {
    if (!S_ISREG(info.st_mode)) return false;
    if (((info.st_mode & S_IXUSR) != 0) != (entry.mode == kExecutableBlob)) return false;
  } else if (!S_ISLNK(info.st_mode)) {
    return false;
  }
  // The index keeps 32 bits of each number.
  const auto low = [](auto value) {
    return static_cast<std::uint32_t>(value);
  };
  if (low(info.st_size) != entry.file_size || low(info.st_ino) != entry.ino ||
      info.st_uid != entry.uid || info.st_gid != entry.gid) {
    return false;
  }
  if (low(info.st_mtim.tv_sec) != entry.mtime_seconds ||
      low(info.st_mtim.tv_nsec) != entry.mtime_nanoseconds ||
      low(info.st_ctim.tv_sec) != entry.ctime_seconds ||
      low(info.st_ctim.tv_nsec) != entry.ctime_nanoseconds) {
    return false;
  }
  return Stamp{entry.mtime_seconds, entry.mtime_nanoseconds} < index_written;
}

// The indices of the entries in [begin, end) that are not recorded as is.
std::vector<std::size_t> unsure_entries(const Entries& entries, std::size_t begin, std::size_t end,
                                        const std::string& workdir, Stamp index_written) {
  std::vector<std::size_t> unsure;
  std::string full = workdir;
  for (std::size_t i = begin; i < end; ++i) {
    full.resize(workdir.size());
    full.append(entries[i].path);
    if (!recorded_as_is(entries[i], full, index_written)) unsure.push_back(i);
  }
  return unsure;
}

bool same_id(const git_oid* id, const std::array<unsigned char, 20>& recorded) {
  return std::equal(recorded.begin(), recorded.end(), id->id);
}

// Adds to `paths` each path where the tree `tree` of HEAD (the folder `prefix`: empty, or ending
// in "/") and the index entries [begin, end) below that folder disagree. Both are in the same
// order (a folder sorts as its name and "/"), so one pass over each finds them; a folder whose
// cached tree is HEAD's is passed over whole. False when a tree cannot be read.
bool add_staged(git_repository* repository, const git_tree* tree, const std::string& prefix,
                const Entries& entries, std::size_t begin, std::size_t end,
                const CachedTree* cached, std::vector<std::string>& paths, int depth = 0) {
  // Deeper than git itself goes (core.maxTreeDepth); left to libgit2, which keeps no stack.
  if (depth > kMostTreeDepth) return false;
  std::size_t i = begin;
  const auto add_entries_before = [&](std::string_view key) {
    for (; i < end && std::string_view(entries[i].path) < key; ++i) {
      paths.emplace_back(entries[i].path);
    }
  };
  const std::size_t count = ::git_tree_entrycount(tree);
  std::string full;
  for (std::size_t t = 0; t < count; ++t) {
    const git_tree_entry* item = ::git_tree_entry_byindex(tree, t);
    const std::string_view name = ::git_tree_entry_name(item);
    full.assign(prefix).append(name);
    if (::git_tree_entry_type(item) != GIT_OBJECT_TREE) {
      add_entries_before(full);
      if (i < end && entries[i].path == full) {
        // The mode as stored: libgit2's diff tells a tree's 100664 from the index's 100644.
        if (entries[i].mode != static_cast<std::uint32_t>(::git_tree_entry_filemode_raw(item)) ||
            !same_id(::git_tree_entry_id(item), entries[i].id)) {
          paths.push_back(full);
        }
        ++i;
      } else {
        paths.push_back(full);  // no longer in the index
      }
      continue;
    }
    full.push_back('/');
    add_entries_before(full);
    const std::size_t below_end = static_cast<std::size_t>(
        std::partition_point(entries.begin() + static_cast<std::ptrdiff_t>(i),
                             entries.begin() + static_cast<std::ptrdiff_t>(end),
                             [&](const IndexFileEntry& entry) {
                               return std::string_view(entry.path).starts_with(full);
                             }) -
        entries.begin());
    const CachedTree* below = cached != nullptr ? cached->child(name) : nullptr;
    if (below == nullptr || !below->valid || !same_id(::git_tree_entry_id(item), below->id)) {
      git_tree* found = nullptr;
      if (::git_tree_lookup(&found, repository, ::git_tree_entry_id(item)) != 0) return false;
      const Tree subtree(found);
      if (!add_staged(repository, subtree.get(), full, entries, i, below_end, below, paths,
                      depth + 1)) {
        return false;
      }
    }
    i = below_end;
  }
  for (; i < end; ++i) paths.emplace_back(entries[i].path);
  return true;
}

// The paths on either side of each difference between HEAD's tree and the index `index` of the
// work tree `workdir`, read through a repository handle of its own so that it can run beside the
// rest; none when HEAD cannot be read (no commit yet among the reasons).
std::optional<std::vector<std::string>> staged_paths(const std::string& workdir,
                                                     const IndexFile& index) {
  git_repository* opened = nullptr;
  if (::git_repository_open_ext(&opened, workdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) !=
      0) {
    return std::nullopt;
  }
  const Repository repository(opened);
  git_reference* found = nullptr;
  if (::git_repository_head(&found, repository.get()) != 0) return std::nullopt;
  const Reference head(found);
  git_object* peeled = nullptr;
  if (::git_reference_peel(&peeled, head.get(), GIT_OBJECT_TREE) != 0) return std::nullopt;
  const Object tree(peeled);
  std::vector<std::string> paths;
  const CachedTree* cached = index.cached_trees ? &*index.cached_trees : nullptr;
  if (cached != nullptr && cached->valid && same_id(::git_object_id(tree.get()), cached->id)) {
    return paths;
  }
  if (!add_staged(repository.get(), reinterpret_cast<const git_tree*>(tree.get()), "",
                  index.entries, 0, index.entries.size(), cached, paths)) {
    return std::nullopt;
  }
  return paths;
}

// True for the modes git writes in an index, which libgit2 keeps as they are when an entry is
// added (it would turn an old 100664 into 100644).
bool canonical_mode(std::uint32_t mode) {
  return mode == 0100644 || mode == kExecutableBlob || mode == kLinkType || mode == kGitlinkType;
}

// Adds to `index` the entries of `entries` among `paths`, as they are stored, except that an
// entry written in the same instant as the index file loses its modification time: libgit2 knows
// that instant only from an index it read from the file, and hashes such a file to be sure.
bool add_entries(git_index* index, const Entries& entries, const std::vector<std::string>& paths,
                 Stamp index_written) {
  std::string path;
  for (const std::string& wanted : paths) {
    const auto found = std::lower_bound(
        entries.begin(), entries.end(), wanted,
        [](const IndexFileEntry& entry, const std::string& key) { return entry.path < key; });
    if (found == entries.end() || found->path != wanted) continue;
    const IndexFileEntry& entry = *found;
    if (!canonical_mode(entry.mode)) return false;
    git_index_entry added{};
    added.ctime = {static_cast<std::int32_t>(entry.ctime_seconds), entry.ctime_nanoseconds};
    if (Stamp{entry.mtime_seconds, entry.mtime_nanoseconds} < index_written) {
      added.mtime = {static_cast<std::int32_t>(entry.mtime_seconds), entry.mtime_nanoseconds};
    }
    added.dev = entry.dev;
    added.ino = entry.ino;
    added.mode = entry.mode;
    added.uid = entry.uid;
    added.gid = entry.gid;
    added.file_size = entry.file_size;
    std::copy(entry.id.begin(), entry.id.end(), added.id.id);
    added.flags = entry.assume_valid ? GIT_INDEX_ENTRY_VALID : 0;
    added.flags_extended = entry.extended_flags;
    path.assign(entry.path);
    added.path = path.c_str();
    if (::git_index_add(index, &added) != 0) return false;
  }
  return true;
}

// Gives `repository` an index in memory with the entries of `entries` among `paths`. libgit2's
// status of those paths alone reads the same entries from it as from the whole index, which it
// would otherwise read and hash in full. False when that cannot be done; the repository then
// reads its own index again.
bool narrow_index(git_repository* repository, const Entries& entries,
                  const std::vector<std::string>& paths, Stamp index_written) {
  git_index* made = nullptr;
  if (::git_index_new(&made) != 0) return false;
  const Index narrowed(made);
  // Owned by the repository first, so that it takes the repository's settings (case, file modes)
  // before any entry goes in.
  if (::git_repository_set_index(repository, narrowed.get()) != 0) return false;
  if (::git_index_set_caps(narrowed.get(), GIT_INDEX_CAPABILITY_FROM_OWNER) == 0 &&
      add_entries(narrowed.get(), entries, paths, index_written)) {
    return true;
  }
  (void)::git_repository_set_index(repository, nullptr);
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> status_candidates(git_repository* repository) {
  const char* workdir_text = ::git_repository_workdir(repository);
  if (workdir_text == nullptr) return std::nullopt;
  const std::string workdir(workdir_text);  // ends with "/"
  git_buf index_path_buf = GIT_BUF_INIT;
  if (::git_repository_item_path(&index_path_buf, repository, GIT_REPOSITORY_ITEM_INDEX) != 0) {
    return std::nullopt;
  }
  const std::string index_path(index_path_buf.ptr, index_path_buf.size);
  ::git_buf_dispose(&index_path_buf);
  // Written before it is read: a change that comes later is newer than the stamp, so its entry is
  // judged again rather than taken for recorded.
  struct stat written {};
  if (::stat(index_path.c_str(), &written) != 0) return std::nullopt;
  const Stamp index_written{written.st_mtim.tv_sec, written.st_mtim.tv_nsec};

  // The files of submodules are listed too: which folders are submodules is known only later. A
  // repository inside the tree that is no submodule libgit2 shows as one folder, which the list
  // cannot say.
  work_tree::Listing walked;
  vintrel::Task walking =
      vintrel::Task::spawn("git-walk", [&](const auto&) { walked = work_tree::list(workdir); });
  const std::optional<IndexFile> index = read_index_file(index_path);
  if (!index) return std::nullopt;
  const Entries& entries = index->entries;
  std::optional<std::vector<std::string>> staged;
  vintrel::Task comparing = vintrel::Task::spawn(
      "git-staged", [&](const auto&) { staged = staged_paths(workdir, *index); });

  // The stat comparison runs on helpers from the start, while two more threads list the work tree
  // and compare HEAD with the index.
  const std::size_t count = entries.size();
  const std::size_t threads =
      std::clamp<std::size_t>(count / kEntriesPerThread, 1, walker::default_threads());
  std::vector<std::vector<std::size_t>> unsure(threads);
  std::vector<vintrel::Task> helpers;
  for (std::size_t t = 0; t < threads; ++t) {
    const std::size_t begin = count * t / threads;
    const std::size_t end = count * (t + 1) / threads;
    helpers.push_back(vintrel::Task::spawn("git-stat", [&, t, begin, end](const auto&) {
      unsure[t] = unsure_entries(entries, begin, end, workdir, index_written);
    }));
  }

  // The set of tracked paths is built and dropped whole: its nodes come from one buffer.
  std::pmr::monotonic_buffer_resource tracked_nodes;
  std::pmr::unordered_set<std::string_view> tracked(&tracked_nodes);
  std::unordered_set<std::string_view> gitlinks;
  tracked.reserve(count);
  for (const IndexFileEntry& entry : entries) {
    if (entry.stage != 0) return std::nullopt;  // a conflict
    tracked.insert(entry.path);
    if ((entry.mode & kTypeMask) == kGitlinkType) gitlinks.insert(entry.path);
  }

  // The files that the index does not hold, beside the comparison: the walk is done long before.
  std::vector<std::string> candidates;
  bool narrowed = true;
  vintrel::Task sifting = vintrel::Task::spawn("git-untracked", [&](const auto&) {
    walking.join();
    for (const std::string& mark : walked.repository_marks) {
      if (!work_tree::inside_any(gitlinks, mark)) {
        narrowed = false;
        return;
      }
    }
    for (const std::string_view relative : walked.files.views()) {
      if (tracked.contains(relative) || work_tree::inside_any(gitlinks, relative)) continue;
      candidates.emplace_back(relative);
      if (candidates.size() > kMostCandidates) {
        narrowed = false;
        return;
      }
    }
  });
  for (vintrel::Task& helper : helpers) helper.join();
  sifting.join();
  comparing.join();
  if (!narrowed) return std::nullopt;

  for (const std::vector<std::size_t>& part : unsure) {
    for (const std::size_t i : part) candidates.emplace_back(entries[i].path);
  }
  if (!staged) return std::nullopt;
  for (std::string& path : *staged) candidates.push_back(std::move(path));
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() > kMostCandidates) return std::nullopt;
  if (!narrow_index(repository, entries, candidates, index_written)) return std::nullopt;
  return candidates;
}

}  // namespace kelvane::git_ops
