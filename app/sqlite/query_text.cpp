#include "app/sqlite/query_text.h"

namespace kelvane::sqlite {

std::string fts5_phrase(std::string_view text) {
  std::string phrase;
  phrase.reserve(text.size() + 2);
  phrase.push_back('"');
  for (const char c : text) {
    // FTS5 reads its query up to the first NUL, which would leave the string unterminated.
    if (c == '\0') continue;
    if (c == '"') phrase.push_back('"');
    phrase.push_back(c);
  }
  phrase.push_back('"');
  return phrase;
}

std::string like_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == '%' || c == '_' || c == kLikeEscape) escaped.push_back(kLikeEscape);
    escaped.push_back(c);
  }
  return escaped;
}

std::string like_contains_pattern(std::string_view text) {
  return "%" + like_escape(text) + "%";
}

}  // namespace kelvane::sqlite
