// What a goal's evaluator is shown of the work: the files the goal's edits touched, the newest
// tool results and validation runs (tests, builds, linters run through bash), and the newest
// assistant summaries. Every list is bounded, so an evaluation request stays small however long
// the goal runs.
//
//   touched_paths_of_call(goal.evidence.touched_files, call.name, call.arguments);
//   goal.evidence_cursor_turn_id =
//       collect_turn_evidence(goal.evidence, snapshot.messages, goal.evidence_cursor_turn_id);
//   std::string evidence = evidence_json(goal.evidence);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_store/stored_goal.h"
#include "engine/kernel/message.h"

namespace kelvane::goal {

inline constexpr std::size_t kMaxTouchedFiles = 200;
inline constexpr std::size_t kMaxRecentResults = 20;
inline constexpr std::size_t kMaxAssistantSummaries = 5;
inline constexpr std::size_t kAssistantSummaryChars = 300;
inline constexpr std::size_t kToolSummaryChars = 512;

// Appends the paths an editing call names ("path", "file_path", or each "files[].path") to
// `touched_files`, once each and up to kMaxTouchedFiles; calls of other tools add nothing.
void touched_paths_of_call(std::vector<std::string>& touched_files, std::string_view tool,
                           std::string_view arguments);

// Gathers the assistant summaries, tool results and validations of the messages of turns after
// `cursor`; returns the highest turn id read (at least `cursor`).
[[nodiscard]] std::uint64_t
collect_turn_evidence(session_store::GoalEvidence& evidence,
                      std::span<const vintrel::kernel::Message> messages, std::uint64_t cursor);

// The compact JSON text of the evidence, keys in their stored order.
[[nodiscard]] std::string evidence_json(const session_store::GoalEvidence& evidence);

// The text unchanged when it has at most `n` characters, else its first `n` characters and "…".
[[nodiscard]] std::string truncate_chars(std::string_view text, std::size_t n);

// The label of a validation command ("cargo test", "pnpm lint", "vitest"), seen through wrappers
// such as an environment assignment, `timeout 60s` or `npx`; none for a compound command line or
// anything that is not a recognised validation.
[[nodiscard]] std::optional<std::string> validation_label(std::string_view command);

// The words of a command line after its leading wrappers (assignments, env, sudo, timeout with
// its options, `sh -c`, `npm exec` and the like), dropped at most eight times.
[[nodiscard]] std::span<const std::string_view>
strip_command_wrappers(std::span<const std::string_view> words);

// The word without surrounding quotes and without everything up to its last "/" or "\".
[[nodiscard]] std::string_view command_program_name(std::string_view word);

}  // namespace kelvane::goal
