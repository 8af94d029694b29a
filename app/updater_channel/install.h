// Installation of an update package on Linux: the program is a relocatable folder (the archive
// `cpack -G TGZ` makes of `cmake --install`), each version unpacked into a folder of its own
// under the install root, and the version that runs is the one the link "current" names.
//
//   <root>/versions/2.5.0/bin/kelvane     the unpacked package
//   <root>/current -> versions/2.5.0      switched in one rename, the last step
//   <root>/install.lock                   held for the whole installation
//
// An installation unpacks into a staging folder, checks that the program is there, moves the
// folder into place and only then replaces the link, so a failure at any step leaves the running
// version current. Two installations (threads or processes) never overlap: the second waits for
// the lock.
//
//   auto installed = install::install_package(install::default_root(), "2.5.0", package);
//   if (installed) platform.restart();  // execs program_to_start(running, root)
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::updater_channel::install {

// The program inside a version folder.
inline constexpr std::string_view kProgram = "bin/kelvane";
inline constexpr std::string_view kCurrentLink = "current";
inline constexpr std::string_view kVersionsFolder = "versions";
inline constexpr std::string_view kLockFile = "install.lock";

// "~/.local/share/kelvane"; none when there is no home folder.
[[nodiscard]] std::optional<std::filesystem::path> default_root();

// Unpacks the gzip-compressed tar archive `package` of `version` (a semantic version) and makes it
// current. The folder it was unpacked into, or why nothing changed.
[[nodiscard]] vintrel::Result<std::filesystem::path, std::string>
install_package(const std::filesystem::path& root, std::string_view version,
                std::string_view package);

// The program a restart starts: `running` itself, or, when `running` is a version installed under
// `root`, the program of the version "current" names now, so that a restart after an update
// starts the new version.
[[nodiscard]] std::filesystem::path program_to_start(const std::filesystem::path& running,
                                                     const std::filesystem::path& root);

// The folder "current" names, when it names one.
[[nodiscard]] std::optional<std::filesystem::path>
current_folder(const std::filesystem::path& root);

}  // namespace kelvane::updater_channel::install
