#include "app/kernel_host/hooks/session_date.h"

#include <array>
#include <ctime>

#include "app/kernel_host/hooks/system_block.h"
#include "engine/toolkit/text.h"

namespace kelvane::hooks {
namespace {

constexpr std::string_view kDateText =
    "<system-reminder>Current date: {} ({}). Treat this as the authoritative current date when "
    "forming searches or answering any time-relative question (today, this year, latest, etc.); "
    "do not rely on training-cutoff assumptions.</system-reminder>";

// Spelled out rather than taken from strftime's %A, which follows the locale: the model is told
// the weekday in English even in a process running under a Chinese locale.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

}  // namespace

std::string local_date_string(vintrel::WallTime at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    // Out of the range the C library can express; the UTC calendar is the nearest honest answer.
    gmtime_r(&seconds, &local);
  }
  std::array<char, 32> date{};
  const std::size_t length = std::strftime(date.data(), date.size(), "%Y-%m-%d", &local);
  const std::string_view weekday = local.tm_wday >= 0 && local.tm_wday < 7
                                       ? kWeekdays[static_cast<std::size_t>(local.tm_wday)]
                                       : std::string_view{};
  return vintrel::text::fill_text(kDateText, {std::string_view(date.data(), length), weekday});
}

void SessionDateHook::place_date(vintrel::kernel::Conversation& conversation) const {
  upsert_system_message(conversation.messages, kDatePrefix, local_date_string(clock_->wall_now()));
}

void SessionDateHook::session_start(vintrel::kernel::Conversation& conversation, bool) {
  place_date(conversation);
}

void SessionDateHook::turn_start(vintrel::kernel::Conversation& conversation) {
  place_date(conversation);
}

}  // namespace kelvane::hooks
