// CodeIndex: the call graph of a project directory, built on demand within limits and kept until
// the project's files change.
//
// Each call walks the directory (gitignore rules, hidden names and noise directories left out),
// refuses a tree of too many or too large source files before reading any of them, fingerprints
// the files by path, modification time and size, and returns the cached graph when the
// fingerprint is unchanged. Otherwise it parses the files side by side, one parser per thread,
// merges them in path order (so the graph is the one a serial build gives), resolves the calls
// and caches the new graph. Blocking: run it on the blocking pool.
//
// clang-format off
//   CodeIndex index(product_dirs);
//   auto graph = index.get_limited(cwd, kToolIndexLimits);
//   if (!graph) return ToolResult::error(graph.error().message);
//   for (const SymbolNode* node : (*graph)->find_by_name("render")) ...
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/capabilities/codeintel/code_graph.h"
#include "engine/capabilities/product_dirs.h"
#include "engine/toolkit/result.h"

namespace vintrel::codeintel {

struct IndexLimits {
  std::uint64_t max_files = 0;
  std::uint64_t max_bytes = 0;
};

// The bounds every tool of this system passes: 20,000 files, 256 MiB.
inline constexpr IndexLimits kToolIndexLimits{.max_files = 20'000, .max_bytes = 256ULL << 20};

struct IndexError {
  std::string message;
};

// One source file the walk found.
struct Walked {
  std::uint64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch; 0 when unknown
  std::filesystem::path path;
  std::uint64_t size = 0;  // bytes; 0 when unknown
};

// The canonical form of `path` (links resolved, absolute), or `path` itself when it has none
// (it does not exist, say).
[[nodiscard]] std::filesystem::path canonical_or_self(const std::filesystem::path& path);

class CodeIndex {
 public:
  // Prunes the noise directories (node_modules, target, .venv-*, ...) and the product's own
  // dot-directory; the cache starts empty.
  explicit CodeIndex(const capabilities::ProductDirs& dirs);
  ~CodeIndex();
  CodeIndex(const CodeIndex&) = delete;
  CodeIndex& operator=(const CodeIndex&) = delete;

  // The graph of `dir`: the cached one when its files are unchanged, else a new one (then
  // cached). Fails only on the limits.
  [[nodiscard]] Result<std::shared_ptr<const CodeGraph>, IndexError>
  get_limited(const std::filesystem::path& dir, IndexLimits limits);

  // How many graphs this index has built, and how many files it has parsed for them (a file
  // unchanged since the last build is not parsed again).
  struct Stats {
    std::uint64_t builds = 0;
    std::uint64_t files_parsed = 0;
  };
  [[nodiscard]] Stats stats() const;

  struct ParsedFile;

 private:
  // By the walked path's text.
  using ParsedFiles = std::unordered_map<std::string, std::shared_ptr<const ParsedFile>>;

  // The source files below `root` in walk order, within the limits; fails on the first file
  // over them, before any file is read.
  [[nodiscard]] Result<std::vector<Walked>, IndexError> collect_files_limited(const std::filesystem::path& root,
                                                             IndexLimits limits) const;

  std::function<bool(std::string_view)> skip_;
  mutable std::mutex mutex_;
  std::optional<std::pair<std::uint64_t, std::shared_ptr<const CodeGraph>>> cache_;
  // What each file of the last build gave.
  ParsedFiles parsed_;
  Stats stats_;
};

}  // namespace vintrel::codeintel
