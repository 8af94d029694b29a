// Small text helpers shared across the engine: ASCII case folding for protocol tokens, header names,
// file extensions and host names (never for user text, which is Unicode), and in-place replacement.
//
//   if (text::ascii_iequals(name, "content-type")) ...
//   std::string host = text::ascii_lower(url_host);
//   text::replace_all(body, key, "***");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vintrel::text {

[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A copy with the ASCII capitals lowered; every other byte unchanged.
[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

// Equal when the texts differ at most in the case of ASCII letters.
[[nodiscard]] constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Replaces every occurrence of `from` (scanning left to right, matches not overlapping, replaced
// text never rescanned); an empty `from` changes nothing.
inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace vintrel::text
