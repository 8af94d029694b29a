#include "engine/capabilities/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "engine/capabilities/pathnorm.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/write_all.h"

namespace vintrel::capabilities::fs {
namespace {

namespace stdfs = std::filesystem;

// Temporary names: hidden, and in the target's own directory so the rename never crosses file
// systems. Kept short so that long target names still fit NAME_MAX. `O_EXCL` makes a taken name
// fail, and another random suffix is tried.
constexpr std::string_view kTempFilePrefix = ".vintrel-tmp-";
constexpr std::size_t kTempSuffixChars = 6;
constexpr std::string_view kTempSuffixAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kTempNameAttempts = 16;
// A temporary file that will get an exact mode starts readable by its owner only, so that secret
// content is never briefly readable by others; one without starts as a plain create would.
constexpr mode_t kPrivateCreateMode = 0600;
constexpr mode_t kPlainCreateMode = 0666;

std::string temp_suffix() {
  // A fresh draw each time, so a forked child never repeats its parent's names.
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kTempSuffixAlphabet.size() - 1);
  std::string suffix;
  for (std::size_t i = 0; i < kTempSuffixChars; ++i) suffix += kTempSuffixAlphabet[pick(random)];
  return suffix;
}

bool is_temp_file_name(std::string_view name) {
  if (name.size() != kTempFilePrefix.size() + kTempSuffixChars) return false;
  if (!name.starts_with(kTempFilePrefix)) return false;
  return name.substr(kTempFilePrefix.size()).find_first_not_of(kTempSuffixAlphabet) ==
         std::string_view::npos;
}

std::chrono::system_clock::time_point modified_at(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

std::error_code os_error(int number) {
  return {number, std::system_category()};
}

std::error_code last_error() {
  return os_error(errno);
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

// The rename is durable only once the directory entry is on disk too. The target has already
// been replaced when these fail; the error still says the write is not known to be durable.
Result<void, FsError> fsync_dir(const stdfs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail("atomic_write: open parent dir " + shown(dir), last_error());
  if (::fsync(fd.get()) != 0) return fail("atomic_write: fsync parent " + shown(dir), last_error());
  return {};
}

}  // namespace

std::string FsError::message() const {
  if (!cause) return context;
  return context + ": " + cause.message();
}

FileAttributes existing_attributes(const stdfs::path& target) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return FileAttributes{.mode = static_cast<std::uint32_t>(info.st_mode & 07777),
                        .owner = FileAttributes::Owner{info.st_uid, info.st_gid}};
}

Result<void, FsError> atomic_replace(const stdfs::path& target, std::string_view bytes,
                                     const FileAttributes& attributes) {
  ReplaceBatch batch;
  VINTREL_TRY_VOID(batch.replace(target, bytes, attributes));
  auto synced = batch.commit();
  if (!synced) return Err(std::move(synced).error().error);
  return {};
}

ReplaceBatch::ReplaceBatch() : ReplaceBatch(fsync_dir) {}

ReplaceBatch::ReplaceBatch(SyncDir sync_dir) : sync_dir_(std::move(sync_dir)) {}

ReplaceBatch::~ReplaceBatch() {
  (void)commit();
}

Result<void, FsError> ReplaceBatch::replace(const stdfs::path& target, std::string_view bytes,
                                            const FileAttributes& attributes) {
  const std::optional<stdfs::path> parent = parent_of(target);
  if (!parent) return fail("atomic_write: path has no parent", {});

  std::error_code error;
  stdfs::create_directories(*parent, error);
  if (error) return fail("atomic_write: create_dir_all(" + shown(*parent) + ")", error);

  const mode_t create_mode = attributes.mode ? kPrivateCreateMode : kPlainCreateMode;
  std::string temp_path;
  int raw_fd = -1;
  for (int attempt = 0; attempt < kTempNameAttempts && raw_fd < 0; ++attempt) {
    temp_path = (*parent / (std::string(kTempFilePrefix) + temp_suffix())).string();
    // Close-on-exec, so a child spawned meanwhile by another thread never holds the file open.
    raw_fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (raw_fd < 0 && errno != EEXIST) break;
  }
  if (raw_fd < 0) {
    return fail("atomic_write: create temporary file in " + shown(*parent), last_error());
  }
  TempFile temp(temp_path);
  UniqueFd fd(raw_fd);

  if (auto written = write_all(fd.get(), bytes); !written) {
    return fail("atomic_write: write(" + shown(temp.path()) + ")", os_error(written.error()));
  }
  if (attributes.owner) {
    (void)::fchown(fd.get(), attributes.owner->uid, attributes.owner->gid);
  }
  // fchmod is not reduced by the umask, so the file ends with exactly `mode`. After fchown,
  // which may clear the set-user-id and set-group-id bits.
  if (attributes.mode && ::fchmod(fd.get(), static_cast<mode_t>(*attributes.mode)) != 0) {
    return fail("atomic_write: chmod(" + octal(*attributes.mode) + ")", last_error());
  }
  // Flushed with its mode and owner before the rename, so a crash never leaves the renamed file
  // empty or with the temporary file's mode.
  if (::fsync(fd.get()) != 0) {
    return fail("atomic_write: fsync(" + shown(temp.path()) + ")", last_error());
  }
  if (!fd.close()) {
    return fail("atomic_write: write(" + shown(temp.path()) + ")", last_error());
  }

  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    const std::error_code cause = last_error();
    return fail("atomic_write: persist(" + shown(target) + "): " + cause.message(), {});
  }
  temp.release();

  if (pending_dirs_.insert(parent->string()).second) pending_.push_back({*parent, target});
  return {};
}

Result<void, ReplaceBatch::SyncFailure> ReplaceBatch::commit() {
  std::vector<Pending> pending = std::exchange(pending_, {});
  pending_dirs_.clear();
  std::optional<SyncFailure> failure;
  for (Pending& entry : pending) {
    auto synced = sync_dir_(entry.dir);
    if (!synced && !failure) {
      failure = SyncFailure{std::move(entry.first_target), std::move(synced).error()};
    }
  }
  if (failure) return Err(std::move(*failure));
  return {};
}

Result<std::size_t, FsError>
remove_interrupted_temp_files(const stdfs::path& dir,
                              std::chrono::system_clock::time_point written_before) {
  // Everything below goes through the folder's descriptor and never follows a link, so a link
  // swapped in for the folder or an entry cannot point the removals anywhere else.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::size_t{0};
    return fail("remove temporary files: open(" + shown(dir) + ")", last_error());
  }
  // The listing reads its own descriptor, so that closing it leaves `dir_fd` alone.
  const int list_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) {
    return fail("remove temporary files: open(" + shown(dir) + ")", last_error());
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(list_fd), ::closedir);
  if (listing == nullptr) {
    const std::error_code cause = last_error();
    ::close(list_fd);
    return fail("remove temporary files: open(" + shown(dir) + ")", cause);
  }
  const uid_t self = ::geteuid();
  std::size_t removed = 0;
  std::optional<FsError> failure;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (!is_temp_file_name(name)) continue;
    struct stat info {};
    if (::fstatat(dir_fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != self) continue;
    if (modified_at(info) >= written_before) continue;
    if (::unlinkat(dir_fd.get(), entry->d_name, 0) == 0) {
      ++removed;
    } else if (errno != ENOENT && !failure) {
      // ENOENT: the writer renamed it, or another sweep was first.
      failure = FsError{"remove temporary files: unlink(" + shown(dir / entry->d_name) + ")",
                        last_error()};
    }
  }
  if (failure) return Err(std::move(*failure));
  return removed;
}

Result<void, FsError> overwrite_private_file(const stdfs::path& target, std::string_view bytes) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     kPrivateCreateMode));
  if (fd.get() < 0) return fail("overwrite: open(" + shown(target) + ")", last_error());
  // O_TRUNC keeps the mode of a file that existed before.
  if (::fchmod(fd.get(), kPrivateCreateMode) != 0) {
    return fail("overwrite: chmod(" + shown(target) + ")", last_error());
  }
  if (auto written = write_all(fd.get(), bytes); !written) {
    return fail("overwrite: write(" + shown(target) + ")", os_error(written.error()));
  }
  if (!fd.close()) return fail("overwrite: write(" + shown(target) + ")", last_error());
  return {};
}

Result<void, FsError> append_whole(const stdfs::path& target, std::string_view bytes,
                                   std::uint32_t mode) {
  UniqueFd fd(
      ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail("append: open(" + shown(target) + ")", last_error());
  if (auto written = write_all(fd.get(), bytes); !written) {
    return fail("append: write(" + shown(target) + ")", os_error(written.error()));
  }
  if (!fd.close()) return fail("append: write(" + shown(target) + ")", last_error());
  return {};
}

}  // namespace vintrel::capabilities::fs
