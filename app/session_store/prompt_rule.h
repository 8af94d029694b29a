// The one rule for which user messages of an engine conversation are the user's own prompts.
//
// Saving (the per-turn time lists, the title), the display conversion (which user messages are
// shown, where an assistant record begins), turn deletion and rewind (which message a turn or a
// rewind point is counted from) all call these predicates and nothing else: when two of them
// counted turns differently, the k-th stored turn time or rewind point would belong to another
// turn than the k-th assistant record the user sees.
//
// - An internal user message is one the user did not type: the engine marked it synthetic, or
//   its text (leading white space dropped) begins with one of the engine's fixed openings
//   ("[Auto-read from error:", "[Additional context from user]:", "[Context was compressed",
//   "Output limit hit.", "[Agent nudge:", "[Goal continuation]").
// - `opens_turn`: a user message that is not internal, or a goal continuation (the goal loop
//   starts a new turn with it, synthetic or not).
// - `is_real_prompt`: a user message that is not internal: the only kind a title is taken from
//   and that the display numbers as a user message.
//
//   for (const Message& m : messages) if (session_store::opens_turn(m)) ++turns;
#pragma once

#include <string_view>

#include "engine/kernel/message.h"

namespace kelvane::session_store {

inline constexpr std::string_view kGoalContinuationPrefix = "[Goal continuation]";

// True for a text that begins, after leading white space, with one of the internal openings.
[[nodiscard]] bool has_internal_opening(std::string_view text);
// A goal continuation prompt: the text begins, after leading white space, with
// `kGoalContinuationPrefix`.
[[nodiscard]] bool is_goal_continuation_text(std::string_view text);
// A user message the user did not type (see above); false for other roles.
[[nodiscard]] bool is_internal_user_message(const vintrel::kernel::Message& message);
[[nodiscard]] bool is_real_prompt(const vintrel::kernel::Message& message);
[[nodiscard]] bool opens_turn(const vintrel::kernel::Message& message);

}  // namespace kelvane::session_store
