// Percent-encoding of URL parts: a query value, one segment of a path, and a form field as
// browsers post it.
//
//   text::percent_encode("a b~")       // "a%20b~"
//   text::path_segment_encode("1:a/b") // "1:a%2Fb"
//   text::form_encode("a b~*")         // "a+b%7E*"
#pragma once

#include <string>
#include <string_view>

namespace vintrel::text {

namespace percent_detail {

[[nodiscard]] inline bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

inline void append_escape(std::string& out, char c) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

}  // namespace percent_detail

// The unreserved characters (letters, digits and "-._~") stay; every other byte becomes "%XX".
[[nodiscard]] inline std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (percent_detail::is_unreserved(c)) {
      out += c;
    } else {
      percent_detail::append_escape(out, c);
    }
  }
  return out;
}

// One segment of a URL path: as `percent_encode`, except that ":" stays, as a path allows it.
// A "/", "?", "#" or space in the value can then neither end the segment nor the path.
[[nodiscard]] inline std::string path_segment_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (percent_detail::is_unreserved(c) || c == ':') {
      out += c;
    } else {
      percent_detail::append_escape(out, c);
    }
  }
  return out;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+", every
// other byte (also "~") "%XX".
[[nodiscard]] inline std::string form_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == ' ') {
      out += '+';
    } else if ((percent_detail::is_unreserved(c) && c != '~') || c == '*') {
      out += c;
    } else {
      percent_detail::append_escape(out, c);
    }
  }
  return out;
}

}  // namespace vintrel::text
