// Finding Unicode white space inside UTF-8 text by position, for the page scanners that walk text
// byte by byte and must step over a whole white-space character at once.
//
//   std::size_t at = 0;
//   while (at < text.size() && white_space_length(text, at) > 0) at += white_space_length(text,
//   at);
#pragma once

#include <cstddef>
#include <string_view>

namespace vintrel::tools {

// The length in bytes of the character with the Unicode White_Space property that starts at
// `at` (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000); 0 when none starts there, also inside ill-formed UTF-8.
[[nodiscard]] constexpr std::size_t white_space_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u;
  };
  const unsigned lead = byte(0);
  if (lead == ' ' || (lead >= '\t' && lead <= '\r')) return 1;
  if (lead == 0xC2) return byte(1) == 0x85 || byte(1) == 0xA0 ? 2 : 0;
  if (lead == 0xE1) return byte(1) == 0x9A && byte(2) == 0x80 ? 3 : 0;
  if (lead == 0xE3) return byte(1) == 0x80 && byte(2) == 0x80 ? 3 : 0;
  if (lead != 0xE2) return 0;
  const unsigned second = byte(1);
  const unsigned third = byte(2);
  if (second == 0x80) {
    const bool space =
        (third >= 0x80 && third <= 0x8A) || third == 0xA8 || third == 0xA9 || third == 0xAF;
    return space ? 3 : 0;
  }
  return second == 0x81 && third == 0x9F ? 3 : 0;
}

}  // namespace vintrel::tools
