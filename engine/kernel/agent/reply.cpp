/*
 * Cleans reasoning text, decides whether a finished reply is empty, and stores what a broken
 * stream left behind. Cleaning drops leaked tags first and filler phrases second, and the partial
 * message is built from that cleaned text. When a partial reply is kept, the assistant message is
 * pushed before its open calls are answered, so each error result follows the message that made
 * the call. The functions hold no state of their own; everything lasting goes into the
 * conversation passed in.
 */
#include "engine/kernel/agent/reply.h"

#include <array>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>

#include "engine/kernel/agent/running_agent.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::kernel {
namespace {

constexpr std::string_view kLeakedMarkupMarker = "DSML";
constexpr std::string_view kLeakedMarkupWord = "parameter";
constexpr std::string_view kLeakedClosingTag = "</parameter>";
// Removed in this order: the bracketed phrases go before the bare ones they contain.
constexpr std::array<std::string_view, 5> kFillerPhrases = {
    "\u00B7",
    "(no reasoning detected)",
    "(no reasoning recorded)",
    "no reasoning detected",
    "no reasoning recorded",
};
constexpr std::string_view kInterruptedResult = "(interrupted before execution)";

bool contains_ignoring_case(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    if (vintrel::text::ascii_iequals(text.substr(at, word.size()), word)) return true;
  }
  return false;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         vintrel::text::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Removes tags such as "<|DSML|parameter name=...>" that some models leak into their reasoning.
// Returns whether anything was removed.
bool remove_leaked_markup(std::string_view text, std::string& out) {
  bool removed = false;
  // `at` marks the first byte not yet handled: all before it was either copied to `out` or
  // dropped. "a<|DSML|parameter name=x>b" gives "ab".
  std::size_t at = 0;
  while (true) {
    const std::size_t marker = text.find(kLeakedMarkupMarker, at);
    if (marker == std::string_view::npos) break;
    const std::size_t after = marker + kLeakedMarkupMarker.size();
    const std::size_t open = text.rfind('<', marker);
    const std::size_t close = text.find('>', after);
    // `rfind` searches back to the start of the text, so it can find a '<' that was already
    // handled. Without `open >= at` the length `open - at` would wrap around.
    if (open != std::string_view::npos && open >= at && close != std::string_view::npos &&
        contains_ignoring_case(text.substr(open, close + 1 - open), kLeakedMarkupWord)) {
      out.append(text.substr(at, open - at));
      at = close + 1;
      removed = true;
      continue;
    }
    // A marker outside a matching tag is ordinary text and is copied; moving past it keeps the
    // loop advancing.
    out.append(text.substr(at, after - at));
    at = after;
  }
  out.append(text.substr(at));
  return removed;
}

bool remove_all(std::string& text, std::string_view phrase) {
  bool removed = false;
  std::size_t at = 0;
  // The search resumes where the phrase was cut out. The phrase must not be empty, or the loop
  // would never end.
  while ((at = text.find(phrase, at)) != std::string::npos) {
    text.erase(at, phrase.size());
    removed = true;
  }
  return removed;
}

}  // namespace

std::string strip_reasoning_filler(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  bool removed = remove_leaked_markup(text, cleaned);
  // `remove_all` stands left of `||` so that it runs for every phrase, even after an earlier one
  // was found.
  for (const std::string_view phrase : kFillerPhrases)
    removed = remove_all(cleaned, phrase) || removed;
  if (!removed) return std::string(text);

  std::string_view rest = utf8::trim_start(cleaned);
  if (starts_with_ignoring_case(rest, kLeakedClosingTag))
    rest.remove_prefix(kLeakedClosingTag.size());
  return std::string(utf8::trim(rest));
}

bool reply_is_empty(const ReplyAccumulator& reply, std::string_view cleaned_reasoning) {
  // Tested before `output_seen`, so a reply cut before any output arrived still does not count as
  // empty.
  if (reply.cut_by_output_limit) return false;
  if (!reply.output_seen) return true;
  if (!utf8::is_blank(reply.text)) return false;
  if (!reply.tool_calls.empty()) return false;
  if (!reply.reasoning_blocks.empty()) return false;
  if (!utf8::is_blank(cleaned_reasoning)) return false;
  // Output arrived, and what removed it was a hook or the hidden round, not filler: the model did
  // answer. A text of white space only counts here too.
  return reply.filler_only_reasoning || !utf8::is_blank(reply.reasoning);
}

void close_unanswered_calls(Conversation& conversation, std::string_view text) {
  std::unordered_set<std::string> answered;
  for (const Message& message : conversation.messages) {
    if (message.role == Role::Tool && message.tool_call_id) answered.insert(*message.tool_call_id);
  }
  // Ids are gathered first and answered afterwards, because pushing adds to the list the loop is
  // walking.
  std::vector<std::string> unanswered;
  for (const Message& message : conversation.messages) {
    if (message.role != Role::Assistant) continue;
    for (const ToolCall& call : message.tool_calls) {
      // The insert fails both for ids with a result and for ids already gathered, which is what
      // prevents a second answer.
      if (answered.insert(call.id).second) unanswered.push_back(call.id);
    }
  }
  for (std::string& id : unanswered) {
    conversation.push(Message::tool_result(std::move(id), text, /*is_error=*/true));
  }
}

bool append_partial_assistant(Conversation& conversation, const std::string& text,
                              const std::string& reasoning,
                              const std::vector<ReasoningBlock>& reasoning_blocks,
                              const std::vector<ToolCall>& tool_calls, bool hidden) {
  std::string cleaned = strip_reasoning_filler(reasoning);
  // The text is tested before hiding applies, so a hidden round that produced only text still
  // leaves a message, empty but marked with its origin.
  if (text.empty() && tool_calls.empty() && cleaned.empty()) return false;

  std::vector<ToolCall> calls;
  std::unordered_set<std::string> ids;
  for (const ToolCall& call : tool_calls) {
    // The first call with an id wins and keeps its place.
    if (ids.insert(call.id).second) calls.push_back(call);
  }
  Message partial = Message::assistant(hidden ? std::string() : text, std::move(calls));
  if (hidden) {
    partial.internal_origin.emplace(kVerifyCadenceOrigin);
  } else {
    if (!cleaned.empty()) partial.reasoning = std::move(cleaned);
    partial.reasoning_blocks = reasoning_blocks;
  }
  conversation.push(std::move(partial));
  return true;
}

void RunningAgent::persist_partial_assistant(Conversation& conversation, const std::string& text,
                                             const std::string& reasoning,
                                             const std::vector<ReasoningBlock>& reasoning_blocks,
                                             const std::vector<ToolCall>& tool_calls, bool hidden) {
  // When nothing was appended, calls left open by earlier messages are not answered here either.
  if (!append_partial_assistant(conversation, text, reasoning, reasoning_blocks, tool_calls,
                                hidden)) {
    return;
  }
  // The calls of the broken reply never ran; the model is told so instead of seeing no answer.
  close_unanswered_calls(conversation, kInterruptedResult);
}

}  // namespace vintrel::kernel
