#include "engine/capabilities/world/local_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>

#include "engine/capabilities/fs.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/world/blocking_job.h"
#include "engine/capabilities/world/local_search.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/write_all.h"

namespace vintrel::world {
namespace {

namespace stdfs = std::filesystem;

// The kernel gives up after 40 links in one lookup; so do we.
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kReadBlockBytes = 64 * 1024;
// Files per pool job of `read_texts`: enough that the trips to the pool cost little beside the
// reads, few enough that a short list still spreads over several workers.
constexpr std::size_t kReadTextsGroupFiles = 4;
// Paths per pool job of `infos`: a stat costs far less than a read.
constexpr std::size_t kInfosGroupPaths = 64;

std::string shown(const stdfs::path& path) {
  return capabilities::pathnorm::to_display(path);
}

FsError last_os_error() {
  return FsError::io(std::error_code(errno, std::system_category()));
}

// The canonical root when it exists, else the root as given.
stdfs::path root_form(const stdfs::path& root) {
  auto canonical = capabilities::pathnorm::canonicalize(root);
  return canonical ? std::move(canonical).value() : root;
}

// Adds the components of `path` below its root to the front of `pending`, in order.
void push_front_components(std::deque<stdfs::path>& pending, const stdfs::path& path) {
  const stdfs::path relative = path.relative_path();
  std::vector<stdfs::path> parts(relative.begin(), relative.end());
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// The whole of a regular file, at most `bounds.max_bytes` of it. The open does not block (a FIFO
// without a writer would hold it for ever), and `fstat` on the opened descriptor, not a `stat` of
// the path, decides what was opened, so nothing swapped in between is read. The bound and the
// token are checked at every block, so a file that grows while it is read still ends the read.
Result<std::string, FsError> read_whole_file(const stdfs::path& path, const ReadBounds& bounds) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Err(last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(last_os_error());
  if (S_ISDIR(st.st_mode)) {
    return Err(FsError{FsErrorKind::IsDirectory, shown(path) + " is a directory"});
  }
  if (!S_ISREG(st.st_mode)) return Err(FsError::io(shown(path) + " is not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > bounds.max_bytes) return Err(FsError::io(larger_than_text(path, bounds.max_bytes)));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char block[kReadBlockBytes];
  for (;;) {
    if (bounds.cancel.is_cancelled()) return Err(FsError::io(std::string(kBlockingJobCancelled)));
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) break;
    if (static_cast<std::uint64_t>(n) > bounds.max_bytes - bytes.size()) {
      return Err(FsError::io(larger_than_text(path, bounds.max_bytes)));
    }
    bytes.append(block, static_cast<std::size_t>(n));
  }
  return bytes;
}

// In place, for targets that are not regular files.
Result<void, FsError> write_whole_file(const stdfs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return Err(last_os_error());
  if (auto written = write_all(fd.get(), bytes); !written) {
    return Err(FsError::io(std::error_code(written.error(), std::system_category())));
  }
  if (::close(fd.release()) != 0) return Err(last_os_error());
  return {};
}

// Writes `bytes` to the file at `resolved` (a path the fence has passed): a regular or missing
// file is replaced through `batch`, anything else is written in place, since renaming over a
// device or a pipe would remove it. Gives the path written, which is the target of a link.
Result<stdfs::path, FsError> write_resolved(const stdfs::path& resolved, std::string_view bytes,
                                            capabilities::fs::ReplaceBatch& batch) {
  const stdfs::path parent = resolved.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    stdfs::create_directories(parent, error);
    if (error) return Err(FsError::io(error));
  }
  // Renaming over a link would replace the link; the file it leads to is the one to replace.
  stdfs::path target = resolved;
  struct stat own {};
  if (::lstat(resolved.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
    VINTREL_TRY(target, canonicalize_lenient(resolved));
  }
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    return Err(FsError::io(std::make_error_code(std::errc::is_a_directory)));
  }
  if (exists && !S_ISREG(st.st_mode)) {
    VINTREL_TRY_VOID(write_whole_file(target, bytes));
    return target;
  }
  // The engine's one crash-safe writer; an existing file keeps its mode and, where allowed, its
  // owner.
  auto replaced = batch.replace(target, bytes, capabilities::fs::existing_attributes(target));
  if (!replaced) return Err(FsError::io(replaced.error().message()));
  return target;
}

}  // namespace

Result<stdfs::path, FsError> canonicalize_lenient(const stdfs::path& path) {
  if (path.empty()) return Err(FsError::denied("path has no resolvable ancestor"));
  stdfs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code error;
    stdfs::path cwd = stdfs::current_path(error);
    if (error) return Err(FsError::io(error));
    absolute = cwd / path;
  }

  // Resolved one component at a time, the way the kernel looks a path up, so that `..` means the
  // parent of what a link led to, and a link is followed even when its target does not exist:
  // writing through a dangling link creates the target, which must be inside the fence too.
  std::deque<stdfs::path> pending;
  push_front_components(pending, absolute);
  stdfs::path resolved = absolute.root_path();
  std::vector<stdfs::path> missing;  // components below the last existing one
  int hops = 0;
  while (!pending.empty()) {
    stdfs::path part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!missing.empty()) return Err(FsError::denied("path has no file name"));
      resolved = resolved.parent_path();
      continue;
    }
    if (!missing.empty()) {
      missing.push_back(std::move(part));
      continue;
    }
    stdfs::path next = resolved / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      missing.push_back(std::move(part));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) {
      return Err(FsError::io(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    }
    std::error_code error;
    const stdfs::path target = stdfs::read_symlink(next, error);
    if (error) return Err(FsError::io(error));
    if (target.is_absolute()) resolved = target.root_path();
    push_front_components(pending, target);
  }
  for (stdfs::path& part : missing) resolved /= part;
  return resolved;
}

bool is_within(const stdfs::path& path, const stdfs::path& root) {
  auto at = path.begin();
  for (const stdfs::path& part : root) {
    if (part.empty()) continue;  // a trailing separator
    while (at != path.end() && at->empty()) ++at;
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

Result<stdfs::path, FsError> LocalFs::resolve_read(const stdfs::path& path) const {
  if (!options_.root) return path;
  if (options_.fence_writes_only) return path.is_absolute() ? path : *options_.root / path;
  const stdfs::path candidate = path.is_absolute() ? path : *options_.root / path;
  VINTREL_TRY(stdfs::path resolved, canonicalize_lenient(candidate));
  const stdfs::path root = root_form(*options_.root);
  if (is_within(resolved, root)) return resolved;
  return Err(FsError::denied(shown(resolved) + " is outside the world's root " + shown(root)));
}

Result<stdfs::path, FsError> LocalFs::resolve_write(const stdfs::path& path) const {
  if (options_.read_only) return Err(FsError::denied("this filesystem world is read-only"));
  if (!options_.root) return path;
  const stdfs::path candidate = path.is_absolute() ? path : *options_.root / path;
  VINTREL_TRY(stdfs::path resolved, canonicalize_lenient(candidate));
  const stdfs::path root = root_form(*options_.root);
  if (is_within(resolved, root)) return resolved;
  for (const stdfs::path& write_root : options_.write_roots) {
    if (is_within(resolved, root_form(write_root))) return resolved;
  }
  return Err(FsError::denied(shown(resolved) + " is outside the world's root " + shown(root)));
}

Result<std::string, FsError> LocalFs::read_bytes(const stdfs::path& path) const {
  return read_bytes_within(path, ReadBounds{});
}

Result<std::string, FsError> LocalFs::read_bytes_within(const stdfs::path& path,
                                                        const ReadBounds& bounds) const {
  VINTREL_TRY(stdfs::path resolved, resolve_read(path));
  return run_blocking(
      [resolved, bounds]() -> Result<std::string, FsError> {
        auto bytes = read_whole_file(resolved, bounds);
        if (bytes) return bytes;
        // Only a path that could not be read is asked what it is.
        struct stat st {};
        if (::stat(resolved.c_str(), &st) != 0) {
          return Err(FsError{FsErrorKind::NotFound, shown(resolved) + " does not exist"});
        }
        if (S_ISDIR(st.st_mode)) {
          return Err(FsError{FsErrorKind::IsDirectory, shown(resolved) + " is a directory"});
        }
        return bytes;
      },
      kBackgroundTaskFailed, bounds.cancel);
}

std::vector<Result<std::string, FsError>>
LocalFs::read_texts(std::span<const stdfs::path> paths) const {
  // Each file's read runs inside its pool job, so it takes no second trip to the pool.
  return run_blocking_each(paths.size(), kReadTextsGroupFiles,
                           [this, paths](std::size_t index) { return read_text(paths[index]); });
}

std::vector<Result<FileInfo, FsError>> LocalFs::infos(std::span<const stdfs::path> paths) const {
  return run_blocking_each(paths.size(), kInfosGroupPaths,
                           [this, paths](std::size_t index) { return info(paths[index]); });
}

Result<void, FsError> LocalFs::write_bytes(const stdfs::path& path, std::string_view bytes) const {
  VINTREL_TRY(stdfs::path resolved, resolve_write(path));
  // `bytes` is not copied: this thread waits for the job to end before the view can go away.
  return run_blocking([resolved, bytes]() -> Result<void, FsError> {
    capabilities::fs::ReplaceBatch batch;
    VINTREL_TRY_VOID(write_resolved(resolved, bytes, batch));
    auto synced = batch.commit();
    if (!synced) return Err(FsError::io(synced.error().error.message()));
    return {};
  });
}

Result<void, WriteFilesError> LocalFs::write_files(std::span<const FileWrite> writes) const {
  // The write under way, or the one a directory flush failed for.
  std::size_t at = 0;
  // `writes` and `at` are not copied: this thread waits for the job to end.
  auto done = run_blocking([this, writes, &at]() -> Result<void, FsError> {
    capabilities::fs::ReplaceBatch batch;
    std::vector<stdfs::path> written;
    // Flushes what was written so far. A directory that cannot be flushed fails the first file
    // written into it, which comes before any write that failed after it.
    const auto flush = [&]() -> Result<void, FsError> {
      auto synced = batch.commit();
      if (synced) return {};
      at = static_cast<std::size_t>(
          std::find(written.begin(), written.end(), synced.error().first_target) - written.begin());
      return Err(FsError::io(synced.error().error.message()));
    };
    for (; at < writes.size(); ++at) {
      auto target = [&]() -> Result<stdfs::path, FsError> {
        VINTREL_TRY(stdfs::path resolved, resolve_write(writes[at].path));
        return write_resolved(resolved, writes[at].bytes, batch);
      }();
      if (!target) {
        VINTREL_TRY_VOID(flush());
        return Err(std::move(target).error());
      }
      written.push_back(std::move(*target));
    }
    return flush();
  });
  if (!done) return Err(WriteFilesError{at, std::move(done).error()});
  return {};
}

Result<void, FsError> LocalFs::create_dir_all(const stdfs::path& path) const {
  VINTREL_TRY(stdfs::path resolved, resolve_write(path));
  return run_blocking([resolved]() -> Result<void, FsError> {
    std::error_code error;
    stdfs::create_directories(resolved, error);
    if (error) return Err(FsError::io(error));
    return {};
  });
}

Result<std::vector<DirEntry>, FsError> LocalFs::list(const stdfs::path& path) const {
  VINTREL_TRY(stdfs::path resolved, resolve_read(path));
  return run_blocking([resolved]() -> Result<std::vector<DirEntry>, FsError> {
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) {
      return Err(FsError{FsErrorKind::NotFound, shown(resolved) + " does not exist"});
    }
    if (!S_ISDIR(st.st_mode)) {
      return Err(FsError{FsErrorKind::NotDirectory, shown(resolved) + " is not a directory"});
    }
    std::error_code error;
    stdfs::directory_iterator it(resolved, error);
    if (error) return Err(FsError::io(error));
    std::vector<DirEntry> entries;
    for (; !error && it != stdfs::directory_iterator(); it.increment(error)) {
      std::error_code type_error;
      const stdfs::file_status own = it->symlink_status(type_error);
      entries.push_back(DirEntry{resolved / it->path().filename(),
                                 !type_error && own.type() == stdfs::file_type::directory});
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
    return entries;
  });
}

Result<FileInfo, FsError> LocalFs::info(const stdfs::path& path) const {
  VINTREL_TRY(stdfs::path resolved, resolve_read(path));
  return run_blocking([resolved]() -> Result<FileInfo, FsError> {
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return FileInfo{};
    return FileInfo{true, S_ISDIR(st.st_mode) != 0, static_cast<std::uint64_t>(st.st_size)};
  });
}

Result<stdfs::path, FsError> LocalFs::canonicalize(const stdfs::path& path) const {
  VINTREL_TRY(stdfs::path resolved, resolve_read(path));
  return canonicalize_lenient(resolved);
}

Result<PathList, FsError> LocalFs::walk(const stdfs::path& path, DirPredicate skip_dir,
                                        const CancellationToken& cancel) const {
  VINTREL_TRY(stdfs::path resolved, resolve_read(path));
  return walk_local(resolved, std::move(skip_dir), cancel);
}

Result<SearchResult, FsError> LocalFs::search(const stdfs::path& path,
                                              const SearchQuery& query) const {
  VINTREL_TRY(stdfs::path resolved, resolve_read(path));
  return search_local(resolved, query);
}

}  // namespace vintrel::world
