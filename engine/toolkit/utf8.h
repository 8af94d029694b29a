// UTF-8 text helpers: lossy decoding of bytes from the outside, cutting at character boundaries,
// and trimming by the Unicode White_Space property.
//
//   std::string text = utf8::decode_lossy(bytes);          // invalid sequences become U+FFFD
//   std::string_view head = utf8::truncate(text, 2048);    // never splits a character
//   std::string_view line = utf8::trim(" \u3000 hello\n");  // "hello"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vintrel::utf8 {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The error text of a read whose bytes are not well-formed UTF-8.
inline constexpr std::string_view kInvalidStreamError = "stream did not contain valid UTF-8";

// One character read from UTF-8 text.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;  // bytes consumed; for an ill-formed sequence, its maximal subpart
  bool valid = false;
};

// The character starting at byte `pos` (< text.size()), by the well-formed byte table of the
// Unicode standard.
[[nodiscard]] Decoded decode_at(std::string_view text, std::size_t pos);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
[[nodiscard]] bool is_valid(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subsequence with U+FFFD, as the
// Unicode standard recommends (and as browsers and most runtimes do).
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 form of one code point (U+FFFD for a surrogate or a value above U+10FFFF).
void append(std::string& out, char32_t code_point);

// The largest index at or below `max_bytes` that does not fall inside a character.
[[nodiscard]] std::size_t floor_char_boundary(std::string_view text, std::size_t max_bytes);

// The longest prefix of at most `max_bytes` bytes that ends at a character boundary.
[[nodiscard]] std::string_view truncate(std::string_view text, std::size_t max_bytes);

// The prefix holding the first `max_chars` characters.
[[nodiscard]] std::string_view take_chars(std::string_view text, std::size_t max_chars);

// Number of characters (code points); each byte of an ill-formed sequence counts as one.
[[nodiscard]] std::size_t char_count(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property.
[[nodiscard]] std::string_view trim(std::string_view text);
[[nodiscard]] std::string_view trim_start(std::string_view text);
[[nodiscard]] std::string_view trim_end(std::string_view text);

// True when `text` holds only characters with the Unicode White_Space property (or nothing).
[[nodiscard]] bool is_blank(std::string_view text);

// True for the code points with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t code_point);

}  // namespace vintrel::utf8
