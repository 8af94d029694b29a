// The assistant reply of one round as it is gathered from the stream, and the rules that turn it
// into a conversation message: cleaning reasoning text, the test for an empty reply, and the
// answers for tool calls that never ran.
//
//   ReplyAccumulator reply;
//   reply.text += "Done.";
//   std::string reasoning = strip_reasoning_filler(reply.reasoning);
//   if (reply_is_empty(reply, reasoning)) ...  // retried or ends the turn
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/conversation.h"
#include "engine/kernel/message.h"

namespace vintrel::kernel {

// The origin of the assistant message of a verification round, which keeps no text.
inline constexpr std::string_view kVerifyCadenceOrigin = "verify_cadence";

// What one opened stream has produced so far. A retried round starts with a fresh one.
struct ReplyAccumulator {
  std::string text;
  // All kept reasoning, and the part of it since the last reasoning block.
  std::string reasoning;
  std::string reasoning_segment;
  std::vector<ReasoningBlock> reasoning_blocks;
  std::vector<ToolCall> tool_calls;
  TokenUsage usage;
  std::optional<std::string> provider_response_id;
  std::optional<std::string> provider_model;

  // A text, reasoning, reasoning-block, tool-call or tool-call-fragment event arrived.
  bool output_seen = false;
  bool tool_call_seen = false;
  // A reasoning delta was nothing but filler.
  bool filler_only_reasoning = false;
  // The provider skipped a chunk it could not decode.
  bool unparsable = false;
  bool cut_by_output_limit = false;

  // Engine milliseconds (RunningAgent::now_millis).
  std::optional<std::uint64_t> first_output_ms;
  std::optional<std::uint64_t> reasoning_started_ms;
  std::uint64_t reasoning_elapsed_ms = 0;

  // The round's text and reasoning are neither shown nor kept.
  bool hidden = false;
};

// Removes leaked tool markup and filler phrases from reasoning text. A text with neither comes
// back byte for byte, surrounding white space included.
[[nodiscard]] std::string strip_reasoning_filler(std::string_view text);

// True when the finished reply gave the model's answer nothing: no text, calls, reasoning or
// reasoning blocks. A reply cut by the output limit is never empty, and neither is one whose
// output the hooks or a hidden round removed. `cleaned_reasoning` is the cleaned `reasoning`.
[[nodiscard]] bool reply_is_empty(const ReplyAccumulator& reply,
                                  std::string_view cleaned_reasoning);

// Answers, with `text` as an error result, every tool call of every assistant message that has no
// result yet, in conversation order; a call id is answered once even when it occurs twice.
void close_unanswered_calls(Conversation& conversation, std::string_view text);

// Appends what a stream that did not end produced as an assistant message without metadata: the
// text, each call id once, the cleaned reasoning and the reasoning blocks; a hidden round keeps
// neither text nor reasoning. False, and nothing appended, when text, calls and cleaned reasoning
// are all empty. Its calls are left unanswered for the caller.
bool append_partial_assistant(Conversation& conversation, const std::string& text,
                              const std::string& reasoning,
                              const std::vector<ReasoningBlock>& reasoning_blocks,
                              const std::vector<ToolCall>& tool_calls, bool hidden);

}  // namespace vintrel::kernel
