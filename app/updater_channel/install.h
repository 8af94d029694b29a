// Installation of an update package on Linux. The package is the relocatable archive that
// `cpack -G TGZ` makes of `cmake --install`. A program that runs from such an archive, unpacked
// wherever the user put it, is replaced there whole (`replace_folder`). Any other program gets
// each version unpacked into a folder of its own under the install root, and the version that
// runs is the one the link "current" names:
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
// A relocatable folder is replaced by exchanging it with the package's unpacked folder in one
// rename, so the folder always holds one whole version; the old one is removed afterwards (the
// running program keeps its open files).
//
//   auto installed = install::install_package(install::default_root(), "2.5.0", package);
//   if (installed) platform.restart();  // execs program_to_start(running_program(), root)
//
//   if (auto folder = install::relocatable_folder(install::running_program())) {
//     auto replaced = install::replace_folder(*folder, package);  // restart execs the same path
//   }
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
// The file that makes a folder a relocatable installation. The archive carries it and
// `cmake --install` does not write it, so a shared prefix (/usr, ~/.local) that holds the program
// beside other things is never taken for the program's own folder and replaced.
inline constexpr std::string_view kRelocatableMarker = "share/kelvane/relocatable";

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

// The path the running program was started from, read once: the first call (at start-up, before
// an update can replace the file) fixes it. Empty when it cannot be read.
[[nodiscard]] const std::filesystem::path& running_program();

// The relocatable folder `program` is the "bin/kelvane" of, when that folder holds the marker.
[[nodiscard]] std::optional<std::filesystem::path>
relocatable_folder(const std::filesystem::path& program);

// Replaces the relocatable folder `folder` with the package's one top folder, which must hold the
// program and the marker too. Nothing changes unless the package unpacks completely beside
// `folder` (on its file system); the two folders are then exchanged in one rename and the old
// version removed. Installations into the same parent folder wait for each other.
[[nodiscard]] vintrel::Result<void, std::string> replace_folder(const std::filesystem::path& folder,
                                                                std::string_view package);

// The folder "current" names, when it names one.
[[nodiscard]] std::optional<std::filesystem::path>
current_folder(const std::filesystem::path& root);

}  // namespace kelvane::updater_channel::install
