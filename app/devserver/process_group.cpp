#include "app/devserver/process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "app/app_home/app_home.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::devserver {
namespace {

namespace fs = std::filesystem;

// Every read-modify-write of a pidfile, across the sessions of this process.
std::mutex& pidfile_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The bytes of a file opened without following a link in its place; empty when it cannot be read.
std::string read_no_follow(const fs::path& path) {
  vintrel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::vector<std::uint32_t> parse_pgids(std::string_view text) {
  std::vector<std::uint32_t> pgids;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = vintrel::utf8::trim(text.substr(0, end));
    std::uint32_t value = 0;
    const auto [at, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (!line.empty() && error == std::errc() && at == line.data() + line.size()) {
      pgids.push_back(value);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pgids;
}

void write_locked(const fs::path& path, const std::vector<std::uint32_t>& pgids) {
  std::error_code ignored;
  if (pgids.empty()) {
    fs::remove(path, ignored);
    return;
  }
  std::string text;
  for (std::uint32_t pgid : pgids) {
    if (!text.empty()) text += '\n';
    text += std::to_string(pgid);
  }
  (void)vintrel::capabilities::fs::atomic_replace(path, text, {.mode = 0600});
}

// True for a folder of this user that only this user may write.
bool is_private_dir(const fs::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 022) == 0;
}

// The whole command line of a process, its arguments joined by spaces; empty when unreadable.
std::string command_line(std::uint32_t pid) {
  std::string text = read_no_follow("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return vintrel::utf8::decode_lossy(text);
}

}  // namespace

fs::path pidfile_path() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
    const fs::path dir(runtime);
    if (dir.is_absolute() && is_private_dir(dir)) return dir / kPidfileName;
  }
  const fs::path dir = app_home::app_data_dir() / "run";
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  ::chmod(dir.c_str(), 0700);
  return dir / kPidfileName;
}

Pidfile Pidfile::standard() {
  return Pidfile(pidfile_path());
}

std::vector<std::uint32_t> Pidfile::read() const {
  std::lock_guard guard(pidfile_mutex());
  return parse_pgids(read_no_follow(path_));
}

void Pidfile::write(const std::vector<std::uint32_t>& pgids) const {
  std::lock_guard guard(pidfile_mutex());
  write_locked(path_, pgids);
}

void Pidfile::record(std::uint32_t pgid) const {
  std::lock_guard guard(pidfile_mutex());
  std::vector<std::uint32_t> pgids = parse_pgids(read_no_follow(path_));
  if (std::find(pgids.begin(), pgids.end(), pgid) != pgids.end()) return;
  pgids.push_back(pgid);
  write_locked(path_, pgids);
}

void Pidfile::remove_entry(std::uint32_t pgid) const {
  std::lock_guard guard(pidfile_mutex());
  std::vector<std::uint32_t> pgids = parse_pgids(read_no_follow(path_));
  std::erase(pgids, pgid);
  write_locked(path_, pgids);
}

void Pidfile::clear() const {
  std::lock_guard guard(pidfile_mutex());
  std::error_code ignored;
  fs::remove(path_, ignored);
}

void killpg(std::uint32_t pgid) {
  if (pgid <= 1 || pgid > static_cast<std::uint32_t>(INT32_MAX)) return;
  ::kill(-static_cast<pid_t>(pgid), SIGKILL);
}

bool is_our_dev_server_leader(std::uint32_t pid) {
  if (pid <= 1 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
  struct stat info {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &info) != 0 || info.st_uid != ::getuid()) return false;
  if (::getpgid(static_cast<pid_t>(pid)) != static_cast<pid_t>(pid)) return false;
  std::string command = command_line(pid);
  std::transform(command.begin(), command.end(), command.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(
      std::begin(kDevServerMarkers), std::end(kDevServerMarkers),
      [&](std::string_view marker) { return command.find(marker) != std::string::npos; });
}

void kill_orphaned_dev_servers(const Pidfile& pidfile) {
  for (std::uint32_t pgid : pidfile.read()) {
    if (is_our_dev_server_leader(pgid)) killpg(pgid);
  }
  pidfile.clear();
}

}  // namespace kelvane::devserver
