// The directory walk and the content search behind `LocalFs::walk` and `LocalFs::search`.
//
// `LocalFs` resolves and fences the starting path, then calls these. Each runs as one job on the
// shared blocking pool (blocking_job.h): `walk_local` lists the regular files the gitignore-aware
// walk finds below `start`, `search_local` builds the query's matcher on the calling thread (a bad
// pattern fails before any file is read) and then searches the walked files.
//
//   VINTREL_TRY(auto resolved, fs.resolve_read(path));
//   auto files = walk_local(resolved, skip_dir, cancel);
//
// Both read directories and files on several threads at once where that pays, and give the same
// answer as one thread would: the walk order, and for the search the lines of the files in walk
// order up to the cap, with `files_searched` counting the files up to the one that reached it.
// The walk's answer keeps its paths in one `PathList`; a search result holds each matching file's
// path once, shared by its lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "engine/capabilities/search/grep.h"
#include "engine/capabilities/search/walker.h"
#include "engine/capabilities/world/world.h"

namespace vintrel::world {

// The regular files below `start` (links to regular files included, linked directories not
// entered); cancellation ends the walk and returns what it found.
[[nodiscard]] Result<PathList, FsError> walk_local(const std::filesystem::path& start,
                                                   DirPredicate skip_dir,
                                                   const CancellationToken& cancel);

// The lines of the walked files that match `query`, within its caps.
[[nodiscard]] Result<SearchResult, FsError> search_local(const std::filesystem::path& start,
                                                         const SearchQuery& query);

// How far a search on several threads may get ahead of its collection, which takes the results
// in walk order: walked files not yet collected, and lines found in them. A thread that the
// system stops for a while holds the collection up, and the window lets the others search on
// meanwhile (on a busy machine a window of a thousand files did not); the lines are bounded so
// that a file slow to search cannot make the others fill the window with lines.
struct SearchWindow {
  std::size_t files = 32768;
  std::size_t lines = 65536;
};

// `walk_local` and `search_local` with a given number of threads (1: the pool job alone).
[[nodiscard]] Result<PathList, FsError> walk_local(const std::filesystem::path& start,
                                                   DirPredicate skip_dir,
                                                   const CancellationToken& cancel,
                                                   std::size_t threads);
[[nodiscard]] Result<SearchResult, FsError> search_local(const std::filesystem::path& start,
                                                         const SearchQuery& query,
                                                         std::size_t threads,
                                                         SearchWindow window = {});

// The walk as the world configures it: hidden names, ignore files of every kind (git ones inside a
// work tree only) and parent directories' ignore files honoured, `skip_dir` pruning directories.
struct LocalWalker {
  std::filesystem::path start;
  search::walker::WalkOptions options;
};
[[nodiscard]] LocalWalker local_walker(const std::filesystem::path& start, DirPredicate skip_dir);

// The query's pattern compiled, case-insensitive when asked; a bad pattern is `Io`
// "invalid pattern '{pattern}': {engine's error}".
[[nodiscard]] Result<search::grep::Matcher, FsError> build_matcher(const SearchQuery& query);

// The line searcher with `context` lines before and after each match.
[[nodiscard]] search::grep::Searcher build_searcher(std::size_t context);

// Receives one file's lines into the result being built. Stops the file once the result holds
// `max_matches` matched lines, so nothing follows the last match collected. `path` must outlive
// the sink; its lines share one copy of it, made at the first line (a file without lines costs
// none).
class CollectingSink final : public search::grep::Sink {
 public:
  CollectingSink(std::string_view path, SearchResult& result, std::size_t max_matches)
      : path_(path), result_(result), max_matches_(max_matches) {}

  bool matched(std::uint64_t line_number, std::string_view line) override;
  bool context(std::uint64_t line_number, std::string_view line) override;
  bool context_break() override;

 private:
  const SharedPath& shared_path();

  std::string_view path_;
  SharedPath shared_;
  SearchResult& result_;
  std::size_t max_matches_;
};

}  // namespace vintrel::world
