// Where the engine and the application keep their per-user files.
//
// The engine home holds the engine's own files (the global "memory.md", skills, plugins); it is
// `VINTREL_HOME` when that is set, else the application data directory, "~/.config/kelvane". An
// empty `VINTREL_HOME` counts as unset: taken as a path it would put the engine's files in
// whatever the working directory happens to be.
// Neither function creates anything; callers create a directory before they write into it.
//
//   const std::filesystem::path memory = vintrel_home_dir() / "memory.md";
#pragma once

#include <filesystem>

namespace vintrel::capabilities {

// The application data directory: `HOME` joined with ".config" and "kelvane" ("./.config/kelvane"
// when `HOME` is unset or empty).
[[nodiscard]] std::filesystem::path app_data_dir();

// The engine home: `VINTREL_HOME` when it is set, not empty and valid UTF-8, else
// `app_data_dir()`. Every engine directory (product directories, skills, plugins) derives from it.
[[nodiscard]] std::filesystem::path vintrel_home_dir();

}  // namespace vintrel::capabilities
