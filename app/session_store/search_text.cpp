#include "app/session_store/search_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/toolkit/utf8.h"

namespace kelvane::session_store {
namespace {

namespace utf8 = vintrel::utf8;
using vintrel::kernel::Message;
using vintrel::kernel::Role;

// Text from the database should be UTF-8; when it is not, the ill-formed bytes become U+FFFD so
// that every later step counts characters the same way.
std::string valid_utf8(std::string_view text) {
  return utf8::is_valid(text) ? std::string(text) : utf8::decode_lossy(text);
}

// Appends the full lower-case mapping of one character (one to three code points: "İ" lowers to
// "i" and U+0307). Each character is mapped on its own, so Greek capital sigma lowers to σ
// wherever it stands.
void append_lower(std::vector<char32_t>& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return;
  }
  std::array<UChar, 2> source{};
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source.data(), source_length, static_cast<UChar32>(c));
  std::array<UChar, 8> lowered{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                      source.data(), source_length, "", &status);
  if (U_FAILURE(status) || length <= 0 || length > static_cast<int32_t>(lowered.size())) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < length;) {
    UChar32 cp = 0;
    U16_NEXT_UNSAFE(lowered.data(), i, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
}

// The characters of valid UTF-8 text, one at a time.
class Chars {
 public:
  explicit Chars(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }
  char32_t next() {
    const utf8::Decoded d = utf8::decode_at(text_, pos_);
    pos_ += d.length;
    return d.code_point;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (Chars chars(text); !chars.done(); chars.next()) ++count;
  return count;
}

// Byte offset of character `index` (the text's size when it has fewer characters).
std::size_t byte_offset_of(std::string_view text, std::size_t index) {
  Chars chars(text);
  for (std::size_t i = 0; i < index && !chars.done(); ++i) chars.next();
  return chars.pos();
}

// Index of the first character from which `query_chars` characters of the text lower to
// `needle`, or none. One pass over the text: the lowered code points stream through a
// Knuth-Morris-Pratt matcher, and a match counts only when it ends with the last code point of a
// character and starts where the character `query_chars` back began.
std::optional<std::size_t> find_lowered(std::string_view text, const std::vector<char32_t>& needle,
                                        std::size_t query_chars) {
  std::vector<std::size_t> failure(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) k = failure[k - 1];
    if (needle[i] == needle[k]) ++k;
    failure[i] = k;
  }
  // Where in the lowered stream each of the last `query_chars` characters began.
  std::vector<std::size_t> starts(query_chars, 0);
  std::vector<char32_t> lowered;
  std::size_t stream_pos = 0;  // code points of the lowered stream consumed so far
  std::size_t matched = 0;
  std::size_t index = 0;
  for (Chars chars(text); !chars.done(); ++index) {
    starts[index % query_chars] = stream_pos;
    lowered.clear();
    append_lower(lowered, chars.next());
    for (std::size_t j = 0; j < lowered.size(); ++j) {
      const char32_t c = lowered[j];
      while (matched > 0 && c != needle[matched]) matched = failure[matched - 1];
      if (c == needle[matched]) ++matched;
      ++stream_pos;
      if (matched < needle.size()) continue;
      const bool ends_char = j + 1 == lowered.size();
      if (ends_char && index + 1 >= query_chars) {
        const std::size_t first = index + 1 - query_chars;
        if (starts[first % query_chars] == stream_pos - needle.size()) return first;
      }
      matched = failure[matched - 1];
    }
  }
  return std::nullopt;
}

}  // namespace

std::string build_search_text(std::string_view name, std::span<const Message> messages) {
  auto indexed = [](const Message& m) {
    return (m.role == Role::User || m.role == Role::Assistant) && !m.text.empty();
  };
  std::size_t size = name.size();
  for (const Message& m : messages) {
    if (indexed(m)) size += 1 + m.text.size();
  }
  std::string text;
  text.reserve(size);
  text.append(name);
  for (const Message& m : messages) {
    if (!indexed(m)) continue;
    text.push_back('\n');
    text.append(m.text);
  }
  return text;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (Chars chars(text); !chars.done();) {
    const std::size_t start = chars.pos();
    const char32_t c = chars.next();
    if (utf8::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(text.substr(start, chars.pos() - start));
  }
  return out;
}

std::string build_match_snippet(std::string_view text, std::string_view query) {
  const std::string normalized = collapse_whitespace(valid_utf8(text));
  if (normalized.empty()) return std::string();
  const std::size_t total = count_chars(normalized);

  const std::string trimmed = valid_utf8(utf8::trim(query));
  const std::size_t query_chars = count_chars(trimmed);
  std::optional<std::size_t> at;
  if (query_chars > 0 && total >= query_chars) {
    std::vector<char32_t> needle;
    for (Chars chars(trimmed); !chars.done();) append_lower(needle, chars.next());
    at = find_lowered(normalized, needle, query_chars);
  }

  if (!at) {
    if (total <= kSnippetFallbackChars) return normalized;
    std::string head = normalized.substr(0, byte_offset_of(normalized, kSnippetFallbackChars));
    head.append(kSnippetEllipsis);
    return head;
  }
  const std::size_t start = *at > kSnippetContextChars ? *at - kSnippetContextChars : 0;
  const std::size_t end = std::min(*at + query_chars + kSnippetContextChars, total);
  const std::size_t from = byte_offset_of(normalized, start);
  const std::size_t to =
      from + byte_offset_of(std::string_view(normalized).substr(from), end - start);
  std::string snippet;
  if (*at > kSnippetContextChars) snippet.append(kSnippetEllipsis);
  snippet.append(collapse_whitespace(std::string_view(normalized).substr(from, to - from)));
  if (end < total) snippet.append(kSnippetEllipsis);
  return snippet;
}

}  // namespace kelvane::session_store
