// Path text for display and comparison, the user's home directory, and the directory names that
// searches leave out.
//
//   std::string shown = pathnorm::to_display(path);          // what tools print
//   auto real = pathnorm::canonicalize(path);                // links resolved; must exist
//   if (pathnorm::is_skipped_dir_name(entry.filename().native())) continue;
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "engine/toolkit/result.h"

namespace vintrel::capabilities::pathnorm {

// Removes an extended-length prefix: "\\?\UNC\server\share" becomes "\\server\share" and
// "\\?\C:\x" becomes "C:\x"; any other text is returned unchanged.
[[nodiscard]] std::string strip_verbatim(std::string_view text);

// The path's bytes read as UTF-8 (ill-formed sequences become U+FFFD), without a verbatim prefix.
[[nodiscard]] std::filesystem::path strip_verbatim_path(const std::filesystem::path& path);

// The text tools print for a path: `strip_verbatim_path` as text.
[[nodiscard]] std::string to_display(const std::filesystem::path& path);

// The canonical absolute path (links resolved; the path must exist), for display and comparison.
// The operating system's error is passed through unchanged.
[[nodiscard]] Result<std::filesystem::path, std::error_code>
canonicalize(const std::filesystem::path& path);

// `HOME` as raw bytes when set and not empty. There is no fallback to the user database.
[[nodiscard]] std::optional<std::filesystem::path> home_dir_from_env();

// True for dependency, build, cache, editor and log folders that walks leave out (compared with
// case), for ".venv-*" folders, and for "appdata" in any ASCII case.
[[nodiscard]] bool is_skipped_dir_name(std::string_view name);

}  // namespace vintrel::capabilities::pathnorm
