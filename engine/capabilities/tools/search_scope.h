// What the search and listing tools leave out, and how they show the paths they found.
//
// `skip_dir_filter` is the directory-skip predicate of grep, glob and list_directory: dependency,
// build, cache, editor and log folders, and the product's own dot-directory inside a project.
// Only directories below the place searched are tested, so naming such a folder still searches it.
//
// `path_below` strips a directory off a found path the way the tools show it: component by
// component, with "." components ignored, so that "/w/./src/a.c" below "/w" is "src/a.c".
//
//   world::SearchQuery query;
//   query.skip_dir = skip_dir_filter(dirs);
//   std::string shown = shown_from(line.path, context.working_dir);  // "src/a.c" or "/elsewhere/x"
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/capabilities/product_dirs.h"
#include "engine/capabilities/world/world.h"

namespace vintrel::tools {

// True for a directory name that `pathnorm::is_skipped_dir_name` names, or that equals the
// product dot-directory name of `dirs` exactly. Safe to call from several threads.
[[nodiscard]] world::DirPredicate skip_dir_filter(const capabilities::ProductDirs& dirs);

// The part of `path` below `dir`, without "." components (empty when `path` is `dir`); none when
// `path` does not lie under `dir` or `dir` is empty.
[[nodiscard]] std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                              const std::filesystem::path& dir);

// The display text of `path` relative to `dir` when it lies below it, else of `path` itself.
[[nodiscard]] std::string shown_from(const std::filesystem::path& path,
                                     const std::filesystem::path& dir);

}  // namespace vintrel::tools
