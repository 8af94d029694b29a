/*
 * Checks paths and tree ids, splits git's NUL-separated output into records, and builds a
 * workspace listing by comparing a directory walk with git's index. The readers share one record
 * splitter, and many of their results are views, so the output buffer has to stay alive while they
 * are used. Sorted vectors stand in for sets: `sort_unique` has to run before `sorted_contains` is
 * asked. Large comparisons are split over threads by `in_parts`.
 */
#include "engine/capabilities/session/checkpoint_paths.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "engine/capabilities/search/work_tree.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::session {
namespace {

// The ranges are spelled out so that the answer depends neither on the locale nor on the sign of
// `char`.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Calls `visit` with each non-empty NUL-separated record of `output`.
template <class Visit>
void for_each_record(std::string_view output, Visit&& visit) {
  while (!output.empty()) {
    const std::size_t end = output.find('\0');
    const std::string_view record = output.substr(0, end);
    if (!record.empty()) visit(record);
    // A last record without a NUL has been visited by now. Going on would add one to `npos`, which
    // wraps to 0, so nothing would be removed and the loop would never end.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
}

}  // namespace

Result<void, WorkspaceCheckpointError> validate_relative_path(std::string_view path) {
  auto unsafe = [&] {
    return Err(WorkspaceCheckpointError::UnsafePath{std::string(path)});
  };
  if (path.empty() || path.front() == '/') return unsafe();
  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    // Whole components are compared, so "a..b" passes while "a/../b" fails on its second
    // component. On the last component `slash` is `npos` and `substr` takes all that remains.
    if (rest.substr(0, slash) == "..") return unsafe();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

Result<void, WorkspaceCheckpointError> validate_tree_id(std::string_view id) {
  // The digit test is what keeps names out: "HEAD" has an allowed length of 4 but fails on its
  // "H".
  if (id.size() < 4 || id.size() > 64 || !std::all_of(id.begin(), id.end(), is_hex_digit)) {
    return Err(WorkspaceCheckpointError::UnsafePath{std::string(id)});
  }
  return {};
}

bool is_credential_file(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Compared in place, ignoring ASCII case: a capture asks this of every file of the workspace.
  const auto is = [name](std::string_view other) {
    return text::ascii_iequals(name, other);
  };
  const auto starts = [name](std::string_view prefix) {
    // The size test comes first because a name shorter than the affix cannot match; in `ends` it
    // also keeps the subtraction from wrapping below zero. "certs/Server.PEM" is reduced to
    // "Server.PEM", whose last four characters match ".pem".
    return name.size() >= prefix.size() &&
           text::ascii_iequals(name.substr(0, prefix.size()), prefix);
  };
  const auto ends = [name](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           text::ascii_iequals(name.substr(name.size() - suffix.size()), suffix);
  };
  // The dot after "env" matters: ".env.local" matches, ".envrc" does not.
  if (is(".env") || starts(".env.")) return true;
  if (is("id_rsa") || is("id_ed25519") || is("credentials.json") || is("service-account.json")) {
    return true;
  }
  return ends(".pem") || ends(".key") || ends(".p12") || ends(".pfx");
}

bool has_noise_component(std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (std::find(NOISE_DIRECTORY_NAMES.begin(), NOISE_DIRECTORY_NAMES.end(), component) !=
        NOISE_DIRECTORY_NAMES.end()) {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::vector<std::string> nul_split(std::string_view output) {
  std::vector<std::string> records;
  for_each_record(output,
                  [&](std::string_view record) { records.push_back(utf8::decode_lossy(record)); });
  return records;
}

std::vector<std::string> nul_records(std::string_view output) {
  std::vector<std::string> records;
  for_each_record(output, [&](std::string_view record) { records.emplace_back(record); });
  return records;
}

Result<std::set<std::string>, WorkspaceCheckpointError> nul_paths(std::string_view output) {
  auto views = nul_path_views(output);
  if (!views) return Err(std::move(views).error());
  // Copies the views into owned strings, so the set does not depend on `output`.
  return std::set<std::string>(views->begin(), views->end());
}

std::vector<std::string_view> nul_views(std::string_view output) {
  std::vector<std::string_view> records;
  for_each_record(output, [&](std::string_view record) { records.push_back(record); });
  return records;
}

void sort_unique(std::vector<std::string_view>& paths) {
  // `std::unique` drops adjacent repeats only, so the order has to be established first.
  if (!std::is_sorted(paths.begin(), paths.end())) std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

Result<std::vector<std::string_view>, WorkspaceCheckpointError>
nul_path_views(std::string_view output) {
  std::vector<std::string_view> paths = nul_views(output);
  // Checked before sorting, so the error carries the first bad path in the order of `output`.
  for (const std::string_view path : paths) {
    if (auto valid = validate_relative_path(path); !valid) return Err(std::move(valid).error());
  }
  sort_unique(paths);
  return paths;
}

std::optional<WorkspaceListing> parse_workspace_listing(std::string_view output) {
  WorkspaceListing listing;
  bool tagged = true;
  for_each_record(output, [&](std::string_view record) {
    // The shortest valid record has three characters, as in "H a": tag, space and a one-byte path.
    // The visitor cannot stop the walk over the records, so a flag remembers the failure and the
    // partial listing is dropped afterwards.
    if (record.size() < 3 || record[1] != ' ') {
      tagged = false;
      return;
    }
    (record[0] == '?' ? listing.untracked : listing.tracked).push_back(record.substr(2));
  });
  if (!tagged) return std::nullopt;
  sort_unique(listing.tracked);
  sort_unique(listing.untracked);
  return listing;
}

namespace {

// The paths of submodules among "ls-files --cached --stage -z" records
// ("<mode> <object> <stage>\t<path>"); nothing when a record is not one.
std::optional<std::unordered_set<std::string_view>> gitlinks_of(std::string_view staged) {
  constexpr std::string_view kGitlinkMode = "160000 ";
  std::unordered_set<std::string_view> gitlinks;
  bool records = true;
  for_each_record(staged, [&](std::string_view record) {
    const std::size_t tab = record.find('\t');
    // A record needs a tab with something after it. Once the flag is false nothing more is
    // inserted. The set holds views into `staged`, which must outlive it.
    if (tab == std::string_view::npos || tab + 1 == record.size()) records = false;
    if (records && record.starts_with(kGitlinkMode)) gitlinks.insert(record.substr(tab + 1));
  });
  if (!records) return std::nullopt;
  return gitlinks;
}

// The files of `walked` that are not paths of the index `tracked` (sorted), in byte order. Each
// walked file is looked up on its own, so the look-ups are shared by several threads.
std::vector<std::string_view> files_outside(const search::work_tree::Listing& walked,
                                            const std::vector<std::string_view>& tracked) {
  const search::PathList& files = walked.files;
  // One result vector per range, sized by the same `part_count` that `in_parts` uses, so threads
  // never write to the same vector and need no lock. There is at least one, which makes `front()`
  // below valid.
  std::vector<std::vector<std::string_view>> found(part_count(files.size()));
  in_parts(files.size(), [&](std::size_t part, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (!sorted_contains(tracked, files.view(i))) found[part].push_back(files.view(i));
    }
  });
  std::vector<std::string_view> outside = std::move(found.front());
  for (std::size_t part = 1; part < found.size(); ++part) {
    outside.insert(outside.end(), found[part].begin(), found[part].end());
  }
  std::sort(outside.begin(), outside.end());
  return outside;
}

// The listing of `walked`, whose files outside the index's paths `tracked` (sorted, each once)
// are `outside` (sorted). Without `gitlinks`, nothing where they could change it: a ".git" below
// the top, or a file below a path of the index (a submodule's, or a file's that became a folder).
std::optional<std::string>
listing_against(const search::work_tree::Listing& walked,
                const std::vector<std::string_view>& outside,
                const std::vector<std::string_view>& tracked,
                const std::optional<std::unordered_set<std::string_view>>& gitlinks) {
  if (!walked.repository_marks.empty() && !gitlinks) return std::nullopt;
  for (const std::string& mark : walked.repository_marks) {
    // A repository mark that lies in no known submodule makes the walk unusable as a substitute
    // for git's listing.
    if (!search::work_tree::inside_any(*gitlinks, mark)) return std::nullopt;
  }
  // "H " or "? " before each path and a NUL after it.
  std::size_t size = 0;
  // The 3 extra bytes are tag, space and NUL. The sum is an upper bound, since files inside
  // submodules are skipped below.
  for (const std::string_view path : tracked) size += path.size() + 3;
  for (const std::string_view path : outside) size += path.size() + 3;
  std::string listing;
  listing.reserve(size);
  for (const std::string_view path : tracked) {
    listing += "H ";
    listing += path;
    listing += '\0';
  }
  for (const std::string_view path : outside) {
    // Take index entry "lib" and walked file "lib/x.c". Without `gitlinks` the case is undecided
    // and the function gives up. With them, the file is skipped if "lib" is a submodule and listed
    // as "? lib/x.c" if it is not.
    const bool below = gitlinks
                           ? search::work_tree::inside_any(*gitlinks, path)
                           : search::work_tree::any_folder_of(path, [&](std::string_view folder) {
                               return sorted_contains(tracked, folder);
                             });
    if (below) {
      if (!gitlinks) return std::nullopt;
      continue;
    }
    listing += "? ";
    listing += path;
    listing += '\0';
  }
  return listing;
}

}  // namespace

std::optional<std::string>
listing_by_walk(const std::string& top,
                const std::function<std::optional<std::string>(std::vector<std::string>)>& git) {
  search::work_tree::Listing walked;
  // The walk runs beside the git call. The task writes to the local `walked`, so it is joined
  // before the git result is tested and before any return.
  Task walking = Task::spawn(
      "checkpoint-walk", [&](const CancellationToken&) { walked = search::work_tree::list(top); });
  const std::optional<std::string> cached = git({"ls-files", "--cached", "-z"});
  walking.join();
  if (!cached) return std::nullopt;
  // git keeps its index in byte order of the paths, an unmerged path once per stage.
  std::vector<std::string_view> tracked = nul_views(*cached);
  sort_unique(tracked);
  const std::vector<std::string_view> outside = files_outside(walked, tracked);
  // First attempt, without submodule knowledge; an empty result here leads to the second, costlier
  // git query and one more attempt with the same views.
  if (auto listing = listing_against(walked, outside, tracked, std::nullopt)) return listing;
  // Which entries are submodules is asked only of a tree where it matters: their modes make the
  // index's listing twice as long for git to write.
  const std::optional<std::string> staged = git({"ls-files", "--cached", "--stage", "-z"});
  if (!staged) return std::nullopt;
  const auto gitlinks = gitlinks_of(*staged);
  if (!gitlinks) return std::nullopt;
  return listing_against(walked, outside, tracked, gitlinks);
}

std::size_t part_count(std::size_t count) {
  constexpr std::size_t kPerPart = 4096;
  constexpr std::size_t kMaxParts = 8;
  // `hardware_concurrency` may return 0 when the count is unknown; raising it to 1 keeps the upper
  // bound of the clamp from falling below its lower bound.
  const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(count / kPerPart, 1, std::min(cores, kMaxParts));
}

void in_parts(
    std::size_t count,
    const std::function<void(std::size_t part, std::size_t begin, std::size_t end)>& work) {
  const std::size_t parts = part_count(count);
  const auto bound = [&](std::size_t part) {
    // Multiplying before dividing spreads the remainder and makes the last bound equal `count`:
    // 12,289 items in 3 parts give the bounds 0, 4096, 8192 and 12,289.
    return count * part / parts;
  };
  std::vector<Task> others;
  others.reserve(parts - 1);
  for (std::size_t part = 1; part < parts; ++part) {
    // `part` is captured by value because the loop changes it. The other captures are references,
    // valid because all tasks are joined before this function returns.
    others.push_back(Task::spawn("checkpoint-part", [&, part](const CancellationToken&) {
      work(part, bound(part), bound(part + 1));
    }));
  }
  // With a single part this covers everything and no task is started; for a `count` of 0, `work`
  // still gets one call with an empty range.
  work(0, 0, bound(1));
  for (Task& other : others) other.join();
}

bool all_plain_entries(std::string_view output) {
  bool plain = true;
  for_each_record(output, [&](std::string_view record) {
    // `front()` is safe to call because empty records are never visited. The comparison is
    // case-sensitive, so an "h" tag counts as not plain; output without records counts as plain.
    if (record.front() != 'H') plain = false;
  });
  return plain;
}

bool stdout_is_true(std::string_view output) {
  return utf8::trim(output) == "true";
}

Result<void, WorkspaceCheckpointError> remove_file_if_present(const std::filesystem::path& path) {
  // `unlink` removes a symbolic link itself, not its target. A file already gone leaves the wanted
  // state, so `ENOENT` counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Err(WorkspaceCheckpointError::io(path, errno));
  }
  return {};
}

}  // namespace vintrel::session
