#include "engine/capabilities/provider/anthropic_decoder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "engine/capabilities/provider/anthropic.h"
#include "engine/capabilities/provider/diagnostics.h"
#include "engine/capabilities/provider/line_splitter.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kernel::ProviderError;
using kernel::StreamEvent;

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// The error types of an error event that stand for a temporary state, with the HTTP status the
// service gives the same error outside a stream: these are retryable as those statuses are.
struct TemporaryErrorType {
  std::string_view type;
  std::uint16_t status;
};
constexpr std::array<TemporaryErrorType, 3> kTemporaryErrorTypes = {{
    {"overloaded_error", 529},
    {"rate_limit_error", 429},
    {"api_error", 500},
}};

std::optional<std::uint16_t> status_of_type(std::string_view type) {
  for (const TemporaryErrorType& known : kTemporaryErrorTypes) {
    if (known.type == type) return known.status;
  }
  return std::nullopt;
}

std::string string_or_empty(const Json& object, std::string_view key) {
  const std::string* value = json::string_member(object, key);
  return value == nullptr ? std::string() : *value;
}

// A token count when the member is a non-negative integer, capped at what the counters hold.
std::optional<std::uint32_t> count_member(const Json& object, std::string_view key) {
  const Json* value = json::member(object, key);
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint32_t>(std::min(value->get<std::uint64_t>(), kMaxCount));
}

std::uint32_t saturating_sum(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{a} + std::uint64_t{b} + std::uint64_t{c}, kMaxCount));
}

// The event's block index; 0 when it has none or it is not a non-negative integer.
std::uint64_t index_of(const Json& event) {
  const Json* value = json::member(event, "index");
  if (value == nullptr || !value->is_number_unsigned()) return 0;
  return value->get<std::uint64_t>();
}

}  // namespace

AnthropicSseDecoder::AnthropicSseDecoder(std::string endpoint, std::string content_type)
    : endpoint_(std::move(endpoint)), content_type_(std::move(content_type)) {}

std::vector<StreamEvent> AnthropicSseDecoder::feed(std::string_view bytes) {
  std::vector<StreamEvent> out;
  feed(bytes, out);
  return out;
}

std::vector<StreamEvent> AnthropicSseDecoder::finish() {
  std::vector<StreamEvent> out;
  finish(out);
  return out;
}

void AnthropicSseDecoder::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  if (terminated_) return;
  const bool fits = lines_.feed(bytes, [&](std::string_view raw) {
    std::string line = utf8::decode_lossy(raw);
    while (line.ends_with('\r')) line.pop_back();
    decode_line(line, out);
    return !terminated_;
  });
  if (!fits) {
    terminated_ = true;
    out.emplace_back(StreamEvent::Error{kernel::ProviderError{.message = line_too_long_message()}});
  }
}

void AnthropicSseDecoder::finish(std::vector<StreamEvent>& out) {
  if (terminated_) return;
  flush_menders(out);
  if (input_tokens_ != 0 || output_tokens_ != 0 || cache_read_input_tokens_ != 0) push_usage(out);
  out.emplace_back(StreamEvent::Done{length_});
  terminated_ = true;
  lines_.clear();
}

void AnthropicSseDecoder::end_of_body(std::vector<StreamEvent>& out) {
  if (terminated_) return;
  if (!data_seen_ && non_event_.diagnose(lines_, endpoint_, content_type_, out)) {
    terminated_ = true;
    return;
  }
  if (output_seen_ && !stop_reason_seen_) {
    terminated_ = true;
    out.emplace_back(StreamEvent::Error{cut_off_error()});
    return;
  }
  finish(out);
}

void AnthropicSseDecoder::flush_menders(std::vector<StreamEvent>& out) {
  if (std::string text = text_mender_.flush(); !text.empty()) {
    out.emplace_back(StreamEvent::TextDelta{std::move(text)});
  }
  if (std::string thinking = thinking_mender_.flush(); !thinking.empty()) {
    out.emplace_back(StreamEvent::ReasoningDelta{std::move(thinking)});
  }
}

BlockState* AnthropicSseDecoder::block_at(std::uint64_t index) {
  if (index >= kMaxContentBlocks) {
    diag::event(diag::Level::Warn, "anthropic: refusing content block at pathological index " +
                                       std::to_string(index) +
                                       " (>= " + std::to_string(kMaxContentBlocks) + ")");
    return nullptr;
  }
  if (blocks_.size() <= index) blocks_.resize(static_cast<std::size_t>(index) + 1);
  return &blocks_[static_cast<std::size_t>(index)];
}

void AnthropicSseDecoder::decode_line(std::string_view line, std::vector<StreamEvent>& out) {
  if (line.size() <= 4 || !line.starts_with(kSseDataPrefix)) {
    if (!data_seen_) non_event_.add_line(line);
    return;
  }
  data_seen_ = true;
  const std::string_view payload = utf8::trim(line.substr(kSseDataPrefix.size()));
  if (payload.empty()) return;
  const Json event = json::parse_or_discarded(repair_surrogate_escapes(payload));
  if (event.is_discarded()) return;
  const std::string* type = json::string_member(event, "type");
  if (type == nullptr) return;
  handle(*type, event, out);
}

void AnthropicSseDecoder::handle(std::string_view type, const Json& event,
                                 std::vector<StreamEvent>& out) {
  if (type == "message_start") {
    on_message_start(event, out);
  } else if (type == "content_block_start") {
    static const Json kNoBlock = Json::object();
    const Json* found = json::member(event, "content_block");
    const Json& block = found != nullptr ? *found : kNoBlock;
    if (BlockState* state = block_at(index_of(event))) {
      state->kind = string_or_empty(block, "type");
      state->id = string_or_empty(block, "id");
      state->name = string_or_empty(block, "name");
      state->data = string_or_empty(block, "data");
    }
  } else if (type == "content_block_delta") {
    on_block_delta(index_of(event), event, out);
  } else if (type == "content_block_stop") {
    on_block_stop(index_of(event), out);
  } else if (type == "message_delta") {
    on_message_delta(event);
  } else if (type == "message_stop") {
    flush_menders(out);
    push_usage(out);
    out.emplace_back(StreamEvent::Done{length_});
    terminated_ = true;
  } else if (type == "error") {
    on_error(event, out);
  }
}

void AnthropicSseDecoder::on_message_start(const Json& event, std::vector<StreamEvent>& out) {
  const Json* message = json::member(event, "message");
  if (message == nullptr) return;
  if (!response_id_sent_) {
    const std::string* id = json::string_member(*message, "id");
    if (id != nullptr && !id->empty()) {
      out.emplace_back(StreamEvent::ResponseId{*id});
      response_id_sent_ = true;
    }
  }
  if (!message->is_object() || !message->contains("usage")) return;
  // The same cap as the message delta's counts: a count beyond 32 bits reads as the largest one
  // rather than as whatever its low bits happen to be.
  const Json& usage = (*message)["usage"];
  input_tokens_ = count_member(usage, "input_tokens").value_or(0);
  cache_read_input_tokens_ = count_member(usage, "cache_read_input_tokens").value_or(0);
  cache_creation_input_tokens_ = count_member(usage, "cache_creation_input_tokens").value_or(0);
}

void AnthropicSseDecoder::on_block_delta(std::uint64_t index, const Json& event,
                                         std::vector<StreamEvent>& out) {
  static const Json kNoDelta = Json::object();
  const Json* found = json::member(event, "delta");
  const Json& delta = found != nullptr ? *found : kNoDelta;
  const std::string* kind = json::string_member(delta, "type");
  if (kind == nullptr) return;
  if (*kind == "text_delta") {
    const std::string* text = json::string_member(delta, "text");
    if (text == nullptr || text->empty()) return;
    output_seen_ = true;
    std::string mended = text_mender_.mend(*text);
    if (!mended.empty()) out.emplace_back(StreamEvent::TextDelta{std::move(mended)});
  } else if (*kind == "thinking_delta") {
    const std::string* thinking = json::string_member(delta, "thinking");
    if (thinking == nullptr || thinking->empty()) return;
    output_seen_ = true;
    std::string mended = thinking_mender_.mend(*thinking);
    if (!mended.empty()) out.emplace_back(StreamEvent::ReasoningDelta{std::move(mended)});
  } else if (*kind == "signature_delta") {
    const std::string* signature = json::string_member(delta, "signature");
    if (signature == nullptr) return;
    if (BlockState* state = block_at(index)) state->signature += *signature;
  } else if (*kind == "input_json_delta") {
    std::string fragment = string_or_empty(delta, "partial_json");
    BlockState* state = block_at(index);
    if (state == nullptr) return;
    state->input_json += fragment;
    output_seen_ = true;
    out.emplace_back(StreamEvent::ToolCallDelta{.index = static_cast<std::uint32_t>(index),
                                                .id = std::nullopt,
                                                .name = std::nullopt,
                                                .arguments = std::move(fragment)});
  }
}

void AnthropicSseDecoder::on_block_stop(std::uint64_t index, std::vector<StreamEvent>& out) {
  if (index >= blocks_.size()) return;
  BlockState block = std::exchange(blocks_[static_cast<std::size_t>(index)], BlockState{});
  if (block.kind == "tool_use" || block.kind == "thinking" || block.kind == "redacted_thinking") {
    output_seen_ = true;
  }
  if (block.kind == "tool_use") {
    std::string arguments =
        utf8::trim(block.input_json).empty() ? std::string("{}") : std::move(block.input_json);
    out.emplace_back(
        StreamEvent::ToolCall{std::move(block.id), std::move(block.name), std::move(arguments)});
  } else if (block.kind == "thinking") {
    out.emplace_back(StreamEvent::ReasoningBlock{std::move(block.signature),
                                                 std::string(kAnthropicProviderName)});
  } else if (block.kind == "redacted_thinking") {
    out.emplace_back(
        StreamEvent::ReasoningBlock{std::move(block.data), std::string(kAnthropicProviderName)});
  }
}

void AnthropicSseDecoder::on_message_delta(const Json& event) {
  if (const Json* delta = json::member(event, "delta")) {
    if (const std::string* reason = json::string_member(*delta, "stop_reason")) {
      stop_reason_seen_ = true;
      if (*reason == "max_tokens") length_ = true;
    }
  }
  const Json* usage = json::member(event, "usage");
  if (usage == nullptr) return;
  for (auto [key, counter] :
       {std::pair{"input_tokens", &input_tokens_}, std::pair{"output_tokens", &output_tokens_},
        std::pair{"cache_read_input_tokens", &cache_read_input_tokens_},
        std::pair{"cache_creation_input_tokens", &cache_creation_input_tokens_}}) {
    if (const std::optional<std::uint32_t> count = count_member(*usage, key)) *counter = *count;
  }
}

void AnthropicSseDecoder::on_error(const Json& event, std::vector<StreamEvent>& out) {
  ProviderError error{.message = "provider error: unknown error"};
  if (const Json* object = json::member(event, "error")) {
    error.message = "provider error: " + anthropic::parse_error_obj(*object);
    error.code = anthropic::error_type(*object);
  }
  if (const std::optional<std::uint16_t> status = status_of_type(error.code.value_or(""))) {
    // A used-up quota is final even when the service calls it a rate limit.
    if (!is_non_retryable_rate_limit(error.message)) {
      error.http_status = status;
      error.retryable = is_retryable_status(*status);
    }
  }
  out.emplace_back(StreamEvent::Error{std::move(error)});
  terminated_ = true;
}

void AnthropicSseDecoder::push_usage(std::vector<StreamEvent>& out) const {
  out.emplace_back(
      StreamEvent::Usage{{.prompt = saturating_sum(input_tokens_, cache_read_input_tokens_,
                                                   cache_creation_input_tokens_),
                          .completion = output_tokens_,
                          .cached = cache_read_input_tokens_}});
}

}  // namespace vintrel::provider
