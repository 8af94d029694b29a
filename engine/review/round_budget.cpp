/*
 * Decides from the round number whether a request needs a landing reminder, and appends that
 * reminder as a synthetic user message. The hook keeps no count of its own: each request is judged
 * afresh from the round context, so the reminder is repeated in every round past the threshold.
 */
#include "engine/review/round_budget.h"

#include <cstdio>

#include "engine/toolkit/text.h"

namespace vintrel::review {

std::optional<BudgetReminder>
budget_reminder(std::uint32_t round, std::optional<std::uint32_t> max_rounds, float soft_fraction) {
  if (!max_rounds || *max_rounds == 0) return std::nullopt;
  // Tested before the soft threshold, which such a round would normally pass as well. With a limit
  // of 10 and a fraction of 0.7, rounds 7 to 9 are soft and round 10 is final.
  if (round >= *max_rounds) return BudgetReminder::Final;
  if (static_cast<float>(round) >= static_cast<float>(*max_rounds) * soft_fraction) {
    return BudgetReminder::Soft;
  }
  return std::nullopt;
}

std::string budget_reminder_text(BudgetReminder reminder, std::uint32_t round,
                                 std::uint32_t max_rounds) {
  const std::string r = std::to_string(round);
  const std::string n = std::to_string(max_rounds);
  if (reminder == BudgetReminder::Final) {
    return text::fill_text(
        "[review budget] FINAL round ({} of {}). This is your last chance to report. Call "
        "`report_finding` for every issue you have not yet reported NOW, then write your closing "
        "summary. After this round the review is cut off and any unreported finding is lost — do "
        "not start new exploration.",
        {r, n});
  }
  // This text has three placeholders, the limit filling the last two.
  return text::fill_text(
      "[review budget] You have used round {} of {}. Stop broad exploration. For every issue you "
      "are ALREADY confident about, call `report_finding` immediately, then write your closing "
      "summary. Only open a new file when it directly confirms a specific suspected issue — the "
      "review is cut off at round {} and unreported findings are lost.",
      {r, n, n});
}

void RoundBudgetHook::pre_request(std::vector<kernel::Message>& outgoing,
                                  const kernel::RoundContext& round) {
  const std::optional<BudgetReminder> reminder =
      budget_reminder(round.round, round.max_rounds, soft_fraction_);
  if (!reminder) return;
  // A reminder exists only when `max_rounds` holds a value, so it can be dereferenced here and in
  // the log line below.
  outgoing.push_back(kernel::Message::synthetic_user(
      budget_reminder_text(*reminder, round.round, *round.max_rounds)));
  if (log_) {
    std::fprintf(stderr, "[budget] round %u/%u: injected %s landing reminder\n", round.round,
                 *round.max_rounds, *reminder == BudgetReminder::Final ? "FINAL" : "soft");
  }
}

}  // namespace vintrel::review
