// The grep engine: the lines of a file that match a regular expression, with context lines.
//
//   auto matcher = grep::Matcher::build("fo+", /*case_insensitive=*/false);
//   if (!matcher) return Err(matcher.error());  // the regular-expression engine's text
//   grep::Searcher searcher(/*context=*/2);
//   auto searched = searcher.search_file("src/a.c", *matcher, sink);
//
// Lines end at "\n". A line matches when the pattern matches somewhere in it, its terminator not
// included, so "^" and "$" are the line's own ends. The sink receives, in line order, the matched
// lines, up to `context` lines before and after each match, and a break between two groups of
// lines that do not touch (only when `context` is above 0); it may stop the file at any call.
//
// Input rules:
// - A NUL byte marks a binary file: reading stops at the first one, and nothing more is reported,
//   not even the lines read together with it (a small file gives nothing at all).
// - A file that starts with a byte-order mark is decoded to UTF-8 before matching: the UTF-8 mark
//   is dropped, UTF-16 (either byte order) is converted, unpaired halves becoming U+FFFD.
// - The line buffer holds at most 10 MiB: a file with a longer line (plus its context) is
//   abandoned with an error, keeping the lines already reported.
//
// Patterns come from the model, so they are compiled by RE2, whose matching time is linear in the
// input whatever the pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace vintrel::search::grep {

// The most memory the line buffer may take, in bytes.
inline constexpr std::size_t kHeapLimitBytes = 10 * 1024 * 1024;

// A compiled pattern. Copies share the compiled form; safe to use from several threads.
class Matcher {
 public:
  // The limit on the compiled program (the lazy automaton's cache comes on top).
  static constexpr std::size_t kCompiledSizeLimitBytes = 100 * 1024 * 1024;

  // Compiles `pattern` (RE2 syntax, UTF-8), ignoring case when asked. The error is RE2's text.
  [[nodiscard]] static Result<Matcher, std::string> build(std::string_view pattern,
                                                          bool case_insensitive);

  // Whether `line` (without its terminator) matches.
  [[nodiscard]] bool is_match(std::string_view line) const;

  struct Impl;

 private:
  explicit Matcher(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  friend class Searcher;
  std::shared_ptr<const Impl> impl_;
};

// Receives the lines of one file. Each call returns whether the search of the file goes on.
// `line` is the raw bytes of the line with its terminator (the last line may have none); it is
// valid only during the call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool matched(std::uint64_t line_number, std::string_view line) = 0;
  virtual bool context(std::uint64_t line_number, std::string_view line) = 0;
  virtual bool context_break() = 0;
};

// Searches files line by line. Keeps its buffer between files, so one searcher serves one thread.
class Searcher {
 public:
  explicit Searcher(std::size_t context);
  Searcher(Searcher&&) noexcept;
  Searcher& operator=(Searcher&&) noexcept;
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;
  ~Searcher();

  [[nodiscard]] std::size_t context() const { return context_; }

  // Reports the lines of the file at `path` to `sink`. A binary file or a sink that stops is not
  // an error; an unreadable file or one that needs more than the buffer limit is (the error is a
  // text for diagnostics), and the lines already reported stay reported. What is not a regular
  // file is refused too, once it gives more than one read's worth (its type is asked only then).
  [[nodiscard]] Result<void, std::string> search_file(const std::string& path,
                                                      const Matcher& matcher, Sink& sink);

  // How the search knows it has read the whole file.
  enum class FileEnd : unsigned char {
    EmptyRead,  // a read that brings nothing: so for every file
    // A read that brings less than it asked for, which spares most files their last read: only
    // for a regular file of a file system that promises it. A special file swapped in for it
    // gives at most one read's worth.
    ShortRead,
  };

  // `search_file` for the file `name` of the open directory `dir_fd`; with AT_FDCWD, `name` is a
  // path as `search_file` takes it.
  [[nodiscard]] Result<void, std::string> search_file_at(int dir_fd, const char* name, FileEnd end,
                                                         const Matcher& matcher, Sink& sink);

 private:
  class Buffer;
  class FileSearch;

  std::size_t context_;
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace vintrel::search::grep
