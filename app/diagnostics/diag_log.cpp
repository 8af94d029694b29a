#include "app/diagnostics/diag_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>

#include "app/app_home/app_home.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/write_all.h"

namespace kelvane::diag_log {
namespace {

namespace stdfs = std::filesystem;

std::string stamped(std::string_view line, const vintrel::Clock& clock) {
  std::string text = rfc3339_utc(clock.wall_now());
  text += ' ';
  text += line;
  text += '\n';
  return text;
}

// The file's newer half, from just after the first line feed at or after its middle, written in
// its place through a temporary file: a crash leaves the old log or the cut one, never neither.
void keep_newer_half(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  in.close();
  const std::size_t middle = text.size() / 2;
  const std::size_t feed = text.find('\n', middle);
  const std::size_t keep_from = feed == std::string::npos ? middle : feed + 1;
  (void)vintrel::capabilities::fs::atomic_replace(
      file, std::string_view(text).substr(keep_from),
      vintrel::capabilities::fs::existing_attributes(file));
}

// Appends `text` to `file`. `before` sees the existing file's size first and answers extra open
// flags (O_TRUNC to start anew).
template <class Before>
void append_text(const stdfs::path& file, std::string_view text, Before before) {
  std::error_code failed;
  const std::uintmax_t size = stdfs::file_size(file, failed);
  const int extra = failed ? 0 : before(file, size);
  // Owner only: the lines may quote what the user wrote.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extra, 0600);
  if (fd < 0) return;
  // One write(2) per line: a line the watchdog writes while the main thread writes its own is
  // never torn, since O_APPEND writes land whole. A line that cannot be written is dropped.
  (void)vintrel::write_all(fd, text);
  ::close(fd);
}

void append_rotating(std::string_view file_name, std::string_view text) {
  if (const auto file = log_path(file_name)) {
    append_raw_rotated_at(*file, kRotatedLogLimitBytes, text);
  }
}

}  // namespace

std::optional<stdfs::path> log_path(std::string_view file_name) {
  const stdfs::path logs = app_home::app_data_dir() / "logs";
  std::error_code failed;
  if (!stdfs::is_directory(logs, failed)) {
    stdfs::create_directories(logs, failed);
    if (failed) return std::nullopt;
  }
  return logs / file_name;
}

void append_raw_rotated_at(const stdfs::path& file, std::uintmax_t limit_bytes,
                           std::string_view text) {
  // The rotated logs' one lock: a cut never loses a line appended beside it.
  static std::mutex rotation;
  std::lock_guard guard(rotation);
  std::error_code ignored;
  stdfs::create_directories(file.parent_path(), ignored);
  append_text(file, text, [limit_bytes](const stdfs::path& target, std::uintmax_t size) {
    if (size > limit_bytes) keep_newer_half(target);
    return 0;
  });
}

std::string rfc3339_utc(vintrel::WallTime at) {
  const auto since_epoch = at.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  const auto whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::array<char, 32> stamp{};
  const std::size_t length = std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  std::string text(stamp.data(), length);
  if (nanos != 0) {
    std::string digits = std::to_string(nanos);
    digits.insert(0, 9 - digits.size(), '0');
    if (nanos % 1'000'000 == 0) {
      digits.resize(3);
    } else if (nanos % 1'000 == 0) {
      digits.resize(6);
    }
    text += "." + digits;
  }
  return text + "+00:00";
}

void append_timestamped_line(std::string_view file_name, std::string_view line,
                             const vintrel::Clock& clock) {
  const auto file = log_path(file_name);
  if (!file) return;
  append_text(*file, stamped(line, clock), [](const stdfs::path&, std::uintmax_t size) {
    return size > kTimestampedLogLimitBytes ? O_TRUNC : 0;
  });
}

void append_rotated(std::string_view file_name, std::string_view line,
                    const vintrel::Clock& clock) {
  append_rotating(file_name, stamped(line, clock));
}

void append_raw_rotated(std::string_view file_name, std::string_view text) {
  append_rotating(file_name, text);
}

}  // namespace kelvane::diag_log
