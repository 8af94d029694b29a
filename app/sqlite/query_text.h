// Turning a user's text into the operand of a full-text MATCH or of a LIKE, to be bound as a
// parameter. Binding alone is not enough here: FTS5 and LIKE give meaning to characters inside the
// bound value (FTS5 operators and column filters, LIKE's `%` and `_`), so a search for `a OR b`,
// `col:x` or `50%` would mean something else than the text the user typed.
//
//   VINTREL_TRY(auto hits, db.prepare("SELECT id FROM docs WHERE docs MATCH ?1"));
//   VINTREL_TRY_VOID(hits.bind_text(1, sqlite::fts5_phrase(query)));
//
//   VINTREL_TRY(auto names, db.prepare("SELECT id FROM docs WHERE name LIKE ?1 ESCAPE '\\'"));
//   VINTREL_TRY_VOID(names.bind_text(1, sqlite::like_contains_pattern(query)));
#pragma once

#include <string>
#include <string_view>

namespace kelvane::sqlite {

// The text as one FTS5 string (a phrase): wrapped in double quotes, inner double quotes doubled,
// NUL bytes left out.
[[nodiscard]] std::string fts5_phrase(std::string_view text);

// The escape character that `like_escape` uses; statements say `ESCAPE '\'`.
inline constexpr char kLikeEscape = '\\';

// The text with `%`, `_` and the escape character escaped, so that LIKE matches it literally.
[[nodiscard]] std::string like_escape(std::string_view text);

// "%" + like_escape(text) + "%": matches values that contain the text.
[[nodiscard]] std::string like_contains_pattern(std::string_view text);

}  // namespace kelvane::sqlite
