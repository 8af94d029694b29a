/*
 * Reads a gate's decision by testing which form the variant holds, and supplies the `after` that
 * does nothing.
 */
#include "engine/kernel/middleware.h"

namespace vintrel::kernel {

BeforeOutcome BeforeOutcome::deny(std::string reason) {
  return Deny{std::move(reason)};
}

bool BeforeOutcome::asks_next() const {
  return is<Continue>() || is<Proceed>();
}

// The view points into this outcome's own string, so it must not outlive the outcome. An empty
// reason still counts as a denial.
std::optional<std::string_view> BeforeOutcome::denial_reason() const {
  if (const auto* deny = get_if<Deny>()) return deny->reason;
  if (const auto* stop = get_if<DenyAndStop>()) return stop->reason;
  if (const auto* notice = get_if<DenyAndStopWithNotice>()) return notice->reason;
  return std::nullopt;
}

bool BeforeOutcome::stops_turn() const {
  return is<DenyAndStop>() || is<DenyAndStopWithNotice>();
}

std::optional<std::string> ToolMiddleware::after(ToolResult&, const Tool*) {
  return std::nullopt;
}

}  // namespace vintrel::kernel
