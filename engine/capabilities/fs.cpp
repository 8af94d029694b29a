#include "engine/capabilities/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/capabilities/pathnorm.h"
#include "engine/kernel/unique_fd.h"

namespace vintrel::capabilities::fs {
namespace {

namespace stdfs = std::filesystem;

// mkstemp's naming: unique, hidden, and in the target's own directory so the rename never
// crosses file systems. Kept short so that long target names still fit NAME_MAX.
constexpr std::string_view kTempFilePattern = ".vintrel-tmp-XXXXXX";

std::error_code last_error() {
  return {errno, std::system_category()};
}

Err<FsError> fail(std::string context, std::error_code cause) {
  return Err(FsError{std::move(context), cause});
}

std::string shown(const stdfs::path& path) {
  return pathnorm::to_display(path);
}

// The temporary file, deleted unless the rename has consumed it.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string octal(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode));
  return text;
}

// The directory the target lives in. A bare file name lives in the working directory.
std::optional<stdfs::path> parent_of(const stdfs::path& target) {
  if (!target.has_relative_path()) return std::nullopt;  // "", "/"
  stdfs::path parent = target.parent_path();
  if (!target.has_filename()) parent = parent.parent_path();  // "dir/" names "dir"
  if (parent.empty()) return stdfs::path(".");
  return parent;
}

}  // namespace

std::string FsError::message() const {
  if (!cause) return context;
  return context + ": " + cause.message();
}

Result<void, FsError> atomic_write(const stdfs::path& target, std::string_view bytes,
                                   std::uint32_t mode) {
  const std::optional<stdfs::path> parent = parent_of(target);
  if (!parent) return fail("atomic_write: path has no parent", {});

  std::error_code error;
  stdfs::create_directories(*parent, error);
  if (error) return fail("atomic_write: create_dir_all(" + shown(*parent) + ")", error);

  std::string pattern = (*parent / kTempFilePattern).string();
  // Close-on-exec, so a child spawned meanwhile by another thread never holds the file open.
  const int raw_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (raw_fd < 0) {
    return fail("atomic_write: create temporary file in " + shown(*parent), last_error());
  }
  TempFile temp(pattern);
  UniqueFd fd(raw_fd);

  if (!write_all(fd.get(), bytes)) {
    return fail("atomic_write: write(" + shown(temp.path()) + ")", last_error());
  }
  if (::fsync(fd.get()) != 0) {
    return fail("atomic_write: fsync(" + shown(temp.path()) + ")", last_error());
  }
  // fchmod is not reduced by the umask, so the file ends with exactly `mode`.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return fail("atomic_write: chmod(" + octal(mode) + ")", last_error());
  }
  if (!fd.close()) {
    return fail("atomic_write: write(" + shown(temp.path()) + ")", last_error());
  }

  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    const std::error_code cause = last_error();
    return fail("atomic_write: persist(" + shown(target) + "): " + cause.message(), {});
  }
  temp.release();

  // The rename is durable only once the directory entry is on disk too. The target has already
  // been replaced when these fail; the error still says the write is not known to be durable.
  UniqueFd dir(::open(parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    return fail("atomic_write: open parent dir " + shown(*parent), last_error());
  }
  if (::fsync(dir.get()) != 0) {
    return fail("atomic_write: fsync parent " + shown(*parent), last_error());
  }
  return {};
}

Result<void, FsError> append_whole(const stdfs::path& target, std::string_view bytes,
                                   std::uint32_t mode) {
  UniqueFd fd(
      ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail("append: open(" + shown(target) + ")", last_error());
  if (!write_all(fd.get(), bytes)) {
    return fail("append: write(" + shown(target) + ")", last_error());
  }
  if (!fd.close()) return fail("append: write(" + shown(target) + ")", last_error());
  return {};
}

}  // namespace vintrel::capabilities::fs
