#include "engine/kernel/agent/turn_loop.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "engine/i18n/texts.h"
#include "engine/kernel/agent/compaction_run.h"
#include "engine/kernel/agent/round_recovery.h"
#include "engine/kernel/agent/stream_consumer.h"
#include "engine/kernel/agent/turn_guards.h"
#include "engine/kernel/event.h"
#include "engine/toolkit/text.h"

namespace vintrel::kernel {
namespace {

// The reply reserve: the output limit (this when none is set) plus a share of the window.
constexpr std::uint64_t kDefaultOutputReserveTokens = 16384;
constexpr std::uint64_t kMinWindowShareTokens = 16000;
constexpr std::uint64_t kMaxWindowShareTokens = 128000;
constexpr std::uint8_t kMaxCompactionsPerRound = 3;
// Image data a request may carry: what the gateways in front of the models accept, with room to
// spare for the rest of the request.
constexpr std::size_t kImageBudgetBytes = 0xE00000;

// {} the conversation's message count.
constexpr std::string_view kNotAppendOnly =
    "pre_request is not append-only: the outgoing prefix diverges from the {} stored message(s) "
    "— this poisons the provider prefix cache for this request (a pre_request hook may only "
    "APPEND tail reminders)";
// {} the number of folded images.
constexpr i18n::UiText kAllImagesFolded{i18n::TextKey::AllImagesFolded};

// True when the hooks only appended: the stored messages are still the outgoing list's prefix,
// which keeps the provider's prompt cache warm.
bool kept_prefix(const std::vector<Message>& outgoing, const std::vector<Message>& stored) {
  return outgoing.size() >= stored.size() &&
         std::equal(stored.begin(), stored.end(), outgoing.begin());
}

bool has_assistant(const Conversation& conversation) {
  return std::any_of(conversation.messages.begin(), conversation.messages.end(),
                     [](const Message& m) { return m.role == Role::Assistant; });
}

// Copies the conversation into the outgoing list, lets the hooks add to it and repairs the
// pairing of calls and results. Returns whether the hooks kept the stored prefix.
bool prepare_outgoing(Turn& turn) {
  turn.outgoing = turn.conversation.messages;
  turn.hooks().pre_request(turn.outgoing, turn.round_context);
  const bool kept = kept_prefix(turn.outgoing, turn.conversation.messages);
  Conversation::repair_pairing(turn.outgoing);
  return kept;
}

void take_steering(Turn& turn) {
  std::vector<SteerInput> inputs = turn.steering->take_all();
  if (inputs.empty()) return;
  // The user changed course: what earlier rounds established about repeats and replays no
  // longer applies.
  turn.confirmed_results.clear();
  turn.last_batch_confirmed = false;
  if (turn.tool_loop != nullptr) turn.tool_loop->reset();
  turn.repeat_guard.reset();
  for (const SteerInput& input : inputs) {
    turn.conversation.push(Message::user_with_images(input.text, input.images));
  }
  const std::uint64_t count = inputs.size();
  turn.emit(AgentEvent::Steered{count, std::move(inputs)});
}

TurnStep run_round(Turn& turn) {
  RunningAgent& agent = turn.agent;
  const Agent& settings = turn.settings();

  ++turn.round;
  // The round's context names the id its request will have; the id is taken only once the round
  // cap lets the round go on, so a round that the cap stops makes no request and uses up no id.
  const std::uint64_t request_id = agent.request_counter.load() + 1;
  const ContextPressure pressure = turn.conversation.last_pressure();
  turn.round_context = RoundContext{settings.max_rounds, settings.session_id,     turn.turn_id,
                                    request_id,          turn.conversation.epoch, turn.round,
                                    pressure.ctx_window, pressure.used_tokens};

  if (turn.round_cap && turn.round > *turn.round_cap) {
    if (std::optional<TurnStep> stop = on_round_cap(turn)) return *stop;
  }
  turn.round_context.request_id = agent.request_counter.fetch_add(1) + 1;
  turn.round_start_ms = agent.now_millis();
  take_steering(turn);

  bool append_only = prepare_outgoing(turn);

  const std::uint32_t provider_window = settings.provider->context_window();
  const RequestBudget budget =
      request_budget(provider_window, turn.conversation.last_pressure().ctx_window,
                     settings.request_options.max_output_tokens);
  for (std::uint8_t compactions = 0;
       compactions < kMaxCompactionsPerRound && budget.window != 0 &&
       has_assistant(turn.conversation) && estimate_tokens(turn.outgoing) >= budget.usable;
       ++compactions) {
    // A compaction that changed nothing would change nothing the next time either.
    if (!compact_in_turn(turn, CompactionTrigger::Overflow{compactions})) break;
    const bool kept = prepare_outgoing(turn);
    append_only = append_only && kept;
  }
  // After the last compaction the request goes out even when it is still too large: the provider
  // has the final word, and a refusal comes back as a context overflow.

  const std::uint64_t estimate = estimate_tokens(turn.outgoing);
  if (!turn.advisory_given) {
    if (std::optional<std::string> advisory =
            over_window_advisory(estimate, provider_window, budget.usable)) {
      turn.emit(AgentEvent::Warning{std::move(*advisory)});
      turn.advisory_given = true;
    }
  }
  if (!append_only) {
    turn.emit(AgentEvent::Warning{
        text::fill_text(kNotAppendOnly, {std::to_string(turn.conversation.messages.size())})});
  }

  const ImageFold fold =
      Conversation::fold_oldest_images_to_budget(turn.outgoing, kImageBudgetBytes);
  if (fold.all_folded && !turn.image_notice_given) {
    turn.image_notice_given = true;
    turn.emit(
        AgentEvent::Warning{text::fill_text(kAllImagesFolded, {std::to_string(fold.folded)})});
  }
  turn.outgoing_estimate = estimate_tokens(turn.outgoing);

  ChatOptions options = settings.request_options;
  options.leave_rate_limits_to_caller = true;
  turn.hooks().pre_request_options(turn.outgoing, options, turn.round_context);
  turn.hooks().on_request(turn.outgoing, *turn.tools->defs(), options, turn.round_context);

  turn.request_start_ms = agent.now_millis();
  return open_and_consume(turn, options);
}

}  // namespace

std::uint64_t estimate_tokens(std::span<const Message> messages) {
  std::uint64_t total = 0;
  for (const Message& message : messages) total += message.estimate_tokens();
  return total;
}

RequestBudget request_budget(std::uint32_t provider_window, std::uint32_t newest_window,
                             std::optional<std::uint32_t> max_output_tokens) {
  RequestBudget budget;
  budget.window =
      provider_window != 0 ? provider_window : std::min(newest_window, kMaxRecordedContextWindow);
  // The cap bounds the window's share only: a large output limit is reserved in full.
  const std::uint64_t share =
      std::clamp<std::uint64_t>(budget.window / 8, kMinWindowShareTokens, kMaxWindowShareTokens);
  budget.reserve = (max_output_tokens ? *max_output_tokens : kDefaultOutputReserveTokens) + share;
  budget.usable = budget.reserve < budget.window ? budget.window - budget.reserve : budget.window;
  return budget;
}

TurnStep fail_turn(Turn& turn, std::string message, StopReason reason) {
  turn.hooks().on_error(message);
  turn.emit(AgentEvent::Error{std::move(message), std::nullopt, std::nullopt, /*in_turn=*/true,
                              std::nullopt});
  return TurnStep::finish(reason);
}

void finish_turn(Turn& turn, StopReason reason) {
  turn.hooks().turn_complete(turn.conversation, reason, turn.round_context);
  turn.emit(AgentEvent::TurnComplete{reason});
}

void RunningAgent::run_turn(TurnInputs inputs) {
  Turn turn(*this, inputs);
  // Hooks may refresh messages ahead of the prompt; the cut-back point follows their count, so a
  // cancelled turn still removes exactly its own messages and no earlier one.
  const std::size_t count_before = turn.conversation.messages.size();
  agent.hooks->turn_start(turn.conversation);
  const std::size_t count_after = turn.conversation.messages.size();
  if (count_after >= count_before) {
    turn.cut_point += count_after - count_before;
  } else {
    turn.cut_point -= std::min(turn.cut_point, count_before - count_after);
  }
  requests.emit(AgentEvent::RoundStarted{});
  turn.tools = agent.tools.snapshot();
  turn.turn_id = turn_counter.fetch_add(1) + 1;

  while (true) {
    const TurnStep step = run_round(turn);
    switch (step.kind) {
    case TurnStep::Kind::NextRound: continue;
    case TurnStep::Kind::RetryRound: --turn.round; continue;
    case TurnStep::Kind::Finish: finish_turn(turn, step.reason); return;
    case TurnStep::Kind::Cancel: cancel_turn(turn); return;
    case TurnStep::Kind::Drop: return;
    }
  }
}

}  // namespace vintrel::kernel
