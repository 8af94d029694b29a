// RoundBudgetHook: warns a review agent, by a message added to its requests, that its round
// budget is running out, so that it reports what it found before the engine cuts it off.
//
// From the round at `soft_fraction` of the limit up to the round before it, each request gets the
// soft reminder; from the limit on, the final one. Without a round limit nothing is added.
//
//   builder.max_rounds = 10;
//   builder = std::move(builder).hook(std::make_shared<RoundBudgetHook>(0.7f, false));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/kernel/hook.h"

namespace vintrel::review {

inline constexpr float kSoftBudgetFraction = 0.7f;

enum class BudgetReminder { Soft, Final };

// Which reminder round `round` of `max_rounds` gets; none before the soft threshold and without
// a limit (or a limit of 0).
[[nodiscard]] std::optional<BudgetReminder>
budget_reminder(std::uint32_t round, std::optional<std::uint32_t> max_rounds, float soft_fraction);

// The reminder's text for round `round` of `max_rounds`.
[[nodiscard]] std::string budget_reminder_text(BudgetReminder reminder, std::uint32_t round,
                                               std::uint32_t max_rounds);

class RoundBudgetHook final : public kernel::LifecycleHooks {
 public:
  // `log` prints a "[budget]" line to standard error for every reminder.
  RoundBudgetHook(float soft_fraction, bool log) : soft_fraction_(soft_fraction), log_(log) {}

  void pre_request(std::vector<kernel::Message>& outgoing,
                   const kernel::RoundContext& round) override;

 private:
  float soft_fraction_;
  bool log_;
};

}  // namespace vintrel::review
