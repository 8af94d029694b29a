// The directory walk and the content search behind `LocalFs::walk` and `LocalFs::search`.
//
// `LocalFs` resolves and fences the starting path, then calls these. Each runs as one job on the
// shared blocking pool (blocking_job.h): `walk_local` lists the regular files the gitignore-aware
// walk finds below `start`, `search_local` builds the query's matcher on the calling thread (a bad
// pattern fails before any file is read) and then searches the walked files.
//
//   VINTREL_TRY(auto resolved, fs.resolve_read(path));
//   auto files = walk_local(resolved, skip_dir, cancel);
#pragma once

#include <filesystem>
#include <vector>

#include "engine/capabilities/world/world.h"

namespace vintrel::world {

// The regular files below `start` (links to regular files included, linked directories not
// entered); cancellation ends the walk and returns what it found.
[[nodiscard]] Result<std::vector<std::filesystem::path>, FsError>
walk_local(const std::filesystem::path& start, DirPredicate skip_dir,
           const CancellationToken& cancel);

// The lines of the walked files that match `query`, within its caps.
[[nodiscard]] Result<SearchResult, FsError> search_local(const std::filesystem::path& start,
                                                         const SearchQuery& query);

}  // namespace vintrel::world
