// The prompt of a goal continuation turn: the evaluator's reason why the goal is not yet met, the
// objective, and, once the evaluator has given the same reason more than four times in a row, a
// paragraph that tells the model to stop repeating the cycle and either show real validation
// output or say explicitly why validation cannot run.
//
//   std::string prompt = goal_continuation_prompt("2 tests fail", goal.objective,
//                                                 goal.trailing_same_reason_streak());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::goal {

// Streaks above this add the "same reason" paragraph.
inline constexpr std::uint32_t kSameReasonStreakLimit = 4;

[[nodiscard]] std::string
goal_continuation_prompt(std::string_view reason, std::string_view objective, std::uint32_t streak);

}  // namespace kelvane::goal
