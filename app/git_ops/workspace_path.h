// Paths relative to a workspace folder, as the change view and the segment revert take them.
//
// A relative path is trimmed of white space at both ends and accepted only when what remains is
// non-empty and every component is a plain name or "." (no leading "/", no ".."). Reads and
// writes that must not leave the workspace also resolve the joined path canonically, so a
// symbolic link inside the workspace never reaches a file outside it.
//
// clang-format off
//   if (!is_safe_relative_path(rel)) return Err(invalid_path_error(rel));
//   std::optional<std::filesystem::path> file = resolve_in_workspace(workspace, rel);
//   if (!file) return Err(outside_workspace_error(rel));  // each caller words its own refusal
// clang-format on
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kelvane::git_ops {

// True when `relative`, trimmed, is non-empty and every component is a plain name or ".".
[[nodiscard]] bool is_safe_relative_path(std::string_view relative);

// The canonical path of `relative` (trimmed) under `workspace`, links resolved and a missing tail
// kept as written. None when `is_safe_relative_path` rejects it, when the workspace cannot be made
// canonical, or when the result lies outside the workspace's canonical form (a link leaving it).
[[nodiscard]] std::optional<std::filesystem::path> resolve_in_workspace(std::string_view workspace,
                                                                        std::string_view relative);

}  // namespace kelvane::git_ops
