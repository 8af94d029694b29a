/*
 * Appends path bytes to the last block and records a view of them per entry. Both push methods get
 * room from `reserve`, fill it, then add the view; growing `blocks_` moves only the owning
 * pointers, so earlier views stay valid.
 */
#include "engine/capabilities/search/path_list.h"

#include <algorithm>
#include <cstring>

namespace vintrel::search {
namespace {

// Blocks start small, so a list of a few paths stays small, and double up to the largest size; a
// path longer than that gets a block of its own size.
constexpr std::size_t kFirstBlockBytes = 4 * 1024;
constexpr std::size_t kLargestBlockBytes = 1024 * 1024;

}  // namespace

// Pushes every entry anew, since copied views would still point into the blocks of `other`.
PathList::PathList(const PathList& other) {
  entries_.reserve(other.entries_.size());
  for (std::string_view entry : other.entries_) push_back(entry);
}

// The copy is complete before the move, so a failed allocation leaves this list unchanged.
PathList& PathList::operator=(const PathList& other) {
  if (this != &other) *this = PathList(other);
  return *this;
}

char* PathList::reserve(std::size_t size) {
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < size) {
    const std::size_t grown =
        blocks_.empty() ? kFirstBlockBytes : std::min(blocks_.back().size * 2, kLargestBlockBytes);
    // After a 4096-byte block, a 10000-byte path gets max(8192, 10000) = 10000 bytes; the old
    // block's unused tail stays unused.
    const std::size_t bytes = std::max(grown, size);
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(bytes), bytes, 0});
  }
  Block& block = blocks_.back();
  char* at = block.bytes.get() + block.used;
  block.used += size;
  return at;
}

void PathList::push_back(std::string_view path) {
  char* at = reserve(path.size());
  // An empty view may hold a null pointer, which `memcpy` must not receive.
  if (!path.empty()) std::memcpy(at, path.data(), path.size());
  entries_.emplace_back(at, path.size());
}

void PathList::push_joined(std::string_view dir, std::string_view name) {
  // An empty `dir` also gets the slash: "" and "a" give "/a".
  const bool slash = dir.empty() || dir.back() != '/';
  const std::size_t size = dir.size() + (slash ? 1 : 0) + name.size();
  char* at = reserve(size);
  char* out = at;
  if (!dir.empty()) out = std::copy(dir.begin(), dir.end(), out);
  if (slash) *out++ = '/';
  if (!name.empty()) std::copy(name.begin(), name.end(), out);
  entries_.emplace_back(at, size);
}

std::vector<std::filesystem::path> PathList::to_paths() const {
  std::vector<std::filesystem::path> paths;
  paths.reserve(entries_.size());
  for (std::string_view entry : entries_) paths.emplace_back(entry);
  return paths;
}

bool operator==(const PathList& a, const PathList& b) {
  return std::equal(a.entries_.begin(), a.entries_.end(), b.entries_.begin(), b.entries_.end());
}

}  // namespace vintrel::search
