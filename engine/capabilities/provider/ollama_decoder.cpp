/*
 * Decodes a chat stream of one JSON object per line into stream events, keeping unfinished input
 * between chunks. `feed` cuts the bytes into lines and passes each to `decode_line`, which appends
 * events to the caller's vector in the order they arise. Visible text passes through a surrogate
 * mender and then the think-tag splitter; thinking text has a mender of its own. Once `finished_`
 * is set, `feed` and `finish` add nothing, so a decoder emits at most one end event.
 */
#include "engine/capabilities/provider/ollama_decoder.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/line_splitter.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kernel::StreamEvent;

constexpr std::string_view kToolCallIdPrefix = "ollama_call_";

// A non-empty string member, or null.
const std::string* text_member(const Json& object, std::string_view key) {
  // The returned pointer refers into `object` and is valid only while that object lives. Treating
  // "" as absent spares the callers empty pieces.
  const Json* value = json::member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// A token count: a non-negative integer, 0 otherwise, at most what the usage record holds.
std::uint32_t token_count(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  if (value == nullptr || !value->is_number_integer()) return 0;
  // The unsigned case comes first because its values may exceed the signed 64-bit range.
  // 5000000000 is cut to 4294967295; -1 takes the signed path and gives 0, as does a fraction such
  // as 3.5.
  if (value->is_number_unsigned()) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        value->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
  }
  const std::int64_t signed_value = value->get<std::int64_t>();
  if (signed_value < 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(signed_value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

OllamaNdjsonDecoder::OllamaNdjsonDecoder()
    : OllamaNdjsonDecoder(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// `counter` must not be null: every tool call is numbered through it.
OllamaNdjsonDecoder::OllamaNdjsonDecoder(ToolCallCounter counter) : calls_(std::move(counter)) {}

std::vector<StreamEvent> OllamaNdjsonDecoder::feed(std::string_view bytes) {
  std::vector<StreamEvent> out;
  feed(bytes, out);
  return out;
}

std::vector<StreamEvent> OllamaNdjsonDecoder::finish() {
  std::vector<StreamEvent> out;
  finish(out);
  return out;
}

void OllamaNdjsonDecoder::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  if (finished_) return;
  const bool fits = lines_.feed(bytes, [&](std::string_view line) {
    decode_line(line, out);
    return !finished_;
  });
  // Events from earlier lines of the same chunk stay in `out` ahead of the error. No end event
  // follows, and text still held is not flushed.
  if (!fits) {
    finished_ = true;
    out.emplace_back(StreamEvent::Error{ProviderError{.message = line_too_long_message()}});
  }
}

void OllamaNdjsonDecoder::finish(std::vector<StreamEvent>& out) {
  if (finished_) return;
  lines_.clear();
  flush_splitter(out);
  // The length flag is still false here, since the only place that sets it also ends the stream.
  out.emplace_back(StreamEvent::Done{stopped_at_length_});
  finished_ = true;
}

void OllamaNdjsonDecoder::decode_line(std::string_view raw, std::vector<StreamEvent>& out) {
  // Decoding whole lines means that a UTF-8 character split between two chunks is already joined.
  // `line` is a view into `decoded`, which must stay alive beside it.
  const std::string decoded = utf8::decode_lossy(raw);
  const std::string_view line = utf8::trim(decoded);
  if (line.empty()) return;
  const Json object = json::parse_or_discarded(repair_surrogate_escapes(line));
  if (!object.is_object()) return;

  if (const Json* error = json::member(object, "error"); error != nullptr && error->is_string()) {
    out.emplace_back(StreamEvent::Error{ProviderError{
        .message = "provider error: " + truncate_msg(error->get_ref<const std::string&>())}});
    // Skips the rest of this object only; `finished_` stays unset, so a later `finish` still adds
    // the end event.
    return;
  }

  if (const Json* message = json::member(object, "message");
      message != nullptr && message->is_object()) {
    if (const std::string* content = text_member(*message, "content")) {
      push_split(splitter_.feed(text_mender_.mend(*content)), out);
    }
    if (const std::string* thinking = text_member(*message, "thinking")) {
      std::string mended = thinking_mender_.mend(*thinking);
      // The mender may hold back all it was given, in which case there is nothing to send yet.
      if (!mended.empty()) out.emplace_back(StreamEvent::ReasoningDelta{std::move(mended)});
    }
    if (const Json* calls = json::member(*message, "tool_calls");
        calls != nullptr && calls->is_array()) {
      for (const Json& call : *calls) {
        const Json* function = json::member(call, "function");
        const Json* name = function != nullptr ? json::member(*function, "name") : nullptr;
        const Json* arguments =
            function != nullptr ? json::member(*function, "arguments") : nullptr;
        // `fetch_add` returns the old value: a counter at 7 yields `ollama_call_7` and moves to 8.
        // An entry without a function still takes a number and goes out with an empty name and
        // `{}`.
        const std::uint64_t number = calls_->fetch_add(1);
        out.emplace_back(StreamEvent::ToolCall{
            .id = std::string(kToolCallIdPrefix) + std::to_string(number),
            .name = name != nullptr && name->is_string() ? name->get<std::string>() : std::string(),
            .arguments = arguments != nullptr ? json::dump(*arguments) : std::string("{}")});
      }
    }
  }

  // Checked after the message, so that text or calls carried by the final object itself come
  // before the end event.
  if (const Json* done = json::member(object, "done");
      done != nullptr && done->is_boolean() && done->get<bool>()) {
    if (const Json* reason = json::member(object, "done_reason");
        reason != nullptr && reason->is_string() &&
        reason->get_ref<const std::string&>() == "length") {
      stopped_at_length_ = true;
    }
    const kernel::TokenUsage usage{.prompt = token_count(object, "prompt_eval_count"),
                                   .completion = token_count(object, "eval_count")};
    // Two zero counts mean that the server reported nothing usable, so no usage event is sent.
    if (usage.prompt != 0 || usage.completion != 0) out.emplace_back(StreamEvent::Usage{usage});
    flush_splitter(out);
    out.emplace_back(StreamEvent::Done{stopped_at_length_});
    finished_ = true;
  }
}

void OllamaNdjsonDecoder::flush_splitter(std::vector<StreamEvent>& out) {
  // The order matters: what the text mender held must enter the splitter before the splitter is
  // flushed, or those last characters would miss the flush.
  if (const std::string held = text_mender_.flush(); !held.empty()) {
    push_split(splitter_.feed(held), out);
  }
  push_split(splitter_.flush(), out);
  if (std::string thinking = thinking_mender_.flush(); !thinking.empty()) {
    out.emplace_back(StreamEvent::ReasoningDelta{std::move(thinking)});
  }
}

}  // namespace vintrel::provider
