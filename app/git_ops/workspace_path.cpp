/*
 * Decides whether a relative path is acceptable by its text, then whether its resolved form stays
 * under the workspace.
 */
#include "app/git_ops/workspace_path.h"

#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {

namespace stdfs = std::filesystem;

bool is_safe_relative_path(std::string_view relative) {
  const std::string_view trimmed = vintrel::utf8::trim(relative);
  if (trimmed.empty() || trimmed.front() == '/') return false;
  if (trimmed.find('\0') != std::string_view::npos) return false;
  // Whole components are compared, so "a/../b" is refused while "a..b" passes.
  for (const stdfs::path& part : stdfs::path(trimmed)) {
    if (part == "..") return false;
  }
  return true;
}

std::optional<stdfs::path> resolve_in_workspace(std::string_view workspace,
                                                std::string_view relative) {
  if (!is_safe_relative_path(relative)) return std::nullopt;
  std::error_code failed;
  // The root is made canonical first because is_within compares it with a resolved path; a
  // workspace reached through a link would otherwise not match.
  const stdfs::path root = stdfs::canonical(stdfs::path(workspace), failed);
  if (failed) return std::nullopt;
  auto resolved = vintrel::world::canonicalize_lenient(root / vintrel::utf8::trim(relative));
  if (!resolved || !vintrel::world::is_within(*resolved, root)) return std::nullopt;
  return std::move(resolved).value();
}

}  // namespace kelvane::git_ops
