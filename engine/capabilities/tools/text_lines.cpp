/*
 * Locates and counts text for edits, and lets a search match a text whose line breaks differ from
 * its own. match_line_endings tries the search as written first and converts it with
 * normalize_line_endings only after a miss; its counts come from count_occurrences, which steps
 * through the text with find_occurrence.
 */
#include "engine/capabilities/tools/text_lines.h"

#include <string.h>

#include <algorithm>

namespace vintrel::tools {

std::size_t count_lines(std::string_view text) {
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return breaks + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

std::size_t find_occurrence(std::string_view text, std::string_view pattern, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  // glibc's memmem skips ahead on pairs of bytes; std::string_view::find stops at every copy of
  // the pattern's first byte, which in source text is most often a common letter.
  const void* found =
      ::memmem(text.data() + from, text.size() - from, pattern.data(), pattern.size());
  // The offset is measured from the start of `text`, not from `from`, so a caller can continue
  // from it directly.
  return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
                          : std::string_view::npos;
}

std::size_t count_occurrences(std::string_view text, std::string_view pattern) {
  std::size_t count = 0;
  // Each search resumes behind the whole match, so "aaaa" holds "aa" twice, at 0 and 2. The step
  // needs a non-empty pattern to move forward.
  for (std::size_t at = find_occurrence(text, pattern, 0); at != std::string_view::npos;
       at = find_occurrence(text, pattern, at + pattern.size())) {
    ++count;
  }
  return count;
}

TextMatch match_line_endings(std::string_view text, std::string_view search,
                             std::string_view replace) {
  TextMatch match{std::string(search), std::string(replace), count_occurrences(text, search)};
  if (match.count > 0 || search.find('\n') == std::string_view::npos) return match;
  // One "\r\n" anywhere in the text selects that ending, even when other lines end in "\n".
  const std::string_view ending = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  match.pattern = normalize_line_endings(search, ending);
  match.replacement = normalize_line_endings(replace, ending);
  match.count = count_occurrences(text, match.pattern);
  return match;
}

std::string normalize_line_endings(std::string_view text, std::string_view ending) {
  const bool crlf = ending == "\r\n";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // its "\n" follows
    // The "\r" of an existing pair was skipped above, so "\r\n" comes out as one pair, not
    // "\r\r\n".
    if (c == '\n' && crlf) out += '\r';
    out += c;
  }
  return out;
}

}  // namespace vintrel::tools
