// How file tools turn a path argument into a path on disk, and the hint they add when it is not
// there.
//
// `resolve_path` expands a leading "~" from `HOME`, keeps absolute paths (POSIX, drive and network
// forms) and joins anything else onto the call's working directory, as written: nothing is
// normalised or tested, so "../x" stays "../x" below the working directory. Confinement is not
// done here; a fenced `LocalFs` (world/local_fs.h) does that.
//
// `not_found_hint` names the nearest existing directory of a missing path and what it holds, when
// that directory lies inside the working directory. It runs on the shared blocking pool and gives
// up after 3 s, so a slow file system never stalls a tool call; every problem gives the empty text.
//
//   const std::filesystem::path resolved = resolve_path(args.file_path, context.working_dir);
//   return err("Error: no such file: " + args.file_path + " (resolved to " + shown + ")" +
//              not_found_hint(resolved, context.working_dir));
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/clock.h"

namespace vintrel::tools {

// How long `not_found_hint` waits for its directory listing.
inline constexpr Duration kNotFoundHintTimeout = std::chrono::seconds(3);
// The most entries the hint names.
inline constexpr std::size_t kNotFoundHintMaxEntries = 40;

// True for the texts `resolve_path` takes as they are: "/x", "C:\x", "C:/x" and "\\server\share",
// wherever the model came from.
[[nodiscard]] bool is_absolute_text(std::string_view path);

// The path `path` (as the model wrote it) names, seen from `working_dir`. Reads `HOME`; never
// fails and never touches the disk.
[[nodiscard]] std::filesystem::path resolve_path(std::string_view path,
                                                 const std::filesystem::path& working_dir);

// Each entry of `paths` that is not blank resolved as `resolve_path` does (the entry untrimmed),
// as text with invalid UTF-8 replaced by U+FFFD; blank entries are dropped.
[[nodiscard]] std::vector<std::string> resolve_path_list(const std::vector<std::string>& paths,
                                                         const std::filesystem::path& working_dir);

// Empty, or a text beginning with a line break that names the nearest existing directory of
// `missing` and its entries, for appending to a not-found message. Waits at most
// `kNotFoundHintTimeout` by `clock`; a late listing is discarded.
[[nodiscard]] std::string not_found_hint(const std::filesystem::path& missing,
                                         const std::filesystem::path& working_dir,
                                         const Clock& clock = Clock::real());

// The work `not_found_hint` runs on the blocking pool, done on the calling thread.
[[nodiscard]] std::string not_found_hint_blocking(const std::filesystem::path& missing,
                                                  const std::filesystem::path& working_dir);

// The tools that run shell commands.
inline constexpr std::string_view kCommandShellTools[] = {"bash", "bash_start"};

// True exactly for the names of `kCommandShellTools`.
[[nodiscard]] bool is_command_shell_tool(std::string_view name);

}  // namespace vintrel::tools
