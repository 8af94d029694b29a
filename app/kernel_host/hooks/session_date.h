// SessionDateHook: keeps today's local date in front of the model, so that searches and
// time-relative answers ("latest", "this year") start from the real date instead of the model's
// training cut-off.
//
// The date message is one system message of the leading block, found again by its opening text
// and refreshed at every session start and turn start: a session left open overnight gets the
// new date in place, never a second copy.
//
//   agent = std::move(builder).hook(std::make_shared<SessionDateHook>(clock)).build();
//   local_date_string(clock.wall_now());  // "<system-reminder>Current date: 2025-03-14
//   (Friday)..."
#pragma once

#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"
#include "engine/kernel/conversation.h"
#include "engine/kernel/hook.h"

namespace kelvane::hooks {

// The opening text by which the date message is recognised.
inline constexpr std::string_view kDatePrefix = "<system-reminder>Current date:";

// The date message for `at` in the process's local time zone: the date as YYYY-MM-DD and the
// English name of the weekday, whatever the locale.
[[nodiscard]] std::string local_date_string(vintrel::WallTime at);

class SessionDateHook final : public vintrel::kernel::LifecycleHooks {
 public:
  explicit SessionDateHook(const vintrel::Clock& clock = vintrel::Clock::real()) : clock_(&clock) {}

  void session_start(vintrel::kernel::Conversation& conversation, bool resumed) override;
  void turn_start(vintrel::kernel::Conversation& conversation) override;

 private:
  void place_date(vintrel::kernel::Conversation& conversation) const;

  const vintrel::Clock* clock_;
};

}  // namespace kelvane::hooks
