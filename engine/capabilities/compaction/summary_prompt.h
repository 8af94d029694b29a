// The request that asks a model for an anchored summary: its system prompt, the transcript of
// the stretch to summarise and the user prompt around it.
//
// The transcript is plain text, one entry per message ("USER: ...", "TOOL: [error] ..."), with
// long tool outputs shortened to their head and tail so that the request stays bounded. With a
// previous summary the prompt asks for an update of it inside a <previous-summary> block.
//
//   std::string transcript = render_transcript(span);
//   std::string prompt = build_summary_prompt(prior, transcript, "the parser rewrite");
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/kernel/message.h"

namespace vintrel::compaction {

inline constexpr std::string_view kSummarySystemPrompt =
    "You are an anchored context summarization assistant for a coding session. Summarize only the "
    "conversation history you are given. If a <previous-summary> block is present, treat it as the "
    "current anchored summary and UPDATE it: preserve still-true details, remove stale ones, and "
    "merge in new facts — do not rewrite unchanged sections from scratch. Always output the exact "
    "section structure requested, keeping every section (write \"(none)\" when empty). Do not "
    "answer the conversation. Do not mention that you are summarizing or compacting. Respond in "
    "the same language as the conversation.";

// The transcript of `messages`, one line-break-terminated entry each. Tool calls and reasoning
// are left out; images are counted.
[[nodiscard]] std::string render_transcript(std::span<const kernel::Message> messages);

// The user prompt of a summary request. `prior` is the previous summary's body; blank
// `instructions` count as none.
[[nodiscard]] std::string build_summary_prompt(std::optional<std::string_view> prior,
                                               std::string_view transcript,
                                               std::optional<std::string_view> instructions);

}  // namespace vintrel::compaction
