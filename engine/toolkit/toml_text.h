// Text of TOML values for writers that lay a file out themselves (to keep an order of keys, or
// to edit one line in place).
//
//   line += "name = " + toml_text::basic_string("a \"b\"");  // name = "a \"b\""
#pragma once

#include <string>
#include <string_view>

namespace vintrel::toml_text {

// A TOML basic string holding exactly `value`.
[[nodiscard]] inline std::string basic_string(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      if (byte < 0x20 || byte == 0x7F) {
        constexpr std::string_view kHex = "0123456789ABCDEF";
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
      } else {
        out += c;
      }
    }
  }
  out += '"';
  return out;
}

// `key` as written before "=" or in a table header: bare when it is made of ASCII letters,
// digits, "_" and "-" only, else a basic string.
[[nodiscard]] inline std::string key(std::string_view key) {
  bool bare = !key.empty();
  for (const char c : key) {
    bare = bare && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-');
  }
  return bare ? std::string(key) : basic_string(key);
}

}  // namespace vintrel::toml_text
