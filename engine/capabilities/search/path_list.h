// A list of paths kept back to back in a few large blocks, for walks that find many files.
//
// A `std::filesystem::path` per file costs a heap block for its text and another for its list of
// components; a walk of a large tree spends most of its time and memory on them. A `PathList`
// stores each path's bytes once, in blocks that never move, and hands out `std::string_view`s into
// them. A `std::filesystem::path` is built only where a caller asks for one: `operator[]` and the
// iterators make one per call, `view` does not.
//
//   PathList files;
//   files.push_joined("/repo/src", "main.c");       // "/repo/src/main.c"
//   for (std::string_view file : files.views()) index(file);
//   std::filesystem::path first = files[0];
//
// Paths are bytes, as the file system gives them: they need not be UTF-8.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace vintrel::search {

class PathList {
 public:
  // Walks the list's entries, each projected by `Get` (a path or a view).
  template <class Value, Value (*Get)(std::string_view)>
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using reference = Value;
    using pointer = void;

    Iterator() = default;
    explicit Iterator(const std::string_view* at) : at_(at) {}
    Value operator*() const { return Get(*at_); }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const std::string_view* at_ = nullptr;
  };

  static std::filesystem::path to_path(std::string_view view) { return view; }
  static std::string_view to_view(std::string_view view) { return view; }
  using iterator = Iterator<std::filesystem::path, &PathList::to_path>;
  using view_iterator = Iterator<std::string_view, &PathList::to_view>;

  // The entries as views, for range-for.
  struct Views {
    view_iterator first;
    view_iterator last;
    [[nodiscard]] view_iterator begin() const { return first; }
    [[nodiscard]] view_iterator end() const { return last; }
  };

  PathList() = default;
  PathList(const PathList& other);
  PathList& operator=(const PathList& other);
  PathList(PathList&&) noexcept = default;
  PathList& operator=(PathList&&) noexcept = default;
  ~PathList() = default;

  void push_back(std::string_view path);
  // Appends `dir` joined with `name`: one "/" between them unless `dir` ends with one already.
  void push_joined(std::string_view dir, std::string_view name);

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

  // The bytes of entry `i`, valid as long as the list is.
  [[nodiscard]] std::string_view view(std::size_t i) const { return entries_[i]; }
  // Entry `i` as a path, made on each call.
  [[nodiscard]] std::filesystem::path operator[](std::size_t i) const { return entries_[i]; }

  [[nodiscard]] iterator begin() const { return iterator(entries_.data()); }
  [[nodiscard]] iterator end() const { return iterator(entries_.data() + entries_.size()); }
  [[nodiscard]] Views views() const {
    return {view_iterator(entries_.data()), view_iterator(entries_.data() + entries_.size())};
  }

  // Every entry as a path.
  [[nodiscard]] std::vector<std::filesystem::path> to_paths() const;

  // Equal when the entries' bytes are, in the same order.
  friend bool operator==(const PathList& a, const PathList& b);

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t used = 0;
  };

  // Room for `size` more bytes in the last block, a new block if need be.
  char* reserve(std::size_t size);

  std::vector<Block> blocks_;
  std::vector<std::string_view> entries_;
};

}  // namespace vintrel::search
