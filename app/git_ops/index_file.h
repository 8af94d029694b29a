// A read of a work tree's index file (`.git/index`) for the status summary, without libgit2:
// libgit2 parses every entry into a map and hashes the whole file before it hands out the first
// one, which takes half of a status of a large tree, where this read takes a few milliseconds.
// Only what the summary compares is kept: each entry's path, object, mode, flags and stat data,
// and the cached trees (the index's TREE extension). Like git, the read trusts the file's own
// checksum to the writer.
//
// Anything this read does not know (an index version other than 2, 3 or 4, an object format
// other than SHA-1, a required extension such as a split or sparse index, a damaged file) gives
// none, and the caller asks libgit2. Included by this folder's sources only.
//
//   if (auto index = read_index_file(path)) ... index->entries ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::git_ops {

struct IndexFileEntry {
  std::string_view path;  // relative to the work tree, as stored; held by the index's `names`
  std::uint32_t ctime_seconds = 0;
  std::uint32_t ctime_nanoseconds = 0;
  std::uint32_t mtime_seconds = 0;
  std::uint32_t mtime_nanoseconds = 0;
  std::uint32_t dev = 0;
  std::uint32_t ino = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t file_size = 0;
  std::array<unsigned char, 20> id{};
  bool assume_valid = false;
  bool extended = false;             // skip-worktree or intent-to-add (version 3 and later)
  std::uint16_t extended_flags = 0;  // as stored, those two among them
  unsigned stage = 0;                // 0, or the side of a conflict (1-3)
};

// One directory of the cached trees: the tree object that the index's entries below it make,
// when the index still knows it (`valid`), and the directories below it in name order.
struct CachedTree {
  std::string name;  // the last component; empty for the top
  bool valid = false;
  std::array<unsigned char, 20> id{};
  std::vector<CachedTree> children;

  [[nodiscard]] const CachedTree* child(std::string_view child_name) const;
};

// Move-only: the entries' paths are views of `names`, which a move hands over whole.
struct IndexFile {
  IndexFile() = default;
  IndexFile(IndexFile&&) noexcept = default;
  IndexFile& operator=(IndexFile&&) noexcept = default;
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;
  ~IndexFile() = default;

  std::vector<char> names;              // every entry's path, one after another
  std::vector<IndexFileEntry> entries;  // in the index's order: by path, bytewise
  std::optional<CachedTree> cached_trees;
};

// The index of `bytes` (a whole index file); none when it is not one this read understands.
[[nodiscard]] std::optional<IndexFile> parse_index_file(std::string_view bytes);

// The index file at `path`, read whole; none when it cannot be read or parsed.
[[nodiscard]] std::optional<IndexFile> read_index_file(const std::string& path);

}  // namespace kelvane::git_ops
