/*
 * Builds the prompt by joining fixed pieces around the reason and the objective, both inserted
 * verbatim, and appends the streak paragraph last when it applies.
 */
#include "app/kernel_host/goal/continuation_prompt.h"

namespace kelvane::goal {
namespace {

// The model reads these; they stay English whatever the interface language.
constexpr std::string_view kHead =
    "[Goal continuation] An independent evaluator judged the goal NOT yet met.\n"
    "Evaluator reason: ";
// The leading newline ends the reason's line, so the goal starts on its own line even when the
// reason is empty.
constexpr std::string_view kGoal = "\nCurrent goal: ";
constexpr std::string_view kTail =
    "\nKeep working toward the goal. Prove completion by running the relevant validations "
    "(tests / build / lint) before you stop.";
// The number goes between this piece and the next, which is why this one ends with a space and the
// next begins with one.
constexpr std::string_view kStreakHead = "\n\nThe evaluator has returned this SAME reason for ";
constexpr std::string_view kStreakTail =
    " consecutive rounds. Repeating the same edit-then-recheck cycle is not converging. Do ONE of "
    "these instead: (a) produce the concrete evidence it is asking for — actually run the "
    "test/build command and show its real output; or (b) if that validation cannot be run in "
    "this project (no test suite, no build target, missing runtime/dependency), say so "
    "EXPLICITLY in your reply, state which command you tried and how it failed, and describe "
    "what you verified instead.";

}  // namespace

std::string goal_continuation_prompt(std::string_view reason, std::string_view objective,
                                     std::uint32_t streak) {
  std::string prompt;
  prompt.append(kHead).append(reason).append(kGoal).append(objective).append(kTail);
  // The limit itself does not count: a streak of 4 gives the plain prompt, while 5 adds "SAME
  // reason for 5 consecutive rounds".
  if (streak > kSameReasonStreakLimit) {
    prompt.append(kStreakHead).append(std::to_string(streak)).append(kStreakTail);
  }
  return prompt;
}

}  // namespace kelvane::goal
