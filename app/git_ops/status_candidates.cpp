#include "app/git_ops/status_candidates.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "app/git_ops/libgit2.h"
#include "engine/capabilities/search/path_list.h"
#include "engine/capabilities/search/walker.h"
#include "engine/toolkit/task.h"

namespace kelvane::git_ops {
namespace {

namespace walker = vintrel::search::walker;

// Past this many paths a narrowed status saves little over the whole one.
constexpr std::size_t kMostCandidates = 4096;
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

// True when the file at `full` is, by its stat data, the one the entry recorded: same type and
// executable bit, size, times, inode and owner, and not changed in the same instant the index
// was written (which the stat data cannot tell apart). Anything else leaves the judgement to
// libgit2.
bool recorded_as_is(const git_index_entry& entry, const std::string& full, Stamp index_written) {
  if ((entry.flags & GIT_INDEX_ENTRY_VALID) != 0 || entry.flags_extended != 0) return false;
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
  if (low(info.st_mtim.tv_sec) != low(entry.mtime.seconds) ||
      low(info.st_mtim.tv_nsec) != entry.mtime.nanoseconds ||
      low(info.st_ctim.tv_sec) != low(entry.ctime.seconds) ||
      low(info.st_ctim.tv_nsec) != entry.ctime.nanoseconds) {
    return false;
  }
  return Stamp{entry.mtime.seconds, entry.mtime.nanoseconds} < index_written;
}

// The indices of the entries in [begin, end) that are not recorded as is.
std::vector<std::size_t> unsure_entries(const std::vector<const git_index_entry*>& entries,
                                        std::size_t begin, std::size_t end,
                                        const std::string& workdir, Stamp index_written) {
  std::vector<std::size_t> unsure;
  std::string full = workdir;
  for (std::size_t i = begin; i < end; ++i) {
    full.resize(workdir.size());
    full.append(entries[i]->path);
    if (!recorded_as_is(*entries[i], full, index_written)) unsure.push_back(i);
  }
  return unsure;
}

// The paths on either side of each difference between HEAD's tree and the index of the work
// tree `workdir`, read through a repository handle of its own so that it can run beside the
// rest; none when HEAD cannot be read (no commit yet among the reasons).
std::optional<std::vector<std::string>> staged_paths(const std::string& workdir) {
  git_repository* opened = nullptr;
  if (::git_repository_open_ext(&opened, workdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) !=
      0) {
    return std::nullopt;
  }
  const Repository repository(opened);
  git_index* found_index = nullptr;
  if (::git_repository_index(&found_index, repository.get()) != 0) return std::nullopt;
  const Index index(found_index);
  git_reference* found = nullptr;
  if (::git_repository_head(&found, repository.get()) != 0) return std::nullopt;
  const Reference head(found);
  git_object* peeled = nullptr;
  if (::git_reference_peel(&peeled, head.get(), GIT_OBJECT_TREE) != 0) return std::nullopt;
  const Object tree(peeled);
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  git_diff* made = nullptr;
  if (::git_diff_tree_to_index(&made, repository.get(), reinterpret_cast<git_tree*>(tree.get()),
                               index.get(), &options) != 0) {
    return std::nullopt;
  }
  const Diff diff(made);
  std::vector<std::string> paths;
  const std::size_t count = ::git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = ::git_diff_get_delta(diff.get(), i);
    paths.emplace_back(delta->old_file.path);
    paths.emplace_back(delta->new_file.path);
  }
  return paths;
}

// The files of the work tree that the ignore rules keep, as git lists them (hidden names and
// every link included, ".git" left out), relative to it; none when a repository inside the tree
// that is no submodule turns up (libgit2 shows it as one folder, which this list cannot say).
// The files of submodules are listed too: which folders are submodules is known only later.
struct WalkedFiles {
  vintrel::search::PathList files;
  std::vector<std::string> repository_marks;  // the relative paths of ".git" entries below
};

WalkedFiles walk_work_tree(const std::string& workdir) {
  walker::WalkOptions options;
  options.ignore.hidden = false;
  options.ignore.dot_ignore = false;
  options.skip_dir = [](std::string_view name) {
    return name == ".git";
  };
  options.any_link = true;
  options.threads = walker::default_threads();
  WalkedFiles walked;
  walker::walk_entries(workdir, options, vintrel::CancellationToken::never(),
                       [&](std::string_view path, walker::EntryKind kind) {
                         const std::string_view relative = path.substr(workdir.size());
                         if (relative == ".git" || relative.ends_with("/.git")) {
                           if (relative != ".git") walked.repository_marks.emplace_back(relative);
                         } else if (kind == walker::EntryKind::File) {
                           walked.files.push_back(relative);
                         }
                         return true;
                       });
  return walked;
}

// The directory `relative` lies in is, or lies in, one of `gitlinks` (a submodule's files belong
// to the submodule).
bool inside_any(const std::unordered_set<std::string_view>& gitlinks, std::string_view relative) {
  for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    if (gitlinks.contains(relative.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> status_candidates(git_repository* repository) {
  const char* workdir_text = ::git_repository_workdir(repository);
  if (workdir_text == nullptr) return std::nullopt;
  const std::string workdir(workdir_text);  // ends with "/"
  WalkedFiles walked;
  vintrel::Task walking =
      vintrel::Task::spawn("git-walk", [&](const auto&) { walked = walk_work_tree(workdir); });
  std::optional<std::vector<std::string>> staged;
  vintrel::Task comparing =
      vintrel::Task::spawn("git-staged", [&](const auto&) { staged = staged_paths(workdir); });
  git_index* found = nullptr;
  if (::git_repository_index(&found, repository) != 0) return std::nullopt;
  const Index index(found);
  if (::git_index_has_conflicts(index.get()) != 0) return std::nullopt;
  const char* index_file = ::git_index_path(index.get());
  struct stat written {};
  if (index_file == nullptr || ::stat(index_file, &written) != 0) return std::nullopt;
  const Stamp index_written{written.st_mtim.tv_sec, written.st_mtim.tv_nsec};

  const std::size_t count = ::git_index_entrycount(index.get());
  std::vector<const git_index_entry*> entries(count);
  std::unordered_set<std::string_view> tracked;
  std::unordered_set<std::string_view> gitlinks;
  tracked.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    entries[i] = ::git_index_get_byindex(index.get(), i);
    tracked.insert(entries[i]->path);
    if ((entries[i]->mode & kTypeMask) == kGitlinkType) gitlinks.insert(entries[i]->path);
  }

  // The stat comparison runs on helpers while two more threads list the work tree and compare
  // HEAD with the index.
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
  for (vintrel::Task& helper : helpers) helper.join();
  walking.join();
  comparing.join();

  for (const std::string& mark : walked.repository_marks) {
    if (!inside_any(gitlinks, mark)) return std::nullopt;
  }
  std::vector<std::string> candidates;
  for (const std::string_view relative : walked.files.views()) {
    if (tracked.contains(relative) || inside_any(gitlinks, relative)) continue;
    candidates.emplace_back(relative);
    if (candidates.size() > kMostCandidates) return std::nullopt;
  }
  for (const std::vector<std::size_t>& part : unsure) {
    for (const std::size_t i : part) candidates.emplace_back(entries[i]->path);
  }
  if (!staged) return std::nullopt;
  for (std::string& path : *staged) candidates.push_back(std::move(path));
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.size() > kMostCandidates) return std::nullopt;
  return candidates;
}

}  // namespace kelvane::git_ops
