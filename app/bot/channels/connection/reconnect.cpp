#include "app/bot/channels/connection/reconnect.h"

namespace kelvane::bot {

const vintrel::Clock& clock_of(const BotRunContext& context) {
  return context.clock ? *context.clock : vintrel::Clock::real();
}

void run_attempts(const BotRunContext& context, vintrel::Duration failure_pause,
                  const std::function<vintrel::Result<void, std::string>()>& attempt) {
  const vintrel::Clock& clock = clock_of(context);
  while (!context.stop.is_cancelled()) {
    context.set_status({.kind = ConnStatus::Kind::Connecting, .error = ""});
    auto ended = attempt();
    if (context.stop.is_cancelled()) return;
    if (ended) {
      context.set_status({.kind = ConnStatus::Kind::Reconnecting, .error = ""});
      if (!clock.sleep_for(kReconnectPause, context.stop)) return;
    } else {
      context.set_status({.kind = ConnStatus::Kind::Error, .error = ended.error()});
      if (!clock.sleep_for(failure_pause, context.stop)) return;
    }
  }
}

}  // namespace kelvane::bot
