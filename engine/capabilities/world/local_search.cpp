#include "engine/capabilities/world/local_search.h"

namespace vintrel::world {

// Stand-ins until the gitignore-aware walker and the search engine are in place; both say so
// instead of returning an empty, misleading answer.
Result<std::vector<std::filesystem::path>, FsError>
walk_local(const std::filesystem::path&, DirPredicate, const CancellationToken&) {
  return Err(FsError::io("directory walk is not available"));
}

Result<SearchResult, FsError> search_local(const std::filesystem::path&, const SearchQuery&) {
  return Err(FsError::io("content search is not available"));
}

}  // namespace vintrel::world
