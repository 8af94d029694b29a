// Fast scans over a buffer: where a literal first appears, exact or with ASCII letters in either
// case, and how many times a byte appears.
//
//   const LiteralFinder finder("_lock(", LiteralFinder::Case::Exact);
//   for (std::size_t at = finder.find(text); at != std::string_view::npos;
//        at = finder.find(text, at + 1)) { ... }
//
// The finder looks, sixteen or thirty-two positions at a time, for the two bytes of the literal
// that are rarest in source code and text, and compares the whole literal only where both are in
// place. It stays fast for short literals, where a general substring search spends its time on
// false starts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vintrel::search {

class LiteralFinder {
 public:
  enum class Case {
    Exact,      // byte for byte
    FoldAscii,  // "a" to "z" and "A" to "Z" match either case; every other byte only itself
  };

  LiteralFinder(std::string_view literal, Case mode);

  // Where the literal first starts in `text` at or after `from`; npos when it does not. An empty
  // literal is found at `from` (when `from` is within the text).
  [[nodiscard]] std::size_t find(std::string_view text, std::size_t from = 0) const;

  // A byte at an offset of the literal, in the one or two forms it matches.
  struct Probe {
    std::size_t offset = 0;
    unsigned char lower = 0;
    unsigned char upper = 0;  // the same as `lower` unless a letter matching either case
  };

 private:
  [[nodiscard]] bool matches_at(const char* at) const;

  std::string literal_;
  Case mode_;
  std::array<Probe, 2> probes_;  // the rarest byte first
};

// The number of times `byte` appears in `text`.
[[nodiscard]] std::uint64_t count_byte(std::string_view text, char byte);

}  // namespace vintrel::search
