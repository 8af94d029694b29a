/*
 * Collects failure and retry facts from kernel events during a turn and attaches them to the
 * recorded turn row when the turn completes. observe only stashes values until a TurnComplete
 * event arrives; turn_complete then empties every stash, picks the failure that fits the stop
 * reason, and writes it.
 */
#include "app/kernel_host/driver/turn_telemetry.h"

#include <utility>

#include "app/kernel_host/telemetry/trajectory.h"

namespace kelvane::driver {

using vintrel::kernel::AgentEvent;
using vintrel::kernel::StopReason;

void TurnTelemetry::observe(const AgentEvent& event) {
  if (const auto* complete = event.get_if<AgentEvent::TurnComplete>()) {
    turn_complete(complete->stop_reason);
  } else if (const auto* error = event.get_if<AgentEvent::Error>()) {
    // A later error in the same turn replaces the earlier one.
    provider_error_ = Failure{error->message, error->http_status, error->code};
  } else if (const auto* limited = event.get_if<AgentEvent::RateLimited>()) {
    if (limited->server_message) {
      std::optional<std::string> code;
      if (auto tag = error_class::bracket_code(*limited->server_message)) {
        code = std::string(tag->second);
      }
      // The event's message is stored with status 429, the HTTP code for too many requests, so
      // classify receives a status here too.
      rate_limited_ = Failure{*limited->server_message, 429, std::move(code)};
    }
  } else if (const auto* retrying = event.get_if<AgentEvent::RoundRetrying>()) {
    ++retries_;
    // Kept from the first retry only, while the last budget follows each one; their difference is
    // the time spent.
    if (!first_budget_secs_) first_budget_secs_ = retrying->budget_left_secs;
    last_budget_secs_ = retrying->budget_left_secs;
  }
}

void TurnTelemetry::turn_complete(StopReason stop_reason) {
  // Both stashes empty at every turn end; each hands its record back only for its own stop.
  std::optional<Failure> error = std::exchange(provider_error_, std::nullopt);
  std::optional<Failure> limited = std::exchange(rate_limited_, std::nullopt);
  if (stop_reason != StopReason::ProviderError && stop_reason != StopReason::Timeout) {
    error.reset();
  }
  if (stop_reason != StopReason::RateLimited) limited.reset();
  // At most one of the two is still set, since a single stop reason cannot satisfy both tests
  // above.
  std::optional<Failure> failure = error ? std::move(error) : std::move(limited);

  const std::uint32_t retries = std::exchange(retries_, 0);
  const std::uint64_t first = std::exchange(first_budget_secs_, std::nullopt).value_or(0);
  const std::uint64_t last = std::exchange(last_budget_secs_, 0);

  const auto turn = telemetry::last_recorded_turn(session_id_);
  // Looked up after the stashes were emptied, so returning here carries nothing into the next
  // turn.
  if (!turn) return;
  if (failure) {
    const error_class::ErrorCategory category = error_class::classify(
        provider_kind_, failure->http_status,
        failure->code ? std::optional<std::string_view>(*failure->code) : std::nullopt,
        failure->message);
    telemetry::attach_turn_error(session_id_, *turn, failure->message, failure->http_status,
                                 failure->code, std::string(error_class::as_str(category)));
  }
  if (retries > 0) {
    // Budgets of 50, 35 and 20 seconds give 50 - 20 = 30, attached as 30000 milliseconds. The
    // comparison keeps the unsigned subtraction from wrapping if the budget grew.
    const std::uint64_t spent_secs = first > last ? first - last : 0;
    telemetry::attach_turn_retries(session_id_, *turn, retries, spent_secs * 1000);
  }
}

}  // namespace kelvane::driver
