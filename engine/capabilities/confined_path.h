// Where a path really leads: every symbolic link, "." and ".." resolved, and whether that stays
// inside a folder.
//
// Whatever the program reads from a repository, a plugin or another agent's folder (skills,
// commands, agents, hooks files, MCP configuration, manifests, state files) is read only where
// it resolves inside the folder being read: a repository that ships `SKILL.md` as a link to the
// user's private key must not put the key into a prompt. Readers skip such an entry as if it
// were absent, with one log line saying so (`stays_within`).
//
// clang-format off
//   if (!confined_path::stays_within("skills", root, entry)) continue;  // logged, skipped
//   if (confined_path::resolves_within(plugin_dir, manifest)) read(manifest);
// clang-format on
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vintrel::capabilities::confined_path {

// The absolute path with every symbolic link, "." and ".." resolved, component by component:
// what does not exist yet is taken as written, and a link is followed even when what it names
// does not exist (yet), so a dangling link cannot smuggle a later read or write out of a folder.
// None for a loop of links or a link that cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> resolve(const std::filesystem::path& path);

// True when `path`, resolved, is `root`, resolved, or lies below it; false when either cannot be
// resolved.
[[nodiscard]] bool resolves_within(const std::filesystem::path& root,
                                   const std::filesystem::path& path);

// `resolves_within`; when false, logs "[component] skipping {path}: it leads out of {root}".
[[nodiscard]] bool stays_within(std::string_view component, const std::filesystem::path& root,
                                const std::filesystem::path& path);

}  // namespace vintrel::capabilities::confined_path
