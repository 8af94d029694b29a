// Line counts, occurrence counts and line-ending conversion of the editing tools.
//
// Lines are those of `text::split_lines` (engine/toolkit/text.h): a last line without "\n" is a
// line, a final "\n" does not open an empty one, so "a\r\nb" and "a\nb\n" both have two lines and
// the empty text has none.
//
//   std::size_t n = count_lines(content);
//   std::size_t matches = count_occurrences("abab", "ab");  // 2
//   std::string crlf = normalize_line_endings("a\nb\r\n", "\r\n");  // "a\r\nb\r\n"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vintrel::tools {

// The number of lines `text::split_lines` gives, without building them.
[[nodiscard]] std::size_t count_lines(std::string_view text);

// Where `pattern` first occurs in `text` at or after `from`, or npos; as std::string_view::find,
// and faster on long texts.
[[nodiscard]] std::size_t find_occurrence(std::string_view text, std::string_view pattern,
                                          std::size_t from);

// The non-overlapping occurrences of `pattern` in `text`, counted left to right. `pattern` must
// not be empty.
[[nodiscard]] std::size_t count_occurrences(std::string_view text, std::string_view pattern);

// A search as a text holds it: the pattern to find, what replaces it, and how often it occurs.
struct TextMatch {
  std::string pattern;
  std::string replacement;
  std::size_t count = 0;
};

// `search` and `replace` as written when `text` holds `search`; otherwise both with their line
// endings made the text's ("\r\n" when the text has one, else "\n"), counted again. A search
// without a "\n" reads no differently with other line endings and is looked for once.
[[nodiscard]] TextMatch match_line_endings(std::string_view text, std::string_view search,
                                           std::string_view replace);

// Every "\r\n" of `text` becomes "\n"; then, when `ending` is "\r\n", every "\n" becomes "\r\n".
// A lone "\r" is left alone.
[[nodiscard]] std::string normalize_line_endings(std::string_view text, std::string_view ending);

}  // namespace vintrel::tools
