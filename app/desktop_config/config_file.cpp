/*
 * Locates, creates, reads and parses the configuration file, using POSIX calls for the file work.
 * Failures come back as results: system errors as error codes, and the parser's exception turned
 * into its description.
 */
#include "app/desktop_config/config_file.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "app/app_home/app_home.h"
#include "app/desktop_config/config_toml.h"
#include "engine/toolkit/write_all.h"

namespace kelvane::desktop_config {
namespace {

using errors::AppError;
using vintrel::Err;
using vintrel::Result;

constexpr std::string_view kConfigFileName = "config.toml";

}  // namespace

std::filesystem::path engine_config_path() {
  return app_home::app_data_dir() / kConfigFileName;
}

Result<std::filesystem::path, AppError> ensure_config_file(std::string_view initial) {
  std::filesystem::path path = engine_config_path();
  std::error_code failed;
  // Folders that already exist are not an error here.
  std::filesystem::create_directories(path.parent_path(), failed);
  if (failed) return Err(AppError(failed));
  // Created only when missing: a file another writer has just made is never replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kConfigFileMode);
  if (fd >= 0) {
    const auto written = vintrel::write_all(fd, initial);
    ::close(fd);
    if (!written) return Err(AppError(std::error_code(written.error(), std::generic_category())));
  } else if (errno != EEXIST) {
    // EEXIST is the ordinary case of a file already present: it skips this branch, `initial` goes
    // unused and the path is returned.
    return Err(AppError(std::error_code(errno, std::generic_category())));
  }
  return path;
}

Result<std::string, std::error_code> read_config_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(std::error_code(errno, std::generic_category()));
  std::string text;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt a read before any data arrives; the call is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The error is captured before `close`, which may overwrite errno.
      const std::error_code failed(errno, std::generic_category());
      ::close(fd);
      return Err(failed);
    }
    // Zero bytes means the end of the file, so an empty file gives an empty string, not an error.
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

Result<toml::table, TomlParseError> parse_config_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& failed) {
    return Err(TomlParseError{std::string(failed.description())});
  }
}

}  // namespace kelvane::desktop_config
