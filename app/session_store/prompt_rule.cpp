/*
 * Sorts user messages by role, the synthetic flag and the way their text begins. The predicates
 * build on each other, so a change to the openings or to the white space skipped reaches all of
 * them.
 */
#include "app/session_store/prompt_rule.h"

#include <array>

namespace kelvane::session_store {

namespace {

using vintrel::kernel::Message;
using vintrel::kernel::Role;

// Compared byte for byte, so case and punctuation count.
constexpr std::array<std::string_view, 6> kInternalOpenings = {
    "[Auto-read from error:",  "[Additional context from user]:",
    "[Context was compressed", "Output limit hit.",
    "[Agent nudge:",           kGoalContinuationPrefix,
};

std::string_view without_leading_space(std::string_view text) {
  std::size_t i = 0;
  // Only these six ASCII characters are skipped; an all-blank text becomes empty and matches no
  // opening.
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\f' || text[i] == '\v')) {
    ++i;
  }
  return text.substr(i);
}

}  // namespace

bool has_internal_opening(std::string_view text) {
  const std::string_view rest = without_leading_space(text);
  for (std::string_view opening : kInternalOpenings) {
    if (rest.starts_with(opening)) return true;
  }
  return false;
}

bool is_goal_continuation_text(std::string_view text) {
  return without_leading_space(text).starts_with(kGoalContinuationPrefix);
}

bool is_internal_user_message(const Message& message) {
  if (message.role != Role::User) return false;
  return message.synthetic || has_internal_opening(message.text);
}

bool is_real_prompt(const Message& message) {
  return message.role == Role::User && !is_internal_user_message(message);
}

bool opens_turn(const Message& message) {
  if (message.role != Role::User) return false;
  // A synthetic "[Goal continuation] go on" is internal, yet opens a turn through the second test.
  return !is_internal_user_message(message) || is_goal_continuation_text(message.text);
}

}  // namespace kelvane::session_store
