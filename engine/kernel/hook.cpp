/*
 * Supplies the default behaviour of the lifecycle hooks, the chain that passes each call on to a
 * list of hooks, and a fallback decision for rate limits. The defaults do nothing or answer none,
 * so a hook overrides just what it needs. The chain hands the same mutable arguments from hook to
 * hook, which makes list order significant: a later hook works on what the earlier ones left.
 */
#include "engine/kernel/hook.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vintrel::kernel {
namespace {

// Retry-afters up to this are waited out; a longer one ends the turn.
constexpr std::uint64_t kMaxWaitedRetryAfterSecs = 120;
constexpr double kBackoffBaseSecs = 3.0;
// Caps the factor at 16: before jitter the delays are 3, 6, 12, 24 and 48 seconds, the last from
// the fifth attempt on.
constexpr std::uint32_t kMaxBackoffDoublings = 4;

// The sub-second part of `now` as a fraction in [0, 1); 0.5 before 1970.
double jitter_fraction(WallTime now) {
  const auto since_epoch = now.time_since_epoch();
  // The remainder below would be negative before the epoch; 0.5 makes the jitter factor exactly 1.
  if (since_epoch.count() < 0) return 0.5;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

}  // namespace

RateLimitDecision RateLimitDecision::from_hint(const RateLimitPause& pause, WallTime now) {
  // Checked first, so a terminal limit stops the turn even when its retry-after is short.
  if (pause.terminal) return Stop{pause.retry_after, {}, {}};
  if (!pause.retry_after) {
    // Attempt 0 is raised to 1 before the subtraction, which would otherwise wrap around in
    // unsigned arithmetic and give the full cap.
    const std::uint32_t doublings =
        std::min(std::max<std::uint32_t>(pause.attempt, 1) - 1, kMaxBackoffDoublings);
    // The factor runs from 0.75 to just under 1.25. For attempt 3 with a fraction of 0.1 it is
    // 0.8, so 3 * 4 * 0.8 = 9.6 rounds to a wait of 10 seconds.
    const double jitter = 0.75 + 0.5 * std::clamp(jitter_fraction(now), 0.0, 1.0);
    const double secs =
        std::round(kBackoffBaseSecs * std::ldexp(1.0, static_cast<int>(doublings)) * jitter);
    return Wait{std::max<std::uint64_t>(static_cast<std::uint64_t>(secs), 1)};
  }
  // The bound is inclusive: 120 waits, 121 stops.
  if (*pause.retry_after <= kMaxWaitedRetryAfterSecs) return Wait{*pause.retry_after};
  return Stop{pause.retry_after, {}, {}};
}

void LifecycleHooks::session_start(Conversation&, bool) {}

std::optional<std::string> LifecycleHooks::user_prompt_submit(std::string&) {
  return std::nullopt;
}

void LifecycleHooks::turn_start(Conversation&) {}

std::optional<std::string> LifecycleHooks::checkpoint_taken() {
  return std::nullopt;
}

void LifecycleHooks::pre_request(std::vector<Message>&, const RoundContext&) {}

void LifecycleHooks::pre_request_options(std::span<const Message>, ChatOptions&,
                                         const RoundContext&) {}

void LifecycleHooks::on_request(std::span<const Message>, std::span<const ToolDef>,
                                const ChatOptions&, const RoundContext&) {}

void LifecycleHooks::on_text_delta(std::string&) {}

void LifecycleHooks::on_reasoning_delta(std::string&) {}

void LifecycleHooks::on_model_response(Message&) {}

std::optional<std::string> LifecycleHooks::offer_continuation(const Conversation&) {
  return std::nullopt;
}

// The inner call is virtual, so a hook that overrides just the plain offer is still heard here. An
// empty prompt string counts as an offer.
std::optional<TypedContinuation>
LifecycleHooks::offer_typed_continuation(const Conversation& conversation) {
  std::optional<std::string> prompt = offer_continuation(conversation);
  if (!prompt) return std::nullopt;
  return TypedContinuation{std::move(*prompt), std::nullopt};
}

void LifecycleHooks::turn_complete(const Conversation&, StopReason, const RoundContext&) {}

void LifecycleHooks::on_error(std::string_view) {}

std::optional<RateLimitDecision> LifecycleHooks::on_rate_limit(const RateLimitPause&) {
  return std::nullopt;
}

void LifecycleHooks::session_end(const Conversation&) {}

// Entries must not be null, since the operations call through them without a check.
HookChain::HookChain(std::vector<std::shared_ptr<LifecycleHooks>> hooks)
    : hooks_(std::move(hooks)) {}

void HookChain::session_start(Conversation& conversation, bool resumed) {
  for (const auto& hook : hooks_) hook->session_start(conversation, resumed);
}

// Edits made by earlier hooks stay in the prompt even when a later hook rejects it.
std::optional<std::string> HookChain::user_prompt_submit(std::string& prompt) {
  for (const auto& hook : hooks_) {
    if (auto rejection = hook->user_prompt_submit(prompt)) return rejection;
  }
  return std::nullopt;
}

void HookChain::turn_start(Conversation& conversation) {
  for (const auto& hook : hooks_) hook->turn_start(conversation);
}

std::optional<std::string> HookChain::checkpoint_taken() {
  for (const auto& hook : hooks_) {
    if (auto text = hook->checkpoint_taken()) return text;
  }
  return std::nullopt;
}

void HookChain::pre_request(std::vector<Message>& outgoing, const RoundContext& round) {
  for (const auto& hook : hooks_) hook->pre_request(outgoing, round);
}

void HookChain::pre_request_options(std::span<const Message> outgoing, ChatOptions& options,
                                    const RoundContext& round) {
  for (const auto& hook : hooks_) hook->pre_request_options(outgoing, options, round);
}

void HookChain::on_request(std::span<const Message> outgoing, std::span<const ToolDef> tools,
                           const ChatOptions& options, const RoundContext& round) {
  for (const auto& hook : hooks_) hook->on_request(outgoing, tools, options, round);
}

void HookChain::on_text_delta(std::string& delta) {
  for (const auto& hook : hooks_) hook->on_text_delta(delta);
}

void HookChain::on_reasoning_delta(std::string& delta) {
  for (const auto& hook : hooks_) hook->on_reasoning_delta(delta);
}

void HookChain::on_model_response(Message& reply) {
  for (const auto& hook : hooks_) hook->on_model_response(reply);
}

// Every hook is asked even after one has offered: an offer may be a hook's only chance to see that
// the turn is about to end.
std::optional<std::string> HookChain::offer_continuation(const Conversation& conversation) {
  std::optional<std::string> first;
  for (const auto& hook : hooks_) {
    auto offer = hook->offer_continuation(conversation);
    if (!first) first = std::move(offer);
  }
  return first;
}

// Asks each hook's typed form instead of wrapping the chain's own plain offer, which would lose
// the round mode and miss hooks that override just the typed form.
std::optional<TypedContinuation>
HookChain::offer_typed_continuation(const Conversation& conversation) {
  std::optional<TypedContinuation> first;
  for (const auto& hook : hooks_) {
    auto offer = hook->offer_typed_continuation(conversation);
    if (!first) first = std::move(offer);
  }
  return first;
}

void HookChain::turn_complete(const Conversation& conversation, StopReason reason,
                              const RoundContext& round) {
  for (const auto& hook : hooks_) hook->turn_complete(conversation, reason, round);
}

void HookChain::on_error(std::string_view error) {
  for (const auto& hook : hooks_) hook->on_error(error);
}

// None means that no hook decided; the chain does not call from_hint itself.
std::optional<RateLimitDecision> HookChain::on_rate_limit(const RateLimitPause& pause) {
  for (const auto& hook : hooks_) {
    if (auto decision = hook->on_rate_limit(pause)) return decision;
  }
  return std::nullopt;
}

// Runs in list order like session_start, not in reverse.
void HookChain::session_end(const Conversation& conversation) {
  for (const auto& hook : hooks_) hook->session_end(conversation);
}

}  // namespace vintrel::kernel
