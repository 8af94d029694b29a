#include "engine/capabilities/provider/openai_compat_stream.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "engine/capabilities/provider/diagnostics.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/held_forwarder.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/config/tls.h"
#include "engine/kernel/channel.h"
#include "engine/kernel/json.h"
#include "engine/kernel/task.h"
#include "engine/kernel/utf8.h"

namespace vintrel::provider {

using http::ChunkRead;
using http::HttpError;
using http::HttpResponse;

namespace {

using json::Json;
using kernel::StreamEvent;
using kernel::TokenUsage;

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kCutOffMessage =
    "响应未完整返回:服务在回复结束前关闭了连接,可能是网络或服务超时。";

// Typed reading of one chunk. A member of the wrong kind, or a number out of range, fails the
// whole chunk; null reads as absent.
const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

bool read_text(const Json& object, std::string_view key, std::optional<std::string>& out) {
  const Json* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_unsigned(const Json& object, std::string_view key, std::uint64_t max,
                   std::optional<std::uint64_t>& out) {
  const Json* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_number_unsigned()) return false;
  const auto number = value->get<std::uint64_t>();
  if (number > max) return false;
  out = number;
  return true;
}

bool read_u32(const Json& object, std::string_view key, std::optional<std::uint64_t>& out) {
  return read_unsigned(object, key, std::numeric_limits<std::uint32_t>::max(), out);
}

// A member that must be an object when present.
bool read_object(const Json& object, std::string_view key, const Json*& out) {
  out = member(object, key);
  return out == nullptr || out->is_object();
}

struct FragmentRead {
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ChunkFields {
  std::optional<std::string> id;
  std::optional<std::string> model;
  const Json* error = nullptr;  // points into the parsed chunk
  std::optional<TokenUsage> usage;
  bool has_choice = false;
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::optional<std::vector<FragmentRead>> tool_calls;
  std::optional<std::string> finish_reason;
};

std::uint32_t saturating_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

bool read_usage(const Json& usage, std::optional<TokenUsage>& out) {
  std::optional<std::uint64_t> prompt, completion, hit, miss, cached, detail_cached;
  const Json* details = nullptr;
  if (!read_u32(usage, "prompt_tokens", prompt) ||
      !read_u32(usage, "completion_tokens", completion) ||
      !read_u32(usage, "prompt_cache_hit_tokens", hit) ||
      !read_u32(usage, "prompt_cache_miss_tokens", miss) ||
      !read_u32(usage, "cached_tokens", cached) ||
      !read_object(usage, "prompt_tokens_details", details)) {
    return false;
  }
  if (details != nullptr && !read_u32(*details, "cached_tokens", detail_cached)) return false;
  TokenUsage result;
  result.prompt =
      prompt ? saturating_u32(*prompt) : saturating_u32(hit.value_or(0) + miss.value_or(0));
  result.completion = saturating_u32(completion.value_or(0));
  result.cached = saturating_u32(hit ? *hit : cached ? *cached : detail_cached.value_or(0));
  out = result;
  return true;
}

bool read_fragment(const Json& fragment, FragmentRead& out) {
  if (!fragment.is_object()) return false;
  const Json* function = nullptr;
  if (!read_unsigned(fragment, "index", std::numeric_limits<std::uint64_t>::max(), out.index) ||
      !read_text(fragment, "id", out.id) || !read_object(fragment, "function", function)) {
    return false;
  }
  if (function == nullptr) return true;
  return read_text(*function, "name", out.name) && read_text(*function, "arguments", out.arguments);
}

bool read_choice(const Json& choice, ChunkFields& out, bool first) {
  if (!choice.is_object()) return false;
  std::optional<std::string> finish_reason;
  if (!read_text(choice, "finish_reason", finish_reason)) return false;
  ChunkFields scratch;
  ChunkFields& target = first ? out : scratch;
  target.finish_reason = std::move(finish_reason);
  const auto delta = choice.find("delta");
  if (delta == choice.end()) return true;
  if (!delta->is_object()) return false;  // null included
  if (!read_text(*delta, "content", target.content) ||
      !read_text(*delta, "reasoning_content", target.reasoning_content) ||
      !read_text(*delta, "reasoning", target.reasoning)) {
    return false;
  }
  const Json* calls = member(*delta, "tool_calls");
  if (calls == nullptr) return true;
  if (!calls->is_array()) return false;
  std::vector<FragmentRead> fragments;
  fragments.reserve(calls->size());
  for (const Json& call : *calls) {
    if (!read_fragment(call, fragments.emplace_back())) return false;
  }
  target.tool_calls = std::move(fragments);
  return true;
}

std::optional<ChunkFields> read_chunk(const Json& chunk) {
  ChunkFields out;
  const Json* usage = nullptr;
  if (!read_text(chunk, "id", out.id) || !read_text(chunk, "model", out.model) ||
      !read_object(chunk, "usage", usage)) {
    return std::nullopt;
  }
  if (usage != nullptr && !read_usage(*usage, out.usage)) return std::nullopt;
  const auto choices = chunk.find("choices");
  if (choices != chunk.end()) {
    if (!choices->is_array()) return std::nullopt;  // null included
    for (std::size_t i = 0; i < choices->size(); ++i) {
      if (!read_choice((*choices)[i], out, i == 0)) return std::nullopt;
    }
    out.has_choice = !choices->empty();
  }
  out.error = member(chunk, "error");
  return out;
}

// An HTTP status carried as an error code: a number, or a text holding one, from 100 to 599.
std::optional<std::uint16_t> status_of_code(const Json& error) {
  if (!error.is_object()) return std::nullopt;
  const auto code = error.find("code");
  if (code == error.end()) return std::nullopt;
  std::uint64_t number = 0;
  if (code->is_number_unsigned()) {
    number = code->get<std::uint64_t>();
  } else if (code->is_string()) {
    std::string_view text = utf8::trim(code->get_ref<const std::string&>());
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (fault != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (number < 100 || number > 599) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

kernel::ProviderError chunk_error(const Json& error) {
  const std::string detail = format_error_object(error);
  std::optional<std::string> blocked = content_block_message(detail);
  kernel::ProviderError out{.message = blocked ? std::move(*blocked) : "provider error: " + detail,
                            .code = error_code_of(error)};
  if (const auto status = status_of_code(error)) {
    out.http_status = status;
    out.retryable = is_retryable_status(*status);
  }
  return out;
}

void push_split(const SplitText& split, std::vector<StreamEvent>& out) {
  if (!split.visible.empty()) out.emplace_back(StreamEvent::TextDelta{split.visible});
  if (!split.reasoning.empty()) out.emplace_back(StreamEvent::ReasoningDelta{split.reasoning});
}

}  // namespace

SseDecoder::SseDecoder(std::string endpoint, std::string content_type,
                       std::shared_ptr<HeardReasoningField> heard)
    : endpoint_(std::move(endpoint)), content_type_(std::move(content_type)),
      heard_(std::move(heard)) {}

void SseDecoder::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  if (terminated_) return;
  const bool fits = lines_.feed(bytes, [&](std::string_view line) {
    decode_line(line, out);
    return !terminated_;
  });
  if (!fits) {
    terminated_ = true;
    out.emplace_back(StreamEvent::Error{kernel::ProviderError{.message = line_too_long_message()}});
  }
}

void SseDecoder::decode_line(std::string_view raw, std::vector<StreamEvent>& out) {
  while (raw.ends_with('\r')) raw.remove_suffix(1);
  const std::string line = utf8::decode_lossy(raw);
  if (!std::string_view(line).starts_with(kDataPrefix)) {
    if (!data_seen_) collect_non_event(line);
    return;
  }
  data_seen_ = true;
  const std::string_view payload = utf8::trim(std::string_view(line).substr(kDataPrefix.size()));
  if (payload.empty()) return;
  if (payload == "[DONE]") {
    done_seen_ = true;
    finish(out);
    return;
  }
  decode_chunk(payload, out);
}

void SseDecoder::decode_chunk(std::string_view payload, std::vector<StreamEvent>& out) {
  auto parsed = json::parse_strict(payload);
  std::optional<ChunkFields> chunk =
      parsed && parsed->is_object() ? read_chunk(*parsed) : std::nullopt;
  if (!chunk) {
    out.emplace_back(StreamEvent::Unparsable{});
    return;
  }
  if (chunk->id && !chunk->id->empty() && !response_id_sent_) {
    out.emplace_back(StreamEvent::ResponseId{*chunk->id});
    response_id_sent_ = true;
  }
  if (chunk->model && !chunk->model->empty() && !model_sent_) {
    out.emplace_back(StreamEvent::Model{*chunk->model});
    model_sent_ = true;
  }
  if (chunk->error != nullptr) {
    out.emplace_back(StreamEvent::Error{chunk_error(*chunk->error)});
    terminated_ = true;
    return;
  }
  if (chunk->usage) usage_ = chunk->usage;
  if (!chunk->has_choice) return;

  if (chunk->content && !chunk->content->empty()) {
    output_seen_ = true;
    push_split(splitter_.feed(*chunk->content), out);
  }

  const bool from_content = chunk->reasoning_content && !chunk->reasoning_content->empty();
  const bool from_reasoning = !from_content && chunk->reasoning && !chunk->reasoning->empty();
  if (from_content || from_reasoning) {
    output_seen_ = true;
    if (heard_) {
      heard_->set(from_content ? ReasoningField::ReasoningContent : ReasoningField::Reasoning);
    }
    out.emplace_back(
        StreamEvent::ReasoningDelta{from_content ? *chunk->reasoning_content : *chunk->reasoning});
  }

  if (chunk->tool_calls) {
    if (finish_seen_ || fragments_ >= kMaxToolCallFragments) {
      finish(out);
      return;
    }
    for (FragmentRead& fragment : *chunk->tool_calls) {
      ++fragments_;
      const bool has_id = fragment.id && !fragment.id->empty();
      std::uint64_t index = 0;
      if (fragment.index) {
        index = *fragment.index;
      } else if (has_id) {
        const auto same = std::find_if(slots_.begin(), slots_.end(),
                                       [&](const Slot& slot) { return slot.id == *fragment.id; });
        index = static_cast<std::uint64_t>(same - slots_.begin());
      } else {
        index = last_slot_;
      }
      if (index >= kMaxToolCallSlots) continue;
      if (slots_.size() <= index) slots_.resize(index + 1);
      last_slot_ = index;
      Slot& slot = slots_[index];
      const bool has_name = fragment.name && !fragment.name->empty();
      if (has_id) slot.id = *fragment.id;
      if (has_name) slot.name = *fragment.name;
      if (fragment.arguments) slot.arguments += *fragment.arguments;
      const std::string piece = fragment.arguments.value_or("");
      if (has_id || has_name || !piece.empty()) {
        output_seen_ = true;
        out.emplace_back(StreamEvent::ToolCallDelta{.index = static_cast<std::uint32_t>(index),
                                                    .id = has_id ? fragment.id : std::nullopt,
                                                    .name = has_name ? fragment.name : std::nullopt,
                                                    .arguments = piece});
      }
    }
  }

  if (chunk->finish_reason && !chunk->finish_reason->empty()) {
    finish_seen_ = true;
    push_calls(out);
    if (*chunk->finish_reason == "length") length_ = true;
  }
}

void SseDecoder::collect_non_event(std::string_view line) {
  const std::string_view trimmed = utf8::trim(line);
  if (trimmed.empty() || trimmed.starts_with(':') || trimmed.starts_with("event:") ||
      trimmed.starts_with("id:") || trimmed.starts_with("retry:")) {
    return;
  }
  if (utf8::char_count(non_event_text_) >= kMaxNonEventLineChars) return;
  if (!non_event_text_.empty()) non_event_text_ += ' ';
  non_event_text_ += utf8::take_chars(trimmed, kMaxNonEventLineChars);
}

void SseDecoder::push_calls(std::vector<StreamEvent>& out) {
  for (Slot& slot : slots_) {
    if (slot.name.empty()) continue;
    out.emplace_back(StreamEvent::ToolCall{.id = std::move(slot.id),
                                           .name = std::move(slot.name),
                                           .arguments = std::move(slot.arguments)});
  }
  slots_.clear();
}

void SseDecoder::finish(std::vector<StreamEvent>& out) {
  if (terminated_) return;
  if (!data_seen_) {
    const std::string rest = utf8::decode_lossy(lines_.pending());
    lines_.clear();
    collect_non_event(rest);
    if (!non_event_text_.empty()) {
      for (StreamEvent& event : diagnose_non_event_body(NonEventBody{
               .text = non_event_text_, .request_url = endpoint_, .content_type = content_type_})) {
        out.push_back(std::move(event));
      }
      terminated_ = true;
      return;
    }
  }
  push_split(splitter_.flush(), out);
  push_calls(out);
  if (usage_) {
    out.emplace_back(StreamEvent::Usage{*usage_});
    usage_.reset();
  }
  out.emplace_back(StreamEvent::Done{.length = length_});
  terminated_ = true;
}

void SseDecoder::end_of_body(std::vector<StreamEvent>& out) {
  if (terminated_) return;
  if (output_seen_ && !finish_seen_ && !done_seen_ && !usage_) {
    slots_.clear();
    terminated_ = true;
    out.emplace_back(
        StreamEvent::Error{kernel::ProviderError{.message = std::string(kCutOffMessage),
                                                 .code = "stream_ended_without_finish",
                                                 .attempts = 0,
                                                 .retryable = false}});
    return;
  }
  finish(out);
}

namespace {

// The Content-Type for a diagnosis, when it is plain visible ASCII (tabs allowed).
std::string shown_content_type(const HttpResponse& response) {
  const auto value = response.headers().get("content-type");
  if (!value) return {};
  const bool plain = std::all_of(value->begin(), value->end(),
                                 [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  return plain ? std::string(*value) : std::string();
}

bool has_done(const std::vector<StreamEvent>& batch) {
  return std::any_of(batch.begin(), batch.end(),
                     [](const StreamEvent& event) { return event.is<StreamEvent::Done>(); });
}

void read_body(CompatStreamSetup& setup, Sender<StreamEvent> events,
               const CancellationToken& cancel) {
  const Clock& clock = *setup.open.clock;
  const JitterSource jitter = clock_jitter(clock);
  const TimePoint started = clock.now();
  std::optional<HttpResponse> response(std::move(setup.response));
  const auto new_decoder = [&] {
    return SseDecoder(setup.open.endpoint, shown_content_type(*response), setup.heard);
  };
  SseDecoder decoder = new_decoder();
  HeldForwarder out(std::move(events), &setup.latency);
  std::vector<StreamEvent> batch;
  bool received = false;
  bool first_chunk_marked = false;
  std::uint32_t opens = 1;
  std::uint32_t reconnects = 0;

  while (true) {
    ChunkRead read = next_chunk(*response, setup.first_chunk_timeout, setup.idle_timeout, received,
                                clock, cancel);
    if (const auto* chunk = read.get_if<ChunkRead::Chunk>()) {
      if (!chunk->bytes.empty() && !first_chunk_marked) {
        first_chunk_marked = true;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
        diag::event(diag::Level::Debug, "provider request timing",
                    {{"request_id", std::to_string(setup.latency.request_id())},
                     {"phase", "first_body_chunk"},
                     {"stream_attempt", std::to_string(opens)},
                     {"elapsed_ms", std::to_string(elapsed.count())}});
      }
      decoder.feed(chunk->bytes, batch);
      const bool done = has_done(batch);
      if (!out.pass_all(batch)) return;
      // A chunk's error ended the answer, or the answer is complete: nothing after it is read.
      if (done || decoder.terminated()) return;
      continue;
    }
    if (read.is<ChunkRead::End>()) {
      decoder.end_of_body(batch);
      (void)out.pass_all(batch);
      return;
    }
    if (read.is<ChunkRead::TimedOut>()) {
      out.fail(stream_idle_timeout_error());
      return;
    }
    const auto* failed = read.get_if<ChunkRead::ReadError>();
    if (failed == nullptr) return;  // cancelled: nobody reads the stream any more
    const HttpError error = failed->error;

    // The answer was complete; the service only closed the connection before its last line.
    if (decoder.finish_seen() && is_stale_connection_error(error)) {
      decoder.finish(batch);
      (void)out.pass_all(batch);
      return;
    }
    if (!out.delivered() && opens < kCompatMaxOpens) {
      ++reconnects;
      response.reset();
      if (!sleep_saturating(clock, compute_backoff(opens, setup.open.retry, jitter), cancel)) {
        return;
      }
      if (is_stale_connection_error(error) || chain_has_tls_corruption(error)) {
        auto rebuilt = setup.open.client->rebuild(config::should_cap_url(setup.open.endpoint));
        if (!rebuilt) {
          out.fail(std::move(rebuilt).error());
          return;
        }
      }
      auto reopened = open_stream(setup.open, cancel);
      if (cancel.is_cancelled()) return;
      if (reopened) {
        ++opens;
        response.emplace(std::move(*reopened));
        decoder = new_decoder();
        out.drop_held();
        received = false;
        first_chunk_marked = false;
        continue;
      }
      // The reconnect's own failure is dropped: the break that started it is what is reported.
    }
    const bool delivered = out.delivered();
    out.fail(kernel::ProviderError{
        .message = stream_read_error_message(error, delivered, delivered ? 0 : reconnects),
        .code = transport_interruption_code(error),
        .attempts = 0,
        .retryable = false});
    return;
  }
}

}  // namespace

kernel::ProviderStream start_compat_stream(CompatStreamSetup setup) {
  auto [sender, receiver] = Channel<StreamEvent>::open();
  auto state = std::make_shared<CompatStreamSetup>(std::move(setup));
  Task reader =
      Task::spawn("openai-stream",
                  [state, sender = std::move(sender)](const CancellationToken& cancel) mutable {
                    read_body(*state, std::move(sender), cancel);
                  });
  return kernel::ProviderStream(std::move(receiver), std::move(reader));
}

}  // namespace vintrel::provider
