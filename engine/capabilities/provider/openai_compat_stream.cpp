/*
 * Turns the bytes of a server-sent event stream into provider events. Bytes are split into lines,
 * each data line is read as a chunk, and the chunk's members become text, reasoning and tool-call
 * events, while usage and partial calls are held in the decoder until their end is known. Once the
 * terminated flag is set, by an error or by the final Done, further input is ignored. The function
 * at the end wires a new decoder per response, the reopening of the request and the timing into
 * the shared stream reader.
 */
#include "engine/capabilities/provider/openai_compat_stream.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "engine/capabilities/provider/diagnostics.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/line_splitter.h"
#include "engine/capabilities/provider/openai_compat_chunk.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::provider {

using http::ChunkRead;
using http::HttpResponse;

namespace {

using json::Json;
using kernel::StreamEvent;

// An HTTP status carried as an error code: a number, or a text holding one, from 100 to 599.
std::optional<std::uint16_t> status_of_code(const Json& error) {
  if (!error.is_object()) return std::nullopt;
  const auto code = error.find("code");
  if (code == error.end()) return std::nullopt;
  std::uint64_t number = 0;
  // A negative or fractional number is not unsigned and falls through to no status.
  if (code->is_number_unsigned()) {
    number = code->get<std::uint64_t>();
  } else if (code->is_string()) {
    std::string_view text = utf8::trim(code->get_ref<const std::string&>());
    // from_chars accepts no leading plus, so one is removed first: " +429 " gives 429. "429x" is
    // refused below because parsing stops before the end of the text.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (fault != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The range is checked on the 64-bit value, before narrowing: 65965 would otherwise wrap to 429.
  if (number < 100 || number > 599) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// Without a usable status the error keeps its default retry setting; only a status from the code
// decides it here.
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

}  // namespace

SseDecoder::SseDecoder(std::string endpoint, std::string content_type,
                       std::shared_ptr<HeardReasoningField> heard)
    : endpoint_(std::move(endpoint)), content_type_(std::move(content_type)),
      heard_(std::move(heard)) {}

void SseDecoder::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  if (terminated_) return;
  // Returning false stops the splitter after a line that ended the stream, so lines behind
  // "[DONE]" or an error in the same bytes are not decoded.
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
  // An event line whose chunk reads in one pass is valid UTF-8 (the pass checks its strings and
  // everything else is ASCII), so the lossy copy of the line is only made for the others.
  if (raw.starts_with(kSseDataPrefix)) {
    // Set even for an empty data line: from here on the body counts as an event stream and is no
    // longer collected for the non-event diagnosis.
    data_seen_ = true;
    const std::string_view payload = utf8::trim(raw.substr(kSseDataPrefix.size()));
    if (payload.empty()) return;
    if (payload == "[DONE]") {
      done_seen_ = true;
      finish(out);
      return;
    }
    if (std::optional<ChunkFields> chunk = scan_chunk(payload)) {
      decode_chunk(*chunk, out);
      return;
    }
  }
  const std::string line = utf8::decode_lossy(raw);
  if (!std::string_view(line).starts_with(kSseDataPrefix)) {
    if (!data_seen_) non_event_.add_line(line);
    return;
  }
  const std::string_view payload = utf8::trim(std::string_view(line).substr(kSseDataPrefix.size()));
  std::optional<ChunkFields> chunk = read_chunk_document(payload);
  if (!chunk) {
    // An unreadable chunk is reported but does not end the stream; the next line is decoded as
    // usual.
    out.emplace_back(StreamEvent::Unparsable{});
    return;
  }
  decode_chunk(*chunk, out);
}

void SseDecoder::decode_chunk(ChunkFields& chunk, std::vector<StreamEvent>& out) {
  if (chunk.id && !chunk.id->empty() && !response_id_sent_) {
    out.emplace_back(StreamEvent::ResponseId{*chunk.id});
    response_id_sent_ = true;
  }
  if (chunk.model && !chunk.model->empty() && !model_sent_) {
    out.emplace_back(StreamEvent::Model{*chunk.model});
    model_sent_ = true;
  }
  // The id and model are sent ahead of the error, but it returns before usage and text. Text still
  // held in the menders and splitter is not flushed.
  if (chunk.error) {
    out.emplace_back(StreamEvent::Error{chunk_error(**chunk.error)});
    terminated_ = true;
    return;
  }
  // A later usage replaces an earlier one, and only the last is sent, just before Done.
  if (chunk.usage) usage_ = chunk.usage;
  if (!chunk.has_choice) return;

  if (chunk.content && !chunk.content->empty()) {
    // Set on arrival, even if the mender or splitter holds the text back, because the cut-off
    // check depends on it.
    output_seen_ = true;
    push_split(splitter_.feed(text_mender_.mend(*chunk.content)), out);
  }

  // Only one field is used per chunk, so a server that fills both does not produce the reasoning
  // twice. An empty reasoning_content still lets reasoning through.
  const bool from_content = chunk.reasoning_content && !chunk.reasoning_content->empty();
  const bool from_reasoning = !from_content && chunk.reasoning && !chunk.reasoning->empty();
  if (from_content || from_reasoning) {
    output_seen_ = true;
    if (heard_) {
      heard_->set(from_content ? ReasoningField::ReasoningContent : ReasoningField::Reasoning);
    }
    std::string reasoning =
        reasoning_mender_.mend(from_content ? *chunk.reasoning_content : *chunk.reasoning);
    if (!reasoning.empty()) out.emplace_back(StreamEvent::ReasoningDelta{std::move(reasoning)});
  }

  if (chunk.tool_calls) {
    // Reaching the limit ends the answer normally: the calls gathered so far are pushed, then
    // Done. The count is tested once per chunk, before its fragments.
    if (fragments_ >= kMaxToolCallFragments) {
      finish(out);
      return;
    }
    // A fragment after the finish reason belongs to no call any more: it is dropped, and the
    // answer goes on to its usage and "[DONE]" (ending it here lost the usage that follows).
    if (finish_seen_) chunk.tool_calls.reset();
  }
  if (chunk.tool_calls) {
    for (FragmentRead& fragment : *chunk.tool_calls) {
      ++fragments_;
      const bool has_id = fragment.id && !fragment.id->empty();
      std::uint64_t index = 0;
      if (fragment.index) {
        index = *fragment.index;
      } else if (has_id) {
        const auto same = std::find_if(slots_.begin(), slots_.end(),
                                       [&](const Slot& slot) { return slot.id == *fragment.id; });
        // An unknown id makes the search return the end, so the index is the slot count and opens
        // a new slot. With slots "a" and "b", "b" gives 1 and "c" gives 2.
        index = static_cast<std::uint64_t>(same - slots_.begin());
      } else {
        // A fragment with neither index nor id continues the call that was last written to.
        index = last_slot_;
      }
      // The index comes from the stream, so it is bounded before the resize. A skipped fragment
      // leaves the last slot unchanged.
      if (index >= kMaxToolCallSlots) continue;
      // A gap is filled with empty slots: index 2 with one slot present makes three, and a slot
      // that never gets a name is dropped when calls are pushed. The reference below must be taken
      // after this, since a resize can move the slots.
      if (slots_.size() <= index) slots_.resize(index + 1);
      last_slot_ = index;
      Slot& slot = slots_[index];
      const bool has_name = fragment.name && !fragment.name->empty();
      // Id and name replace the earlier value, while arguments accumulate piece by piece.
      if (has_id) slot.id = *fragment.id;
      if (has_name) slot.name = *fragment.name;
      const std::string piece = settle_surrogate_markers(fragment.arguments.value_or(""));
      if (fragment.arguments) slot.arguments += piece;
      if (has_id || has_name || !piece.empty()) {
        output_seen_ = true;
        out.emplace_back(StreamEvent::ToolCallDelta{.index = static_cast<std::uint32_t>(index),
                                                    .id = has_id ? fragment.id : std::nullopt,
                                                    .name = has_name ? fragment.name : std::nullopt,
                                                    .arguments = piece});
      }
    }
  }

  // Handled after the fragments, so arguments arriving in the same chunk as the finish reason are
  // part of the pushed calls.
  if (chunk.finish_reason && !chunk.finish_reason->empty()) {
    finish_seen_ = true;
    push_calls(out);
    if (*chunk.finish_reason == "length") length_ = true;
  }
}

void SseDecoder::push_calls(std::vector<StreamEvent>& out) {
  for (Slot& slot : slots_) {
    if (slot.name.empty()) continue;
    out.emplace_back(StreamEvent::ToolCall{.id = std::move(slot.id),
                                           .name = std::move(slot.name),
                                           .arguments = std::move(slot.arguments)});
  }
  // Clearing lets finish call this again after a finish reason without sending a call twice.
  slots_.clear();
}

void SseDecoder::finish(std::vector<StreamEvent>& out) {
  if (terminated_) return;
  if (!data_seen_ && non_event_.diagnose(lines_, endpoint_, content_type_, out)) {
    terminated_ = true;
    return;
  }
  const std::string held_text = text_mender_.flush();
  // Order matters: text held by the mender must pass through the splitter before the splitter
  // itself is flushed, or the last characters would come out of order or be lost.
  if (!held_text.empty()) push_split(splitter_.feed(held_text), out);
  push_split(splitter_.flush(), out);
  std::string held_reasoning = reasoning_mender_.flush();
  if (!held_reasoning.empty())
    out.emplace_back(StreamEvent::ReasoningDelta{std::move(held_reasoning)});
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
  // Output with no finish reason, no "[DONE]" and no usage means the body broke off. Any one of
  // these signs, or no output at all, leads to a normal finish instead. The partial calls are
  // discarded, so incomplete arguments are never pushed as a finished call.
  if (output_seen_ && !finish_seen_ && !done_seen_ && !usage_) {
    slots_.clear();
    terminated_ = true;
    out.emplace_back(StreamEvent::Error{cut_off_error()});
    return;
  }
  finish(out);
}

kernel::ProviderStream start_compat_stream(CompatStreamSetup setup) {
  // The open arguments become one shared constant object, which the callbacks below hold so that
  // reconnects can outlast this function.
  auto open = std::make_shared<const OpenArgs>(std::move(setup.open));
  const std::shared_ptr<const Clock> clock = open->clock;
  const TimePoint started = clock->now();
  // Read now because the latency object is moved into the reader below.
  const std::uint64_t request_id = setup.latency.request_id();
  StreamReaderSetup reader{
      .name = "openai-stream",
      .clock = clock,
      .retry = open->retry,
      .first_chunk_timeout = setup.first_chunk_timeout,
      .idle_timeout = setup.idle_timeout,
      .max_opens = kCompatMaxOpens,
      .secrets = open->secrets,
      .make_decoder =
          [open, heard = setup.heard](const HttpResponse& response) {
            // Each response gets a fresh decoder, so no partial line, slot or flag carries over a
            // reconnect; only the heard field is shared.
            return std::make_unique<SseDecoder>(open->endpoint, shown_content_type(response),
                                                heard);
          },
      .reopen = [open](const CancellationToken& cancel) { return open_stream(*open, cancel); },
      .before_reopen = reconnect_rebuild(open->client, open->endpoint, kCompatClientPolicy),
      .on_first_chunk =
          [clock, started, request_id](std::uint32_t opens) {
            // Measured from the call to this function, when the first response was already open; a
            // reopen does not reset the start.
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started);
            diag::event(diag::Level::Debug, "provider request timing",
                        {{"request_id", std::to_string(request_id)},
                         {"phase", "first_body_chunk"},
                         {"stream_attempt", std::to_string(opens)},
                         {"elapsed_ms", std::to_string(elapsed.count())}});
          },
      .latency = std::move(setup.latency),
  };
  return start_provider_stream(std::move(setup.response), std::move(reader));
}

}  // namespace vintrel::provider
