// Percent-decoding of a URL part: what the page scheme, the IPC scheme and the open links share.
//
//   std::string path = text::percent_decode("a%20b");  // "a b"
#pragma once

#include <string>
#include <string_view>

namespace vintrel::text {

// "%XX" (either case of hex digit) becomes its byte; a "%" not followed by two hex digits stays as
// it is. The result is bytes: callers that need text decode it as UTF-8 (utf8::decode_lossy).
[[nodiscard]] inline std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace vintrel::text
