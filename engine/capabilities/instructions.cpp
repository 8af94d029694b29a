#include "engine/capabilities/instructions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::capabilities::instructions {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kGlobalFileName = "VINTREL.md";
constexpr std::array<std::string_view, 5> kProjectFileNames = {
    ".vintrel.md", "VINTREL.md", "AGENTS.md", "CLAUDE.md", "claude.md"};
constexpr std::string_view kUserFileName = ".vintrel.user.md";

bool is_regular(const stdfs::path& path) {
  std::error_code error;
  return stdfs::is_regular_file(path, error);
}

bool lies_inside(const stdfs::path& path, const stdfs::path& dir) {
  const auto [dir_end, path_at] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return dir_end == dir.end() && path_at != path.end();
}

std::optional<std::string> read_regular_file(const stdfs::path& path) {
  // The path is already canonical; refusing a link here closes the gap between the check and the
  // open, and O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string content;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return content;
}

std::optional<std::string> read_confined(const stdfs::path& path,
                                         std::span<const stdfs::path> allowed_dirs) {
  if (!is_regular(path)) return std::nullopt;
  const auto real = pathnorm::canonicalize(path);
  if (!real) return std::nullopt;
  const bool allowed = std::any_of(allowed_dirs.begin(), allowed_dirs.end(),
                                   [&](const stdfs::path& dir) { return lies_inside(*real, dir); });
  if (!allowed) return std::nullopt;

  const std::optional<std::string> content = read_regular_file(*real);
  if (!content || !utf8::is_valid(*content)) return std::nullopt;
  const std::string_view text = utf8::trim(*content);
  if (text.empty()) return std::nullopt;
  if (text.size() <= kMaxInstructionBytes) return std::string(text);
  std::string capped(utf8::truncate(text, kMaxInstructionBytes));
  capped += '\n';
  capped += kTruncationNotice;
  return capped;
}

std::optional<stdfs::path> canonical_dir(const stdfs::path& dir) {
  const auto real = pathnorm::canonicalize(dir);
  if (!real) return std::nullopt;
  return *real;
}

// The first candidate that is a regular file; the later names are not consulted even when that
// one turns out empty.
std::optional<stdfs::path> project_file(const stdfs::path& project_dir) {
  for (std::string_view name : kProjectFileNames) {
    const stdfs::path candidate = project_dir / name;
    if (is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string block(std::string_view kind, const stdfs::path& path, std::string_view text) {
  return "=== " + std::string(kind) + " INSTRUCTIONS (" + pathnorm::to_display(path) + ") ===\n" +
         std::string(text);
}

}  // namespace

std::optional<std::string> read_instruction_file(const stdfs::path& path) {
  const stdfs::path parent = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
  const std::optional<stdfs::path> dir = canonical_dir(parent);
  if (!dir) return std::nullopt;
  return read_confined(path, std::span(&*dir, 1));
}

std::string render_instructions(const stdfs::path& global_dir, const stdfs::path& project_dir) {
  std::vector<stdfs::path> allowed_dirs;
  for (const stdfs::path& dir : {global_dir, project_dir}) {
    if (std::optional<stdfs::path> real = canonical_dir(dir)) allowed_dirs.push_back(*real);
  }

  std::vector<std::string> blocks;
  const stdfs::path global_file = global_dir / kGlobalFileName;
  if (auto text = read_confined(global_file, allowed_dirs)) {
    blocks.push_back(block("GLOBAL", global_file, *text));
  }
  if (const std::optional<stdfs::path> file = project_file(project_dir)) {
    if (auto text = read_confined(*file, allowed_dirs)) {
      blocks.push_back(block("PROJECT", *file, *text));
    }
  }
  const stdfs::path user_file = project_dir / kUserFileName;
  if (auto text = read_confined(user_file, allowed_dirs)) {
    blocks.push_back(block("USER", user_file, *text));
  }

  if (blocks.empty()) return {};
  std::string out(kPrecedencePreamble);
  for (const std::string& b : blocks) {
    out += "\n\n";
    out += b;
  }
  return out;
}

}  // namespace vintrel::capabilities::instructions
