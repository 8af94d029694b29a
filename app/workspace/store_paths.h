// The one normalisation of project paths, and the name a folder gets from its path.
//
// Every path the registry stores or compares goes through `normalize_path_for_store`, so that the
// same folder reached through a symbolic link, a trailing "/." or surrounding blanks is one key.
//
//   normalize_path_for_store("  /home/ada/code/../app  ");  // "/home/ada/app" when it exists
//   folder_name_from_path("/home/ada/app/");                // "app"
//   folder_name_from_path("/");                             // "workspace"
#pragma once

#include <string>
#include <string_view>

namespace kelvane::workspace {

// The name of a folder whose path has no last component ("/", "a/..").
inline constexpr std::string_view kFallbackFolderName = "workspace";

// Trimmed of white space; then the canonical absolute path (links, "." and ".." resolved) when the
// path exists, as UTF-8 text with ill-formed bytes replaced by U+FFFD; else the trimmed text.
[[nodiscard]] std::string normalize_path_for_store(std::string_view path);

// The last component of `path` as UTF-8 text (ill-formed bytes replaced), read lexically; "."
// components and trailing separators are skipped. `kFallbackFolderName` when the last component
// is ".." or there is none.
[[nodiscard]] std::string folder_name_from_path(std::string_view path);

// True when `inner` lies strictly inside `outer`, compared by path components: "/a/b" is inside
// "/a", "/a/bc" is not inside "/a/b", and no path is inside itself.
[[nodiscard]] bool is_strictly_inside(std::string_view outer, std::string_view inner);

}  // namespace kelvane::workspace
