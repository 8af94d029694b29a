// The text a session is found by, and the piece of it shown under a search hit.
//
// The search text (indexed in `sessions_fts`) is the session's name followed by the text of every
// user and assistant message, one per line; system and tool messages, tool calls, reasoning and
// images are not indexed. The match snippet is cut from it around the first case-insensitive
// occurrence of the query, 20 characters on each side.
//
//   std::string indexed = build_search_text(session.name, session.messages);
//   std::string snippet = build_match_snippet(hit_text, query);  // "…需要先修复 build 脚本…"
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "engine/kernel/message.h"

namespace kelvane::session_store {

inline constexpr std::size_t kSnippetContextChars = 20;
inline constexpr std::size_t kSnippetFallbackChars = 96;
inline constexpr std::string_view kSnippetEllipsis = "…";

[[nodiscard]] std::string build_search_text(std::string_view name,
                                            std::span<const vintrel::kernel::Message> messages);

// The text split on every run of Unicode white space, leading and trailing white space dropped,
// the pieces joined with single spaces.
[[nodiscard]] std::string collapse_whitespace(std::string_view text);

// The snippet of a hit: characters are Unicode scalar values; the query is trimmed and compared
// with full Unicode lower-casing on both sides. Linear in the text's length (no per-position
// re-lowering), so a multi-megabyte session text costs one pass. Without a match: the first 96
// characters and "…", or the whole (normalised) text when it is not longer.
[[nodiscard]] std::string build_match_snippet(std::string_view text, std::string_view query);

}  // namespace kelvane::session_store
