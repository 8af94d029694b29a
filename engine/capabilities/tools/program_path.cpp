/*
 * Tries the PATH directories from left to right and returns the first candidate that passes the
 * file test, so an earlier directory wins over a later one.
 */
#include "engine/capabilities/tools/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace vintrel::tools {
namespace {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // Directories usually carry the execute bit too, hence the regular-file test; stat follows
  // links, so a link to a program counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view dirs(path);
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace vintrel::tools
