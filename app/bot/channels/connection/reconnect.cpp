#include "app/bot/channels/connection/reconnect.h"

namespace kelvane::bot {

void run_attempts(RunContext& run, vintrel::Duration failure_pause,
                  const std::function<vintrel::Result<void, std::string>()>& attempt) {
  while (!run.stop().is_cancelled()) {
    run.set_status({.kind = ConnStatus::Kind::Connecting, .error = ""});
    auto ended = attempt();
    if (run.stop().is_cancelled()) return;
    if (ended) {
      run.set_status({.kind = ConnStatus::Kind::Reconnecting, .error = ""});
      if (!run.pause(kReconnectPause)) return;
    } else {
      run.set_status({.kind = ConnStatus::Kind::Error, .error = ended.error()});
      if (!run.pause(failure_pause)) return;
    }
  }
}

}  // namespace kelvane::bot
