#include "app/updater_channel/install.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "app/app_home/app_home.h"
#include "app/context/semver.h"
#include "engine/capabilities/world/process.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::updater_channel::install {
namespace {

namespace stdfs = std::filesystem;
using vintrel::i18n::TextKey;

// What the page shows, in its language: one line, naming no path outside the install folder.
vintrel::Err<std::string> failed(std::string_view why) {
  return vintrel::Err(vintrel::i18n::t_format(TextKey::UpdateInstallFailed, {why}));
}

std::string text(TextKey key, std::initializer_list<std::string_view> values = {}) {
  return vintrel::i18n::t_format(key, values);
}

// `key`'s text with the system's words for `error` last.
std::string errno_text(TextKey key, int error) {
  return text(key, {std::strerror(error)});
}
std::string errno_text(TextKey key, const stdfs::path& path, int error) {
  return text(key, {path.string(), std::strerror(error)});
}

// The first line tar wrote, without its program name, and the staging folder (which may lie
// outside the install folder) taken out of it; its exit status when it wrote nothing.
std::string tar_cause(const vintrel::world::CommandOutput& output, const stdfs::path& staging) {
  std::string all = vintrel::utf8::decode_lossy(output.stderr);
  const std::string folder = staging.string();
  for (std::size_t at = all.find(folder); at != std::string::npos; at = all.find(folder, at)) {
    const bool below = at + folder.size() < all.size() && all[at + folder.size()] == '/';
    all.replace(at, folder.size() + (below ? 1 : 0), below ? "" : ".");
  }
  std::string_view rest = all;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = vintrel::utf8::trim(rest.substr(0, end));
    if (!line.empty()) {
      if (line.starts_with("tar: ")) line.remove_prefix(5);
      return std::string(line);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return text(TextKey::UpdateInstallTarStatus,
              {std::to_string(output.status.exited ? output.status.code : output.status.signal)});
}

// The whole-installation lock: an exclusive flock, waited for, on a file of the root (made when
// missing) or on a folder itself.
class InstallLock {
 public:
  static vintrel::Result<InstallLock, std::string> take(const stdfs::path& file) {
    return take_on(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  }
  static vintrel::Result<InstallLock, std::string> take_folder(const stdfs::path& folder) {
    return take_on(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

 private:
  static vintrel::Result<InstallLock, std::string> take_on(int opened) {
    vintrel::UniqueFd fd(opened);
    if (!fd) return vintrel::Err(errno_text(TextKey::UpdateInstallLockOpen, errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return vintrel::Err(errno_text(TextKey::UpdateInstallLockTake, errno));
    }
    return InstallLock(std::move(fd));
  }
  explicit InstallLock(vintrel::UniqueFd fd) : fd_(std::move(fd)) {}
  vintrel::UniqueFd fd_;  // closing it releases the lock
};

// A folder of our own that is removed with what it holds unless it was released.
class StagingFolder {
 public:
  explicit StagingFolder(stdfs::path path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    std::error_code ignored;
    if (!path_.empty()) stdfs::remove_all(path_, ignored);
  }
  [[nodiscard]] const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

vintrel::Result<stdfs::path, std::string> make_temp_folder(const stdfs::path& parent,
                                                           std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return vintrel::Err(errno_text(TextKey::UpdateInstallStaging, errno));
  }
  return stdfs::path(pattern);
}

// Unpacks the gzip-compressed tar archive `package` into `folder`; tar refuses members that reach
// outside it.
vintrel::Result<void, std::string> unpack(std::string_view package, const stdfs::path& folder) {
  vintrel::world::Command tar("tar");
  tar.arg("-xzf").arg("-").arg("-C").arg(folder.string()).arg("--no-same-owner");
  tar.stdin_from(vintrel::world::Stdio::Pipe);
  auto unpacked = vintrel::world::run_command(
      tar, {.max_output_bytes = 64 * 1024, .input = std::string(package)});
  if (!unpacked) return vintrel::Err(text(TextKey::UpdateInstallNoTar, {unpacked.error().message}));
  if (!unpacked->status.exited || unpacked->status.code != 0) {
    return vintrel::Err(text(TextKey::UpdateInstallUnpack, {tar_cause(*unpacked, folder)}));
  }
  return {};
}

// The unpacked program's folder: the archive's one top folder, or the staging folder itself.
stdfs::path content_of(const stdfs::path& staging) {
  std::error_code error;
  std::vector<stdfs::directory_entry> entries;
  for (const auto& entry : stdfs::directory_iterator(staging, error)) entries.push_back(entry);
  if (entries.size() == 1 && entries[0].is_directory(error) && !entries[0].is_symlink(error)) {
    return entries[0].path();
  }
  return staging;
}

bool holds_program(const stdfs::path& folder) {
  struct stat info {};
  const stdfs::path program = folder / kProgram;
  return ::lstat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & S_IXUSR) != 0;
}

bool holds_marker(const stdfs::path& folder) {
  struct stat info {};
  const stdfs::path marker = folder / kRelocatableMarker;
  return ::lstat(marker.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A free name for the version's folder: the version, or the version with "~2", "~3"... after it
// when that version was installed before (the same release installed again after a switch).
stdfs::path free_version_folder(const stdfs::path& versions, std::string_view version) {
  std::error_code error;
  stdfs::path candidate = versions / std::string(version);
  for (int n = 2; stdfs::exists(stdfs::symlink_status(candidate, error)); ++n) {
    candidate = versions / (std::string(version) + "~" + std::to_string(n));
  }
  return candidate;
}

vintrel::Result<void, std::string> sync_folder(const stdfs::path& folder) {
  vintrel::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) {
    return vintrel::Err(errno_text(TextKey::UpdateInstallFlush, folder, errno));
  }
  return {};
}

// Points "current" at `target` (relative to the root) by renaming a fresh link over it.
vintrel::Result<void, std::string> switch_current(const stdfs::path& root,
                                                  const stdfs::path& target) {
  const stdfs::path link = root / kCurrentLink;
  for (int attempt = 0;; ++attempt) {
    const stdfs::path fresh =
        root / (".current-" + std::to_string(::getpid()) + "-" + std::to_string(attempt));
    if (::symlink(target.c_str(), fresh.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return vintrel::Err(errno_text(TextKey::UpdateInstallLink, errno));
    }
    if (::rename(fresh.c_str(), link.c_str()) != 0) {
      const int error = errno;
      ::unlink(fresh.c_str());
      return vintrel::Err(errno_text(TextKey::UpdateInstallSwitch, link, error));
    }
    // The link has switched: a failed flush must not make the caller remove the version the link
    // now names.
    (void)sync_folder(root);
    return {};
  }
}

}  // namespace

std::optional<stdfs::path> default_root() {
  const auto home = app_home::home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "kelvane";
}

vintrel::Result<stdfs::path, std::string>
install_package(const stdfs::path& root, std::string_view version, std::string_view package) {
  // The version names a folder: only a semantic version (digits, letters, ".", "-", "+") may.
  if (!context::parse_semver(version)) return failed(text(TextKey::UpdateInstallBadVersion));
  std::error_code error;
  const stdfs::path versions = root / kVersionsFolder;
  stdfs::create_directories(versions, error);
  if (error)
    return failed(text(TextKey::UpdateInstallMakeFolder, {versions.string(), error.message()}));
  auto lock = InstallLock::take(root / kLockFile);
  if (!lock) return failed(lock.error());

  auto made = make_temp_folder(versions, ".staging-");
  if (!made) return failed(made.error());
  StagingFolder staging(*made);
  if (auto unpacked = unpack(package, staging.path()); !unpacked) return failed(unpacked.error());

  const stdfs::path content = content_of(staging.path());
  if (!holds_program(content)) {
    return failed(text(TextKey::UpdateInstallNoProgram, {kProgram}));
  }
  const stdfs::path target = free_version_folder(versions, version);
  if (::rename(content.c_str(), target.c_str()) != 0) {
    return failed(errno_text(TextKey::UpdateInstallMoveVersion, errno));
  }
  if (auto synced = sync_folder(versions); !synced) return failed(synced.error());
  // The switch is the last step: until it lands, the running version stays current.
  if (auto switched = switch_current(root, stdfs::path(kVersionsFolder) / target.filename());
      !switched) {
    std::error_code ignored;
    stdfs::remove_all(target, ignored);
    return failed(switched.error());
  }
  return target;
}

stdfs::path program_to_start(const stdfs::path& running, const stdfs::path& root) {
  std::error_code error;
  const stdfs::path versions = stdfs::weakly_canonical(root / kVersionsFolder, error);
  if (error) return running;
  const stdfs::path program = stdfs::weakly_canonical(running, error);
  if (error) return running;
  const auto [end, rest] =
      std::mismatch(versions.begin(), versions.end(), program.begin(), program.end());
  if (end != versions.end() || rest == program.end()) return running;
  const stdfs::path current = root / kCurrentLink / kProgram;
  if (!holds_program(root / kCurrentLink)) return running;
  return current;
}

const stdfs::path& running_program() {
  static const stdfs::path program = [] {
    std::error_code error;
    stdfs::path read = stdfs::read_symlink("/proc/self/exe", error);
    return error ? stdfs::path() : read;
  }();
  return program;
}

std::optional<stdfs::path> relocatable_folder(const stdfs::path& program) {
  if (program.empty() || !program.is_absolute()) return std::nullopt;
  // "<folder>/bin/kelvane": the program's name and its "bin" folder, then the folder itself.
  const stdfs::path bin = program.parent_path();
  if (program.filename() != stdfs::path(kProgram).filename() ||
      bin.filename() != stdfs::path(kProgram).parent_path()) {
    return std::nullopt;
  }
  const stdfs::path folder = bin.parent_path();
  if (folder == folder.root_path() || !holds_program(folder) || !holds_marker(folder)) {
    return std::nullopt;
  }
  return folder;
}

vintrel::Result<void, std::string> replace_folder(const stdfs::path& folder,
                                                  std::string_view package) {
  if (!holds_program(folder) || !holds_marker(folder)) {
    return failed(text(TextKey::UpdateInstallNotRelocatable, {folder.string()}));
  }
  // The package is unpacked beside the folder, on the same file system, so that the exchange is
  // one rename; the parent's lock keeps two installations from exchanging at once.
  const stdfs::path parent = folder.parent_path();
  auto lock = InstallLock::take_folder(parent);
  if (!lock) return failed(lock.error());
  auto made = make_temp_folder(parent, ".kelvane-update-");
  if (!made) return failed(made.error());
  StagingFolder staging(*made);
  if (auto unpacked = unpack(package, staging.path()); !unpacked) return failed(unpacked.error());

  const stdfs::path content = content_of(staging.path());
  if (content == staging.path()) return failed(text(TextKey::UpdateInstallNotOneFolder));
  if (!holds_program(content)) {
    return failed(text(TextKey::UpdateInstallNoProgram, {kProgram}));
  }
  if (!holds_marker(content)) return failed(text(TextKey::UpdateInstallPackageNotRelocatable));
  // The unpacked files reach the disk before they become the program.
  {
    vintrel::UniqueFd fd(::open(content.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0)
      return failed(errno_text(TextKey::UpdateInstallFlushPackage, errno));
  }

  if (::renameat2(AT_FDCWD, content.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      return failed(errno_text(TextKey::UpdateInstallExchange, folder, errno));
    }
    // A file system without the exchange: the old folder steps aside into the staging folder,
    // the new one takes its name, and a failure of that second step puts the old one back.
    const stdfs::path aside = staging.path() / ".previous";
    if (::rename(folder.c_str(), aside.c_str()) != 0) {
      return failed(errno_text(TextKey::UpdateInstallMoveAside, folder, errno));
    }
    if (::rename(content.c_str(), folder.c_str()) != 0) {
      const int error = errno;
      (void)::rename(aside.c_str(), folder.c_str());
      return failed(errno_text(TextKey::UpdateInstallMoveVersion, error));
    }
  }
  // The staging folder now holds the old version, which its removal takes away. The exchange has
  // happened, so a failed flush of the parent is no failed installation.
  (void)sync_folder(parent);
  return {};
}

std::optional<stdfs::path> current_folder(const stdfs::path& root) {
  std::error_code error;
  const stdfs::path link = root / kCurrentLink;
  if (!stdfs::is_symlink(link, error)) return std::nullopt;
  const stdfs::path target = stdfs::read_symlink(link, error);
  if (error) return std::nullopt;
  return target.is_absolute() ? target : root / target;
}

}  // namespace kelvane::updater_channel::install
