/*
 * Puts labels on files that tool calls have written, from a pair of hooks around each call.
 * `before` stores what it needs under the call's id, including a walk of the folders when the call
 * does not name a single file; `after` takes that record out, works out which files changed and
 * labels them. The pending records are the state shared between calls and are guarded by a mutex,
 * which is not held during walks or label writes. Label failures are printed and do not alter the
 * tool's result.
 */
#include "app/ai_labels/write_metadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <set>
#include <system_error>
#include <utility>

#include "app/ai_labels/aigc_label.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::ai_labels {

namespace fs = std::filesystem;
namespace kernel = vintrel::kernel;

namespace {

// Compared with a single folder name at any depth, whole and case-sensitive, so "targets" is still
// walked. The start folder of a walk is not tested. Skipping ".kelvane" also keeps the sidecars
// from being seen as written files and labelled in turn.
constexpr std::array<std::string_view, 6> kSkippedFolders = {".git", "node_modules", "target",
                                                             "dist", "vendor",       ".kelvane"};
// How far before the start of a command a file's modification time may lie and still count: for a
// start at second 100 the floor is second 98. It allows for file times that are coarser than, or
// slightly behind, the clock.
constexpr auto kScanSlack = std::chrono::seconds(2);

bool skipped_folder(const fs::path& name) {
  const std::string text = name.string();
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), text) != kSkippedFolders.end();
}

std::int64_t nanoseconds(const struct timespec& time) {
  // Widened before multiplying, so the product is formed in 64 bits. Both overloads count from the
  // Unix epoch, which makes file times and clock times comparable.
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

std::int64_t nanoseconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// A is below B (or is B), whole components compared.
bool is_within(const fs::path& a, const fs::path& b) {
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // the trailing "" of "dir/"
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace

FileScan scan_files(const fs::path& folder, ScanKind kind, const ScanLimits& limits,
                    const vintrel::Clock& clock) {
  FileScan scan;
  std::error_code ec;
  // Resolves links in the start folder itself, though links found below it are not followed. If it
  // does not exist, the result is empty and not marked as truncated.
  const fs::path start = fs::canonical(folder, ec);
  if (ec) return scan;
  const auto deadline = clock.now() + limits.max_time;
  std::size_t seen = 0;
  // Pairs of (folder as walked, the same folder as reported).
  std::vector<std::pair<fs::path, fs::path>> stack = {{start, folder.lexically_normal()}};
  while (!stack.empty()) {
    // Moved out by value before the pop, since pushing subfolders below may reallocate the stack.
    auto [real, shown] = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(real, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // Counts every entry met, including folders and files of no interest, across the whole walk.
      // The clock is asked at each 256th entry to keep that cheap, so a walk of fewer entries
      // never runs into the time limit. What was found so far is returned, marked as truncated.
      if (++seen > limits.max_entries || (seen % 256 == 0 && clock.now() >= deadline)) {
        scan.truncated = true;
        return scan;
      }
      const fs::path name = it->path().filename();
      // lstat: links are neither followed into folders nor taken as files, so a loop of links or
      // a link out of the project is never walked.
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        if (!skipped_folder(name)) stack.emplace_back(it->path(), shown / name);
        continue;
      }
      if (!S_ISREG(info.st_mode)) continue;
      if (kind == ScanKind::OfficeDocuments && !is_office_document(name)) continue;
      scan.files.emplace(shown / name, FileStamp{nanoseconds(info.st_mtim),
                                                 static_cast<std::uintmax_t>(info.st_size)});
    }
  }
  return scan;
}

std::vector<fs::path> office_files_changed_since(const fs::path& folder,
                                                 std::chrono::system_clock::time_point since,
                                                 const ScanLimits& limits) {
  static const vintrel::RealClock clock;
  const FileScan scan = scan_files(folder, ScanKind::OfficeDocuments, limits, clock);
  std::vector<fs::path> out;
  for (const auto& [path, stamp] : scan.files) {
    // Inclusive: a file stamped exactly at `since` is listed.
    if (stamp.mtime_ns >= nanoseconds(since)) out.push_back(path);
  }
  return out;
}

// Tries the keys in order and falls through on a missing, non-string or blank value: {"path": " ",
// "file": "a.md"} gives "a.md". Arguments that are not a JSON object give none.
std::optional<std::string> label_path_from_args(std::string_view arguments) {
  const vintrel::json::Json doc = vintrel::json::parse_or_discarded(arguments);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  for (const char* key : {"path", "file_path", "file"}) {
    const auto found = doc.find(key);
    if (found == doc.end() || !found->is_string()) continue;
    const std::string& text = found->get_ref<const std::string&>();
    const std::string_view trimmed = vintrel::utf8::trim(text);
    // Copied into a string because the trimmed view points into `doc`, which ends with this
    // function.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

const vintrel::Clock& AiWriteMetadataMiddleware::default_clock() {
  static const vintrel::RealClock clock;
  return clock;
}

AiWriteMetadataMiddleware::AiWriteMetadataMiddleware(fs::path root, std::vector<fs::path> roots,
                                                     ScanLimits limits, const vintrel::Clock& clock)
    : root_(root.lexically_normal()), limits_(limits), clock_(clock) {
  for (const fs::path& folder : roots) roots_.push_back(folder.lexically_normal());
}

std::size_t AiWriteMetadataMiddleware::pending_count() const {
  const std::lock_guard lock(mutex_);
  return pending_.size();
}

std::vector<fs::path> AiWriteMetadataMiddleware::scan_folders() const {
  return roots_.empty() ? std::vector<fs::path>{root_} : roots_;
}

FileScan AiWriteMetadataMiddleware::scan_all(ScanKind kind,
                                             const std::vector<fs::path>& folders) const {
  FileScan all;
  for (const fs::path& folder : folders) {
    // The limits apply to each folder separately: the entry count and the deadline start afresh
    // with every call, so several folders can take several times `max_time`.
    FileScan one = scan_files(folder, kind, limits_, clock_);
    if (one.truncated) {
      all.truncated = true;
      std::cerr << "[aigc] 扫描达到上限，其余文件未检查: " << folder.string() << "\n";
    }
    all.files.merge(one.files);
  }
  return all;
}

// Normalizes by text alone, so the path need not exist: "a/../b.md" gives b.md below the root. A
// relative path with enough ".." can lead outside the root.
std::optional<fs::path> AiWriteMetadataMiddleware::resolve(std::string_view path) const {
  if (path.empty()) return root_;
  if (path.front() == '~') {
    // "~/x" names the home folder, never a folder called "~" below the project.
    if (path.size() > 1 && path[1] != '/') return std::nullopt;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    // Skips the "~/" of a longer path; for a bare "~" the minimum is 1 and the rest is empty,
    // which names the home folder itself.
    return (fs::path(home) / std::string(path.substr(std::min<std::size_t>(path.size(), 2))))
        .lexically_normal();
  }
  if (path.front() == '/') return fs::path(std::string(path)).lexically_normal();
  return (root_ / std::string(path)).lexically_normal();
}

kernel::BeforeOutcome AiWriteMetadataMiddleware::before(kernel::ToolCall& call, const kernel::Tool&,
                                                        const kernel::RequestCtx&) {
  PendingCall pending{call.name, std::nullopt, std::nullopt, std::nullopt, {}};
  // These tools name their file in the arguments, so keeping the arguments is enough and no walk
  // is needed.
  if (call.name == "write_file" || call.name == "edit_file") {
    pending.args = call.arguments;
  } else if (call.name == "search_replace") {
    pending.args = call.arguments;
    // Over a folder, the files it changes are found by comparing two walks of it.
    if (auto path = label_path_from_args(call.arguments)) {
      if (auto target = resolve(*path)) {
        std::error_code ec;
        // A single file, or a link to a folder, leaves `target` unset, and `after` then treats the
        // call like a plain write.
        if (fs::is_directory(fs::symlink_status(*target, ec))) {
          pending.target = *target;
          pending.before = scan_all(ScanKind::AllFiles, {*target});
        }
      }
    }
  } else if (call.name == "bash") {
    // Taken before the walk, so that a document changed while the walk runs is not cut off by the
    // time floor. Wall time is needed because it is compared with file modification times.
    pending.started = clock_.wall_now();
    pending.before = scan_all(ScanKind::OfficeDocuments, scan_folders());
  } else {
    // Other tools leave no record, which is how `after` knows to ignore them.
    return kernel::BeforeOutcome::Continue{};
  }
  // Locked only now, after the walks, so a slow scan does not hold up other calls. A repeated call
  // id replaces the earlier record.
  const std::lock_guard lock(mutex_);
  pending_.insert_or_assign(call.id, std::move(pending));
  return kernel::BeforeOutcome::Continue{};
}

std::optional<std::string> AiWriteMetadataMiddleware::after(kernel::ToolResult& result,
                                                            const kernel::Tool*) {
  std::optional<PendingCall> pending;
  {
    const std::lock_guard lock(mutex_);
    auto found = pending_.find(result.call_id);
    if (found == pending_.end()) return std::nullopt;
    // Taken out before the error check, so a failed call leaves no record behind, and moved into a
    // local so that the walks below run unlocked.
    pending = std::move(found->second);
    pending_.erase(found);
  }
  if (result.is_error) return std::nullopt;

  // Files new since the first walk, or whose stamp moved; the time floor keeps a truncated first
  // walk from turning every old document into a "new" one.
  const auto changed = [](const FileScan& before, const FileScan& now, std::int64_t floor_ns) {
    std::set<fs::path> out;
    for (const auto& [path, stamp] : now.files) {
      // Example: a command starts at second 100 and the first walk was cut short before reaching
      // old.docx, stamped at second 50. The second walk finds it with no earlier stamp, but 50 is
      // below the floor of 98, so it is left alone.
      if (stamp.mtime_ns < floor_ns) continue;
      const auto old = before.files.find(path);
      if (old == before.files.end() || old->second != stamp) out.insert(path);
    }
    return out;
  };

  // A command line does not say which files it writes, so the two walks decide. They look at
  // Office documents only, and other files a command creates get no label here.
  if (pending->name == "bash" && pending->started) {
    const std::int64_t floor_ns = nanoseconds(*pending->started - kScanSlack);
    const FileScan now = scan_all(ScanKind::OfficeDocuments, scan_folders());
    for (const fs::path& file : changed(pending->before, now, floor_ns))
      write_implicit_aigc_label(file);
    return std::nullopt;
  }
  if (!pending->args) return std::nullopt;
  if (pending->target) {
    const FileScan now = scan_all(ScanKind::AllFiles, {*pending->target});
    // No start time was recorded for a folder replacement, so the floor is 0 and the comparison of
    // stamps decides for any file dated 1970 or later.
    for (const fs::path& file : changed(pending->before, now, 0)) write_implicit_aigc_label(file);
    return std::nullopt;
  }
  const auto path = label_path_from_args(*pending->args);
  if (!path) return std::nullopt;
  const auto file = resolve(*path);
  if (!file) return std::nullopt;
  std::error_code ec;
  // A folder is never labelled as if it were a file.
  if (fs::is_directory(fs::symlink_status(*file, ec))) return std::nullopt;
  write_implicit_aigc_label(*file);
  return std::nullopt;
}

// The innermost root wins: with /w and /w/app, the file /w/app/x.md is labelled below /w/app,
// while /w/app2/x.md belongs to /w because whole components are compared. For a file under none of
// them `root_` is used, and `sidecar_location` files its label under "_external" if it lies
// outside that too.
fs::path AiWriteMetadataMiddleware::store_root_for(const fs::path& file) const {
  const fs::path normal = file.lexically_normal();
  const fs::path* best = nullptr;
  for (const fs::path& folder : roots_) {
    if (!is_within(normal, folder)) continue;
    // Among roots that all contain the file, the longest path is the deepest one; of two equal
    // roots the later is taken, which gives the same folder.
    if (best == nullptr || folder.native().size() >= best->native().size()) best = &folder;
  }
  return best != nullptr ? *best : root_;
}

void AiWriteMetadataMiddleware::write_implicit_aigc_label(const fs::path& file) const {
  auto written = write_aigc_label(file, store_root_for(file));
  // Reached for sidecar failures. Failures inside Office documents have already been printed and
  // come back as success, so they are not reported twice.
  if (!written) {
    std::cerr << "[aigc] 隐式标识写入失败 target=" << file.string()
              << " err=" << written.error().message << "\n";
  }
}

}  // namespace kelvane::ai_labels
