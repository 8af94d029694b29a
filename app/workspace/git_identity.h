// A folder's git identity: the full id of the root commit of the repository whose working
// directory is exactly that folder. It lets a folder that was moved or renamed be recognised as
// the same repository.
//
//   if (auto root = folder_git_identity("/home/ada/app")) folder.git_root = *root;
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::workspace {

// How many parent lookups the walk to the root commit may make.
inline constexpr std::size_t kMaxRootParentLookups = 50'000;

// The 40-character hexadecimal id of the root commit reached from HEAD along first parents.
// None when the folder is not the top of a repository (parents are not searched), when HEAD does
// not resolve to a commit, when no parentless commit is reached within `kMaxRootParentLookups`
// lookups, or on any libgit2 error.
[[nodiscard]] std::optional<std::string> folder_git_identity(std::string_view path);

// The same walk with at most `max_parent_lookups` parent lookups.
[[nodiscard]] std::optional<std::string> folder_git_identity_within(std::string_view path,
                                                                    std::size_t max_parent_lookups);

}  // namespace kelvane::workspace
