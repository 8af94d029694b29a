// The display list of a conversation rebuilt from its engine messages: one user record per prompt
// the user typed, one assistant record per turn with its text segments, tool calls and their
// results, timeline, token figures and times.
//
// Which user messages are shown and where a turn begins follow the prompt rule of the session
// store (session_store/prompt_rule.h), the same rule the save uses to count turns, so the k-th
// assistant record is given the k-th entry of the stored turn times.
//
//   std::vector<DisplayMessage> display = display_messages::display_messages_from_kernel(
//       session.messages, session.turn_completed_at, session.turn_started_at);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/session_store/display_records.h"
#include "engine/kernel/message.h"

namespace kelvane::display_messages {

// The synthetic message the engine adds after an interrupted stream, before the continuation.
inline constexpr std::string_view kStreamContinuationPrefix = "[The previous assistant stream";

// Pure; never fails. A time list may be shorter than the number of turns.
[[nodiscard]] std::vector<session_store::DisplayMessage>
display_messages_from_kernel(std::span<const vintrel::kernel::Message> messages,
                             std::span<const std::uint64_t> turn_completed_at,
                             std::span<const std::uint64_t> turn_started_at);

// The text shown for a user message: only the first line, as it stands, when that line is an
// /init line (the rest is the expanded project-initialisation prompt); else the whole text.
[[nodiscard]] std::string_view user_text_for_display(std::string_view text);

}  // namespace kelvane::display_messages
