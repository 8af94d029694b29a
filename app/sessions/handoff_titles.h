// Stand-ins for the two title tests of the session-handoff module, which the automatic naming
// needs and which no other part of the host has yet. They follow what that module promises and
// err on the side of keeping a name: a title they cannot place is treated as written by a person,
// so automatic naming leaves it alone. The handoff module's own tests replace these when it lands.
//
//   if (looks_like_machine_title(meta.name)) ...   // "新会话", a UUID, "session-4f2a"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::sessions {

inline constexpr std::size_t kPromptCandidateChars = 80;

// True for a title that is blank, equal to "新会话", shaped like a UUID (8-4-4-4-12 hexadecimal
// digits), or a machine prefix ("session-", "conversation-", any case) followed by an identifier
// of ASCII letters, digits, "-" and "_".
[[nodiscard]] bool looks_like_machine_title(std::string_view title);

// The title a prompt would give: trimmed, white space collapsed, its first 80 characters; none
// for a blank prompt or one that opens like an internal message of the engine.
[[nodiscard]] std::optional<std::string> prompt_title_candidate(std::string_view prompt);

}  // namespace kelvane::sessions
