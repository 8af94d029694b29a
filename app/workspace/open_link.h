// Reading a folder to open out of a command-line argument, a "file://" URL or an open link.
//
// `resolve_open_path` turns what a user or the system handed over (a path, perhaps quoted, or a
// "file://" URL) into a folder path; `parse_open_workspace_args` recognises the product's open
// link "kelvane://open?path=..." and resolves its path without a working directory, so a link can
// only ever name an absolute folder.
//
//   auto folder = workspace::resolve_open_path("\"src\"", "/home/ann");         // "/home/ann/src"
//   auto linked = workspace::parse_open_workspace_args("kelvane://open?path=%2Ftmp%2Fa");  //
//   "/tmp/a"
//
// Neither looks at whether the folder exists: a path that cannot be made canonical is returned as
// it was written, and the registry decides what to do with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane::workspace {

inline constexpr std::string_view kOpenLinkPrefix = "kelvane://open?";

// Trims white space and then double quotes; empty gives none. A "file://" URL is percent-decoded
// to its path; a path beginning with "/" is taken as it is; a relative one is joined to
// `working_dir` (none without one). The result is made canonical when that succeeds.
[[nodiscard]] std::optional<std::string>
resolve_open_path(std::string_view text, const std::optional<std::string>& working_dir);

// The folder of a "kelvane://open?" link: the value of its first "path" pair ("+" is a space,
// then percent-decoded), resolved without a working directory. None for any other text, for a
// pair before it without "=", and for a relative or empty path.
[[nodiscard]] std::optional<std::string> parse_open_workspace_args(std::string_view text);

}  // namespace kelvane::workspace
