// Small text helpers shared across the engine: ASCII case folding for protocol tokens, header
// names, file extensions and host names (never for user text, which is Unicode), in-place
// replacement, filling the "{}" places of a fixed text, trimming a base URL's closing slashes,
// splitting into lines, and quoting a value for a one-line message.
//
//   if (text::ascii_iequals(name, "content-type")) ...
//   std::string host = text::ascii_lower(url_host);
//   text::replace_all(body, key, "***");
//   std::string url = std::string(text::without_trailing_slashes(base_url)) + "/api/chat";
//   text::fill_text("max rounds ({}) reached", {std::to_string(cap)});  // "max rounds (50) ..."
//   for (std::string_view line : text::split_lines(file_text)) ...
//   if (text::contains_any(lowered, kMarkers)) ...
//   log::line("todo", "value " + text::quote_literal(value));  // "value \"a\\\"b\""
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// True when any of `needles` occurs in `text` (an empty needle occurs everywhere).
[[nodiscard]] constexpr bool contains_any(std::string_view text,
                                          std::span<const std::string_view> needles) {
  for (const std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Replaces every occurrence of `from` (scanning left to right, matches not overlapping, replaced
// text never rescanned); an empty `from` changes nothing. Linear in the text's size: when the
// lengths differ the result is built anew rather than shifting the rest at every match.
inline void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t at = text.find(from);
  if (at == std::string::npos) return;
  if (from.size() == to.size()) {
    for (; at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (; at != std::string::npos; at = text.find(from, at + from.size())) {
    out.append(text, copied, at - copied);
    out.append(to);
    copied = at + from.size();
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// `text` without the "/" characters at its end (any number of them), so that a base URL written
// with or without a closing slash gives one endpoint, never "//".
[[nodiscard]] constexpr std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Replaces each "{}" of `pattern`, left to right, by the next value; places beyond the values
// stay as written. Values go in as they are: a "{}" inside a value is not a place. (The toolchain
// has no std::format yet, and the fixed texts only ever need plain substitution.)
[[nodiscard]] inline std::string fill_text(std::string_view pattern,
                                           std::initializer_list<std::string_view> values) {
  std::size_t size = pattern.size();
  for (const std::string_view value : values) size += value.size();
  std::string out;
  out.reserve(size);
  const std::string_view* next = values.begin();
  std::size_t at = 0;
  while (true) {
    const std::size_t place = pattern.find("{}", at);
    if (place == std::string_view::npos || next == values.end()) break;
    out.append(pattern.substr(at, place - at));
    out.append(*next++);
    at = place + 2;
  }
  out.append(pattern.substr(at));
  return out;
}

// `text` as a double-quoted literal with backslash escapes (\", \\, \n, \r, \t, \0, and \u{hex}
// for the other control characters), so that quotes, stray spaces and line breaks in a value stay
// visible, and a value cannot split a one-line message. Other bytes are copied unchanged.
[[nodiscard]] inline std::string quote_literal(std::string_view text) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default: {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte != 0x7f) {
        out += c;
        break;
      }
      out += "\\u{";
      if (byte >= 0x10) out += kHexDigits[byte >> 4];
      out += kHexDigits[byte & 0xf];
      out += '}';
    }
    }
  }
  out += '"';
  return out;
}

// The items with `separator` between each two of them; empty for no items.
template <class Items>
[[nodiscard]] std::string join(const Items& items, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.append(separator);
    first = false;
    out.append(std::string_view(item));
  }
  return out;
}

// The lines of `text`, without their endings (views into `text`): split at "\n", a "\r" just
// before the "\n" dropped, a last line without "\n" kept, and no empty line after a final "\n".
// A lone "\r" is ordinary text.
[[nodiscard]] inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace vintrel::text
