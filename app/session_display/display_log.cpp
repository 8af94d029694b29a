#include "app/session_display/display_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "app/app_home/app_home.h"
#include "app/session_store/rows.h"
#include "engine/kernel/log.h"
#include "engine/kernel/text.h"
#include "engine/kernel/utf8.h"

namespace kelvane::session_display {
namespace {

constexpr mode_t kLogFileMode = 0600;  // the lines quote users' messages

void append_line(std::string_view name, std::string_view line) {
  const std::filesystem::path path = display_log_path(name);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return;
  std::string record(line);
  record.push_back('\n');
  // One write per line: with O_APPEND each lands whole at the end, whoever else writes.
  std::string_view rest = record;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

}  // namespace

bool display_debug_switch(std::optional<std::string_view> value) {
  if (!value || !vintrel::utf8::is_valid(*value)) return false;
  return *value == "1" || vintrel::text::ascii_iequals(*value, "true");
}

bool display_debug_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("KELVANE_SESSION_DEBUG");
    return display_debug_switch(value == nullptr ? std::nullopt
                                                 : std::optional<std::string_view>(value));
  }();
  return enabled;
}

std::filesystem::path display_log_path(std::string_view name) {
  return app_home::app_data_dir() / "logs" / name;
}

void log_display_debug(std::string_view line) {
  if (!display_debug_enabled()) return;
  vintrel::log::line("session-display-debug", line);
  append_line(kSessionDebugLogName, line);
}

void log_session_debug(std::string_view line) {
  vintrel::log::line("session-debug", line);
  append_line(kSessionDebugLogName, line);
}

void append_display_sync_log(std::string_view line) {
  std::string stamped = "[" + std::to_string(session_store::now_ms()) + "] ";
  stamped.append(line);
  append_line(kDisplaySyncLogName, stamped);
}

}  // namespace kelvane::session_display
