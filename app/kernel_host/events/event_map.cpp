/*
 * Turns one engine event into front-end events and, for host requests, into a signal for the
 * driver. map_event takes the event by value, map_form visits its variant, and each handler
 * returns UiEmits, except that the request handler leaves its result in MappedEvents through
 * map_request. map_event then sorts the payload keys; the public builders can also be called
 * directly, so those whose keys are not already in order sort them themselves. No state is kept
 * between events, which is why a handler sees only its own fragment or chunk.
 */
#include "app/kernel_host/events/event_map.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "app/frontend_events/event_names.h"
#include "app/kernel_host/events/secret_redact.h"
#include "app/kernel_host/guards/approval_risk.h"
#include "app/session_display/guard_notice.h"

namespace kelvane::event_map {
namespace {

using vintrel::json::or_null;
using vintrel::kernel::AgentEvent;
using vintrel::kernel::StopReason;
using vintrel::tools::UserInputRequest;

constexpr std::string_view kThinking = "thinking";
constexpr std::string_view kIdle = "idle";
constexpr std::string_view kUserInputKind = "request_user_input";

// Overload set for std::visit: one lambda per engine variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets Overloaded{...} deduce its parameters from the lambdas in the braces, whose types cannot be
// written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// JSON has no NaN or infinity, so such a value is sent as null.
Json f32_or_null(float value) {
  return std::isfinite(value) ? vintrel::json::from_f32(value) : Json(nullptr);
}

UiEmit emit(std::string_view name, Json payload = Json::object()) {
  return UiEmit{std::string(name), std::move(payload)};
}

std::vector<UiEmit> one(std::string_view name, Json payload = Json::object()) {
  std::vector<UiEmit> emits;
  emits.push_back(emit(name, std::move(payload)));
  return emits;
}

// The outcome goes first and the idle phase second, so a window already has the result or error
// when it is told that work has ended.
std::vector<UiEmit> then_idle(std::string_view name, Json payload = Json::object()) {
  std::vector<UiEmit> emits = one(name, std::move(payload));
  emits.push_back(phase_change_event(kIdle));
  return emits;
}

Json usage_payload(const vintrel::kernel::MessageMeta& meta) {
  Json payload = Json::object();
  payload["prompt_tokens"] = meta.tokens.prompt;
  payload["completion_tokens"] = meta.tokens.completion;
  payload["cached_tokens"] = meta.tokens.cached;
  // Each count is widened before the addition: 3,000,000,000 and 2,000,000,000 added in 32 bits
  // would wrap to 705,032,704. Cached tokens are reported on their own and not added.
  payload["total_tokens"] =
      std::uint64_t{meta.tokens.prompt} + std::uint64_t{meta.tokens.completion};
  payload["request_id"] = meta.request_id;
  payload["finish_reason"] = meta.finish_reason;
  payload["ctx_window"] = meta.ctx_window;
  payload["used_tokens"] = meta.used_tokens;
  payload["utilization"] = f32_or_null(meta.utilization);
  payload["elapsed_ms"] = meta.elapsed_ms;
  payload["reasoning_elapsed_ms"] = meta.reasoning_elapsed_ms;
  // A missing value is sent as null instead of leaving the key out, so the payload has the same
  // keys for every usage event.
  payload["first_token_ms"] = or_null(meta.first_token_ms);
  payload["generation_ms"] = or_null(meta.generation_ms);
  payload["round"] = meta.round;
  payload["provider_model"] = or_null(meta.provider_model);
  return payload;
}

Json image_json(const vintrel::kernel::ImageContent& image) {
  return Json{{"media_type", image.media_type}, {"data", image.data}};
}

Json compacted_payload(const AgentEvent::Compacted& compacted) {
  Json payload = Json::object();
  payload["epoch"] = compacted.epoch;
  payload["removed"] = compacted.removed;
  payload["bytes_before"] = compacted.bytes_before;
  payload["bytes_after"] = compacted.bytes_after;
  payload["committed"] = compacted.committed;
  payload["trigger"] = vintrel::kernel::compaction_trigger_name(compacted.trigger);
  // Points into the snapshot, which the caller's event keeps alive during this call. Null means
  // that no figures were found, and the three "_after" members then go out as null.
  const vintrel::kernel::MessageMeta* meta = nullptr;
  if (compacted.snapshot) {
    const auto& messages = compacted.snapshot->messages;
    // Searches from the end for the newest assistant message that has meta, passing over newer
    // ones without it. With an assistant message at 900 used tokens, a user message and an
    // assistant message without meta, 900 is reported.
    const auto last = std::find_if(messages.rbegin(), messages.rend(), [](const auto& message) {
      return message.role == vintrel::kernel::Role::Assistant && message.meta.has_value();
    });
    if (last != messages.rend()) meta = &*last->meta;
  }
  payload["ctx_window_after"] = meta ? Json(meta->ctx_window) : Json(nullptr);
  payload["used_tokens_after"] = meta ? Json(meta->used_tokens) : Json(nullptr);
  payload["utilization_after"] = meta ? f32_or_null(meta->utilization) : Json(nullptr);
  return payload;
}

// A value that does not decode gives nullopt and the decoder's reason is dropped; the callers
// simply leave that question out.
std::optional<UserInputRequest> read_question(const Json& value) {
  auto question = vintrel::json::decode<UserInputRequest>(value, "$");
  if (!question) return std::nullopt;
  return std::move(question).value();
}

// Sets exactly one of the four signals on every path, so the request id always reaches the driver,
// which needs it to answer.
void map_request(AgentEvent::Request& request, MappedEvents& mapped) {
  if (request.kind == vintrel::tools::kApprovalRequestKind) {
    // The approval parser reads text, so the payload is written back to a JSON string first.
    auto approval = vintrel::tools::parse_approval_request(vintrel::json::dump(*request.payload));
    if (approval) {
      mapped.approval = ApprovalSignal{std::move(approval).value(), request.request_id};
    } else {
      // Only the id is kept, which is enough to send a refusal; there is no readable call to show.
      mapped.malformed_approval = request.request_id;
    }
    return;
  }
  if (request.kind == kUserInputKind) {
    UserInputSignal signal{{}, request.request_id, false};
    const Json& payload = *request.payload;
    // find is called only on an object. Any other payload gets end() and goes on to be read as a
    // single question.
    const auto questions = payload.is_object() ? payload.find("questions") : payload.end();
    if (payload.is_object() && questions != payload.end() && questions->is_array()) {
      signal.batch = true;
      for (const Json& element : *questions) {
        // An unreadable element is skipped without failing the rest: three elements with one bad
        // give two questions. batch stays true even when none is left.
        if (auto question = read_question(element))
          signal.questions.push_back(*std::move(question));
      }
    } else if (auto question = read_question(payload)) {
      // Taken when "questions" is missing or is not an array: the whole payload is then read as
      // one question.
      signal.questions.push_back(*std::move(question));
    }
    // Set even when no question could be read, so that the request still reaches the driver with
    // its id.
    mapped.user_input = std::move(signal);
    return;
  }
  mapped.unknown_request = request.request_id;
}

// The form is taken by mutable reference because handlers move strings out of it; do not read it
// after this call. Most handlers need only their event, and those that need the access mode or the
// signals capture them.
std::vector<UiEmit> map_form(AgentEvent::Form& form, AccessMode mode, MappedEvents& mapped) {
  return std::visit(
      Overloaded{
          [](AgentEvent::RoundStarted&) { return std::vector{phase_change_event(kThinking)}; },
          [](AgentEvent::StreamOpened&) { return one(frontend_events::kAgentStreamOpened); },
          [](AgentEvent::TextDelta& delta) {
            return one(frontend_events::kAgentTextDelta, Json{{"text", std::move(delta.text)}});
          },
          // The reasoning itself is not shown; it only says the model is at work.
          [](AgentEvent::ReasoningDelta&) { return std::vector{phase_change_event(kThinking)}; },
          [](AgentEvent::ToolCallStreaming& fragment) {
            // A fragment without argument text gives an empty hint, and the event is still sent
            // for its id and name.
            std::string hint = secret_redact::redact(fragment.arguments_delta.value_or(""));
            return std::vector{tool_call_streaming_event(fragment, std::move(hint))};
          },
          [](AgentEvent::ToolBatchStarted& batch) {
            Json calls = Json::array();
            // The calls keep the engine's order. Arguments are masked call by call, on a copy,
            // while the batch itself is left as it was.
            for (const auto& call : batch.calls) {
              calls.push_back(Json{{"id", call.id},
                                   {"name", call.name},
                                   {"arguments", secret_redact::redact(call.arguments)},
                                   {"parallel_safe", call.parallel_safe}});
            }
            return one(frontend_events::kAgentToolBatchStarted,
                       Json{{"batch_id", std::move(batch.batch_id)}, {"calls", std::move(calls)}});
          },
          [](AgentEvent::ToolBatchCompleted& batch) {
            return one(frontend_events::kAgentToolBatchCompleted,
                       Json{{"batch_id", std::move(batch.batch_id)},
                            {"ok", batch.ok},
                            {"total", batch.total},
                            {"elapsed_ms", batch.elapsed_ms}});
          },
          [](AgentEvent::ToolCallStarted& started) {
            const auto& call = started.call;
            // Two events come out of one: the call with its masked arguments, then the phase that
            // names the tool.
            std::vector<UiEmit> emits =
                one(frontend_events::kAgentToolCallStarted,
                    Json{{"call_id", call.id},
                         {"name", call.name},
                         {"arguments", secret_redact::redact(call.arguments)}});
            // The phase is an object here, {"type": "calling_tool", "tool_name": name}, whereas
            // phase_change_event sends a plain string such as "thinking". A reader of "phase" must
            // accept both shapes.
            emits.push_back(
                emit(frontend_events::kAgentPhaseChange,
                     Json{{"phase", Json{{"type", "calling_tool"}, {"tool_name", call.name}}}}));
            return emits;
          },
          [](AgentEvent::ToolOutputChunk& chunk) {
            return std::vector{tool_output_chunk_event(std::move(chunk.call_id),
                                                       secret_redact::redact(chunk.chunk))};
          },
          [](AgentEvent::ToolCallResult& result) {
            // The notice is worked out from the raw output and masked afterwards, since masking
            // first could alter the text that guard_user_notice examines.
            auto notice =
                guard_notice::guard_user_notice(result.result.output, result.result.is_error);
            // A redirected call still counts as a success, because "success" is false only for
            // NoticeClass::Error; "kind" is what sets it apart from an ordinary result.
            const bool redirected = notice.kind == guard_notice::NoticeClass::Redirected;
            return one(frontend_events::kAgentToolCallResult,
                       Json{{"call_id", std::move(result.result.call_id)},
                            {"output", secret_redact::redact(notice.text)},
                            {"success", notice.kind != guard_notice::NoticeClass::Error},
                            {"kind", redirected ? Json("redirected") : Json(nullptr)}});
          },
          // The turn's end follows with its own event; the notice reaches the model only.
          [](AgentEvent::PolicyStop&) { return std::vector<UiEmit>{}; },
          [&mapped](AgentEvent::Request& request) {
            // No front-end event is returned here. The driver builds the card or the questions
            // from the signal with the public builders below.
            map_request(request, mapped);
            return std::vector<UiEmit>{};
          },
          [](AgentEvent::Usage& usage) {
            return one(frontend_events::kAgentTokenUsage, usage_payload(usage.meta));
          },
          // The conversation itself stays in the engine and the store.
          [](AgentEvent::MessagesSync&) { return one(frontend_events::kAgentMessagesSync); },
          [](AgentEvent::TurnComplete& done) {
            // A turn stopped at the round limit sends "stop_reason" as "max_rounds" and then the
            // idle phase.
            return then_idle(frontend_events::kAgentTurnComplete,
                             Json{{"stop_reason", stop_reason_text(done.stop_reason)}});
          },
          [mode](AgentEvent::Error& error) {
            // Classified on the provider's own text; shown masked (some providers echo the key).
            const auto category =
                error_class::classify(mode, error.http_status, error.code, error.message);
            return then_idle(frontend_events::kAgentError,
                             Json{{"message", secret_redact::redact(error.message)},
                                  {"http_status", or_null(error.http_status)},
                                  {"code", or_null(error.code)},
                                  {"category", error_class::as_str(category)}});
          },
          [](AgentEvent::TurnCancelled&) {
            return then_idle(frontend_events::kAgentTurnCancelled);
          },
          [](AgentEvent::Warning& warning) {
            return one(frontend_events::kAgentWarning,
                       Json{{"message", std::move(warning.message)}});
          },
          [](AgentEvent::StreamRecovery& recovery) {
            // Only attempts are announced; the event that closes a recovery produces nothing.
            if (recovery.done) return std::vector<UiEmit>{};
            return one(
                frontend_events::kAgentStreamRecovery,
                Json{{"attempt", recovery.attempt}, {"max_attempts", recovery.max_attempts}});
          },
          // Shown through "agent-round-retrying", which the engine sends for the same wait.
          [](AgentEvent::RetryScheduled&) { return std::vector<UiEmit>{}; },
          [](AgentEvent::OutputLimitContinued&) { return std::vector<UiEmit>{}; },
          [](AgentEvent::RoundRetrying& retry) {
            return one(frontend_events::kAgentRoundRetrying,
                       Json{{"attempt", retry.attempt},
                            {"reason", std::move(retry.reason)},
                            {"wait_secs", retry.wait_secs},
                            {"budget_left_secs", retry.budget_left_secs}});
          },
          [mode](AgentEvent::RateLimited& limited) {
            Json category = nullptr;
            // Without a server message there is nothing to classify and the category stays null.
            // With one, the fixed 429 serves as the fallback: text with no known code or phrase
            // becomes "service_busy", while a "[Throttling.RateQuota]" tag gives "rate_limited".
            if (limited.server_message) {
              category = error_class::as_str(
                  error_class::classify(mode, 429, std::nullopt, *limited.server_message));
            }
            return one(frontend_events::kAgentRateLimited,
                       Json{{"reset_at_display", std::move(limited.reset_at_display)},
                            {"reset_label", std::move(limited.reset_label)},
                            {"secs_until_reset", or_null(limited.secs_until_reset)},
                            {"auto_resuming", limited.auto_resuming},
                            {"server_message", or_null(limited.server_message)},
                            {"category", std::move(category)}});
          },
          [](AgentEvent::Steered& steered) {
            Json inputs = Json::array();
            // Every input carries its own images, and one without images gets an empty array, so
            // the key is always there.
            for (const auto& input : steered.inputs) {
              Json images = Json::array();
              for (const auto& image : input.images) images.push_back(image_json(image));
              inputs.push_back(Json{{"text", input.text}, {"images", std::move(images)}});
            }
            // The count is the engine's own figure, not the length of the array.
            return one(frontend_events::kAgentSteered,
                       Json{{"count", steered.count}, {"inputs", std::move(inputs)}});
          },
          [](AgentEvent::CompactionStarted& started) {
            return one(
                frontend_events::kAgentCompactionStarted,
                Json{{"trigger", vintrel::kernel::compaction_trigger_name(started.trigger)}});
          },
          [](AgentEvent::Compacted& compacted) {
            return one(frontend_events::kAgentCompacted, compacted_payload(compacted));
          },
          [](AgentEvent::CompactionFailed& failed) {
            return one(frontend_events::kAgentCompactionFailed,
                       Json{{"trigger", vintrel::kernel::compaction_trigger_name(failed.trigger)},
                            {"message", std::move(failed.message)}});
          },
      },
      form);
}

}  // namespace

// Unlike the visit in map_form, this switch has a default, so a reason added to the engine still
// compiles and reads "unknown" until it gets a case.
std::string_view stop_reason_text(StopReason reason) {
  switch (reason) {
  case StopReason::Stopped: return "natural";
  case StopReason::MaxRounds: return "max_rounds";
  case StopReason::MaxContinuations: return "max_continuations";
  case StopReason::ProviderError: return "provider_error";
  case StopReason::InternalError: return "internal_error";
  case StopReason::Timeout: return "timeout";
  case StopReason::Cancelled: return "cancelled";
  case StopReason::PromptRejected: return "prompt_rejected";
  case StopReason::RateLimited: return "rate_limited";
  default: return "unknown";
  }
}

UiEmit phase_change_event(std::string_view phase) {
  return emit(frontend_events::kAgentPhaseChange, Json{{"phase", phase}});
}

// Reads only the id, index and name from the fragment and ignores its arguments_delta. A caller
// that masks across several fragments can therefore supply a hint that differs from this
// fragment's text.
UiEmit tool_call_streaming_event(const AgentEvent::ToolCallStreaming& fragment, std::string hint) {
  // An empty call_id goes out as null and a missing name as "", so all four keys are present.
  return emit(frontend_events::kAgentToolCallStreaming,
              with_sorted_keys(Json{
                  {"call_id", fragment.call_id.empty() ? Json(nullptr) : Json(fragment.call_id)},
                  {"index", fragment.index},
                  {"name", fragment.name.value_or("")},
                  {"hint", std::move(hint)}}));
}

UiEmit tool_output_chunk_event(std::string call_id, std::string chunk) {
  // Not sorted, because the keys already stand in order: "call_id" comes before "chunk".
  return emit(frontend_events::kAgentToolOutputChunk,
              Json{{"call_id", std::move(call_id)}, {"chunk", std::move(chunk)}});
}

UiEmit approval_needed_event(const ApprovalSignal& signal) {
  const auto& request = signal.request;
  // Worked out from the real arguments, since masked ones could hide what the notes depend on. The
  // finished text is masked below before it is shown.
  const std::string notes = approval_risk::approval_risk_notes(request.tool, request.args);
  // The signal's request_id is not part of this payload, only the call's id is, so the caller must
  // keep the signal to answer the engine later.
  return emit(
      frontend_events::kAgentApprovalNeeded,
      with_sorted_keys(Json{{"call_id", request.call_id},
                            {"tool_name", request.tool},
                            {"reason", secret_redact::redact(notes)},
                            {"call", Json{{"id", request.call_id},
                                          {"name", request.tool},
                                          {"arguments", secret_redact::redact(request.args)}}}}));
}

UiEmit user_input_needed_event(const UserInputSignal& signal) {
  Json questions = Json::array();
  // Questions and options keep their order, and a signal without questions sends an empty array.
  for (const UserInputRequest& question : signal.questions) {
    Json options = Json::array();
    for (const auto& option : question.options) {
      options.push_back(
          Json{{"label", option.label}, {"description", or_null(option.description)}});
    }
    questions.push_back(Json{{"header", question.header},
                             {"question", question.question},
                             {"mode", vintrel::tools::mode_name(question.mode)},
                             {"custom", question.custom},
                             {"options", std::move(options)}});
  }
  // Unlike the approval card, this payload carries the request_id itself.
  return emit(frontend_events::kAgentUserInputNeeded,
              with_sorted_keys(Json{{"request_id", signal.request_id},
                                    {"batch", signal.batch},
                                    {"questions", std::move(questions)}}));
}

MappedEvents map_event(AgentEvent event, AccessMode mode) {
  MappedEvents mapped;
  // map_form both returns the events and writes any signal into mapped. It leaves mapped.emits
  // alone, so assigning the result here does not disturb the signal.
  mapped.emits = map_form(event.form, mode, mapped);
  // Sorting reaches nested objects too: a started call goes out as "arguments", "call_id", "name".
  // A payload whose builder has already sorted it comes out unchanged.
  for (UiEmit& out : mapped.emits) out.payload = with_sorted_keys(std::move(out.payload));
  return mapped;
}

}  // namespace kelvane::event_map
