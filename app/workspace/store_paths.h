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

// The form in which a path from a caller or a stored file is compared with a root: trimmed, then
// resolved as the kernel would resolve it as far as it exists (the longest existing leading part
// made canonical, links included), with the part that does not exist yet appended lexically
// normalised ("." dropped, ".." folded), as UTF-8 text with ill-formed bytes replaced. The empty
// text for a blank path. Equal to `normalize_path_for_store` for every existing path; for a
// missing one it folds "a/./b" and "a/x/../b", so that a ".." can never carry a path that only
// looks like it is below a root out of it.
[[nodiscard]] std::string comparable_path(std::string_view path);

// `comparable_path` of the path exactly as given, blanks included: "/a/proj " names another
// folder than "/a/proj", and a check that is to hold for the path a caller then uses must see
// that one. The empty text for the empty path.
[[nodiscard]] std::string comparable_path_as_given(std::string_view path);

// True when the two texts name the same path component by component (a trailing separator or a
// "." component does not count). Neither side is resolved: pass `comparable_path` forms.
[[nodiscard]] bool same_components(std::string_view a, std::string_view b);

// `same_components` or `is_strictly_inside`: `path` is `root` or lies below it.
[[nodiscard]] bool is_at_or_inside(std::string_view root, std::string_view path);

}  // namespace kelvane::workspace
