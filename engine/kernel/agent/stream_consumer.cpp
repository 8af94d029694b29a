#include "engine/kernel/agent/stream_consumer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/kernel/agent/job.h"
#include "engine/kernel/agent/round_recovery.h"
#include "engine/kernel/agent/stream_reader.h"
#include "engine/kernel/agent/tool_batch.h"
#include "engine/kernel/agent/turn_guards.h"
#include "engine/kernel/agent/turn_waiter.h"
#include "engine/kernel/event.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::kernel {
namespace {

using OpenResult = Result<ProviderStream, ProviderError>;

constexpr std::string_view kFinishLength = "length";
constexpr std::string_view kFinishToolCalls = "tool_calls";
constexpr std::string_view kFinishStop = "stop";

std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// How reading a stream ended.
struct ReadEnd {
  enum class Kind { Ended, Failed, Silent, Cancelled, Dropped };
  Kind kind = Kind::Ended;
  std::optional<ProviderError> error{};  // Failed
  Duration limit{0};                     // Silent
};

// The first output starts the clock of `first_token_ms`; reasoning and visible output take turns
// timing the reasoning phase.
void note_output_time(Turn& turn, ReplyAccumulator& reply, bool reasoning) {
  const std::uint64_t now = turn.agent.now_millis();
  if (!reply.first_output_ms) reply.first_output_ms = now;
  if (reasoning) {
    if (!reply.reasoning_started_ms) reply.reasoning_started_ms = now;
    return;
  }
  if (reply.reasoning_started_ms) {
    reply.reasoning_elapsed_ms = minus_or_zero(now, *reply.reasoning_started_ms);
    reply.reasoning_started_ms.reset();
  }
}

void apply_text(Turn& turn, ReplyAccumulator& reply, std::string text) {
  note_output_time(turn, reply, /*reasoning=*/false);
  reply.output_seen = true;
  turn.hooks().on_text_delta(text);
  if (text.empty() || reply.hidden) return;
  reply.text += text;
  turn.emit(AgentEvent::TextDelta{std::move(text)});
}

void apply_reasoning(Turn& turn, ReplyAccumulator& reply, std::string text) {
  note_output_time(turn, reply, /*reasoning=*/true);
  reply.output_seen = true;
  turn.hooks().on_reasoning_delta(text);
  if (text.empty()) return;
  std::string cleaned = strip_reasoning_filler(text);
  if (cleaned.empty()) {
    reply.filler_only_reasoning = true;
    return;
  }
  if (reply.hidden) return;
  reply.reasoning += cleaned;
  reply.reasoning_segment += cleaned;
  turn.emit(AgentEvent::ReasoningDelta{std::move(cleaned)});
}

void apply_reasoning_block(Turn& turn, ReplyAccumulator& reply, StreamEvent::ReasoningBlock block) {
  note_output_time(turn, reply, /*reasoning=*/true);
  reply.output_seen = true;
  if (reply.hidden) return;
  reply.reasoning_blocks.push_back(ReasoningBlock{std::exchange(reply.reasoning_segment, {}),
                                                  std::move(block.opaque),
                                                  std::move(block.provider)});
}

// Everything but an error and the end: those decide how reading ends.
void apply_event(Turn& turn, ReplyAccumulator& reply, StreamEvent event) {
  if (auto* text = std::get_if<StreamEvent::TextDelta>(&event.form)) {
    apply_text(turn, reply, std::move(text->text));
  } else if (auto* reasoning = std::get_if<StreamEvent::ReasoningDelta>(&event.form)) {
    apply_reasoning(turn, reply, std::move(reasoning->text));
  } else if (auto* block = std::get_if<StreamEvent::ReasoningBlock>(&event.form)) {
    apply_reasoning_block(turn, reply, std::move(*block));
  } else if (auto* call = std::get_if<StreamEvent::ToolCall>(&event.form)) {
    note_output_time(turn, reply, /*reasoning=*/false);
    reply.output_seen = true;
    reply.tool_call_seen = true;
    reply.tool_calls.push_back(
        ToolCall{std::move(call->id), std::move(call->name), std::move(call->arguments)});
  } else if (auto* fragment = std::get_if<StreamEvent::ToolCallDelta>(&event.form)) {
    note_output_time(turn, reply, /*reasoning=*/false);
    reply.output_seen = true;
    reply.tool_call_seen = true;
    // Reported for display only; the complete call arrives as its own event.
    turn.emit(AgentEvent::ToolCallStreaming{fragment->id.value_or(std::string()),
                                            std::move(fragment->name),
                                            std::move(fragment->arguments), fragment->index});
  } else if (auto* usage = std::get_if<StreamEvent::Usage>(&event.form)) {
    reply.usage.prompt = std::max(reply.usage.prompt, usage->usage.prompt);
    reply.usage.completion = std::max(reply.usage.completion, usage->usage.completion);
    reply.usage.cached = std::max(reply.usage.cached, usage->usage.cached);
  } else if (auto* id = std::get_if<StreamEvent::ResponseId>(&event.form)) {
    reply.provider_response_id = std::move(id->id);
  } else if (auto* model = std::get_if<StreamEvent::Model>(&event.form)) {
    reply.provider_model = std::move(model->name);
  } else if (event.is<StreamEvent::Unparsable>()) {
    reply.unparsable = true;
  }
}

ReadEnd read_reply(Turn& turn, StreamReader& reader, ReplyAccumulator& reply) {
  while (true) {
    const std::optional<Duration> limit =
        turn.agent.idle_window(turn.idle_retries, reply.output_seen);
    std::optional<TimePoint> deadline;
    if (limit) deadline = turn.agent.clock().now() + *limit;

    switch (turn.waiter.wait(&reader, deadline, WaitOrder::CancelFirst)) {
    case Wake::Ready: break;
    case Wake::Cancelled: return {ReadEnd::Kind::Cancelled};
    case Wake::TimedOut: return {ReadEnd::Kind::Silent, std::nullopt, *limit};
    case Wake::Dropped: return {ReadEnd::Kind::Dropped};
    }

    std::optional<StreamReader::Item> item = reader.take();
    if (!item || !item->event) return {ReadEnd::Kind::Ended};  // ended without an end event
    StreamEvent& event = *item->event;
    if (auto* error = std::get_if<StreamEvent::Error>(&event.form)) {
      return {ReadEnd::Kind::Failed, std::move(error->error)};
    }
    if (auto* done = std::get_if<StreamEvent::Done>(&event.form)) {
      reply.cut_by_output_limit = done->length;
      return {ReadEnd::Kind::Ended};
    }
    apply_event(turn, reply, std::move(event));
  }
}

MessageMeta reply_meta(const Turn& turn, const ReplyAccumulator& reply, std::uint64_t now) {
  const std::uint32_t window = turn.settings().provider->context_window();
  MessageMeta meta;
  meta.tokens = reply.usage;
  meta.ctx_window = window;
  meta.used_tokens =
      reply.usage.prompt != 0 ? reply.usage.prompt : saturate_u32(turn.outgoing_estimate);
  meta.utilization =
      window == 0
          ? 0.0f
          : static_cast<float>(static_cast<double>(meta.used_tokens) / static_cast<double>(window));
  meta.finish_reason = std::string(reply.cut_by_output_limit   ? kFinishLength
                                   : !reply.tool_calls.empty() ? kFinishToolCalls
                                                               : kFinishStop);
  meta.elapsed_ms = minus_or_zero(now, turn.round_start_ms);
  meta.reasoning_elapsed_ms = reply.reasoning_elapsed_ms;
  meta.round = turn.round;
  meta.turn_id = turn.turn_id;
  meta.request_id = turn.round_context.request_id;
  meta.provider_response_id = reply.provider_response_id;
  meta.provider_model = reply.provider_model;
  if (turn.settings().session_id) meta.session_id = *turn.settings().session_id;
  if (reply.first_output_ms) {
    meta.first_token_ms =
        saturate_u32(minus_or_zero(*reply.first_output_ms, turn.request_start_ms));
    meta.generation_ms = saturate_u32(minus_or_zero(now, *reply.first_output_ms));
  }
  return meta;
}

// What a hook added after the streamed text, which it may have trimmed first; none when it changed
// the text in another way (what was shown stays shown).
std::optional<std::string> appended_text(std::string_view streamed, std::string_view now) {
  for (const std::string_view kept : {streamed, utf8::trim_end(streamed), utf8::trim(streamed)}) {
    if (now.size() > kept.size() && now.starts_with(kept)) {
      return std::string(now.substr(kept.size()));
    }
  }
  return std::nullopt;
}

TurnStep finish_reply(Turn& turn, ReplyAccumulator& reply) {
  if (reply.reasoning_started_ms) {
    reply.reasoning_elapsed_ms =
        minus_or_zero(turn.agent.now_millis(), *reply.reasoning_started_ms);
    reply.reasoning_started_ms.reset();
  }
  turn.rate_limit_waits = 0;
  turn.idle_retries = 0;

  std::string reasoning = strip_reasoning_filler(reply.reasoning);
  if (reply_is_empty(reply, reasoning)) return on_empty_reply(turn, reply);

  MessageMeta meta = reply_meta(turn, reply, turn.agent.now_millis());

  // A reply that only thought out loud: its reasoning is the answer.
  if (utf8::is_blank(reply.text) && !utf8::is_blank(reasoning) && reply.tool_calls.empty() &&
      !reply.cut_by_output_limit && reply.reasoning_blocks.empty()) {
    std::string promoted = reasoning;
    turn.hooks().on_text_delta(promoted);
    if (!promoted.empty()) {
      reply.text = promoted;
      if (!reply.hidden) turn.emit(AgentEvent::TextDelta{std::move(promoted)});
      reasoning.clear();
    }
  }

  // The continuation rules compare a cut reply with the previous one by what the model wrote,
  // which a verification round does not store.
  std::string text = reply.text;
  Message message = Message::assistant(std::move(reply.text), reply.tool_calls);
  if (!reasoning.empty()) message.reasoning = std::move(reasoning);
  message.reasoning_blocks = std::move(reply.reasoning_blocks);
  message.meta = meta;
  if (turn.round_mode && turn.round_mode->verification) {
    message.internal_origin.emplace(kVerifyCadenceOrigin);
    message.text.clear();
  }

  const std::string streamed = message.text;
  turn.hooks().on_model_response(message);
  // A hook that rewrites the reply (a guard dropping its calls and appending a notice) is obeyed:
  // what it appended is shown, and the rewritten text and calls are what the turn goes on with.
  if (message.text != streamed) {
    if (auto appended = appended_text(streamed, message.text); appended && !reply.hidden) {
      turn.emit(AgentEvent::TextDelta{std::move(*appended)});
    }
    if (!message.internal_origin) text = message.text;
  }
  reply.tool_calls = message.tool_calls;
  turn.emit(AgentEvent::Usage{std::move(meta)});
  // The repeat guard's round signature is taken from `reply.tool_calls` after the batch.
  turn.conversation.push(std::move(message));
  turn.round_mode.reset();

  if (!reply.tool_calls.empty()) {
    return run_tool_batch(turn, reply.tool_calls, reply.cut_by_output_limit);
  }
  return after_reply_without_calls(turn, text, reply.cut_by_output_limit);
}

// A stop while the reply streams: when the turn keeps what it produced, the text and reasoning
// the user already saw are part of it, so they are stored before the cancellation step looks for
// the turn's assistant messages (without them it would cut the prompt the user saw answered).
// The reply's calls never ran; the cancellation step answers them as cancelled. What a hidden
// round streamed was never shown and is not kept.
TurnStep cancel_streaming_reply(Turn& turn, const ReplyAccumulator& reply) {
  if (turn.settings().keep_partial_on_cancel && !reply.hidden) {
    append_partial_assistant(turn.conversation, reply.text, reply.reasoning, reply.reasoning_blocks,
                             reply.tool_calls, /*hidden=*/false);
  }
  return TurnStep::cancel();
}

}  // namespace

std::optional<Duration> RunningAgent::idle_window(std::uint32_t idle_retries,
                                                  bool output_seen) const {
  std::optional<Duration> limit = agent.idle_timeout;
  if (!output_seen && agent.first_event_timeout) limit = agent.first_event_timeout;
  if (!limit) return std::nullopt;
  if (idle_retries > 0 && agent.retry_idle_cap) limit = std::min(*limit, *agent.retry_idle_cap);
  return limit;
}

TurnStep open_and_consume(Turn& turn, const ChatOptions& options) {
  std::optional<OpenResult> opened;
  {
    const Agent& settings = turn.settings();
    // The job is joined before this block ends, so the references it holds stay valid; once the
    // turn is cancelled the provider returns promptly and its result is dropped here.
    Job<OpenResult> open("vintrel-open", turn.cancel,
                         [&turn, &settings, &options](const CancellationToken& cancel) {
                           return settings.provider->chat_stream(turn.outgoing, *turn.tools->defs(),
                                                                 options, cancel);
                         });
    switch (turn.waiter.wait(&open, std::nullopt, WaitOrder::CancelFirst)) {
    case Wake::Ready: opened = open.take(); break;
    case Wake::Dropped: return TurnStep::drop();
    case Wake::Cancelled:
    case Wake::TimedOut: return TurnStep::cancel();
    }
  }
  if (!opened->has_value()) return on_open_failed(turn, std::move(*opened).error());

  turn.emit(AgentEvent::StreamOpened{});
  turn.overflow_compactions = 0;
  turn.round_retries = 0;
  ReplyAccumulator reply;
  reply.hidden = turn.round_mode.has_value() && turn.round_mode->quiet;

  ReadEnd end;
  {
    // The stream is dropped as soon as reading ends, whatever ended it.
    StreamReader reader(std::move(*opened).value());
    end = read_reply(turn, reader, reply);
  }
  switch (end.kind) {
  case ReadEnd::Kind::Ended: return finish_reply(turn, reply);
  case ReadEnd::Kind::Failed: return on_stream_error(turn, reply, std::move(*end.error));
  case ReadEnd::Kind::Silent: return on_idle_timeout(turn, reply, end.limit);
  case ReadEnd::Kind::Cancelled: return cancel_streaming_reply(turn, reply);
  case ReadEnd::Kind::Dropped: return TurnStep::drop();
  }
  return TurnStep::drop();
}

}  // namespace vintrel::kernel
