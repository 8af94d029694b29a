// The title tests shared by display titles, continuity candidates and the session store's
// automatic naming: whether a title looks made by a machine (and may be replaced), and the title a
// prompt would give.
//
//   if (looks_like_machine_title(meta.name)) ...   // "新会话", a UUID, "session-4f2a", "src/a.rs"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::session_handoff {

inline constexpr std::size_t kPromptCandidateChars = 80;

// True for a trimmed title that is empty or the new-session name; a UUID (8-4-4-4-12 hexadecimal
// digits); a token of at least 16 bytes of only digits, only hexadecimal digits, or base64
// characters with a letter and a digit; a machine prefix ("session-", "conversation-", any case)
// followed by an identifier of ASCII letters, digits, "-" and "_"; or a path (a "/" or "" and a
// ".").
[[nodiscard]] bool looks_like_machine_title(std::string_view title);

// The title a prompt would give: trimmed, white space collapsed, its first 80 characters; none
// for a blank prompt or a synthetic one (`is_synthetic_prompt`).
[[nodiscard]] std::optional<std::string> prompt_title_candidate(std::string_view prompt);

}  // namespace kelvane::session_handoff
