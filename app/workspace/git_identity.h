// What the registry asks git about a folder: its git identity, the full id of the root commit of
// the repository whose working directory is exactly that folder (it lets a folder that was moved
// or renamed be recognised as the same repository), and whether the folder lies in a repository
// at all.
//
//   if (auto root = folder_git_identity("/home/ada/app")) folder.git_root = *root;
//   const bool tracked = root_is_git_repo("/home/ada/app/src");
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

// True when libgit2's repository discovery, started at `path` and searching its parents (across
// file-system boundaries), finds a repository that opens.
[[nodiscard]] bool root_is_git_repo(std::string_view path);

// The canonical path of the git folder of the repository that libgit2's discovery finds from
// `path` (parents searched, across file-system boundaries): two folders of one repository give
// the same text. None when no repository opens there.
[[nodiscard]] std::optional<std::string> repository_git_dir(std::string_view path);

// The current branch's short name of the repository found from `path` (parents searched), or the
// full id of the head commit when the head is detached; none when no repository opens there or
// its head does not resolve (an unborn branch included).
[[nodiscard]] std::optional<std::string> current_branch_or_head(std::string_view path);

}  // namespace kelvane::workspace
