#include "engine/capabilities/tools/text_lines.h"

#include <algorithm>

namespace vintrel::tools {

std::size_t count_lines(std::string_view text) {
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return breaks + (!text.empty() && !text.ends_with('\n') ? 1 : 0);
}

std::size_t count_occurrences(std::string_view text, std::string_view pattern) {
  std::size_t count = 0;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + pattern.size())) {
    ++count;
  }
  return count;
}

std::string normalize_line_endings(std::string_view text, std::string_view ending) {
  const bool crlf = ending == "\r\n";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // its "\n" follows
    if (c == '\n' && crlf) out += '\r';
    out += c;
  }
  return out;
}

}  // namespace vintrel::tools
