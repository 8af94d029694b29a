// BotRunContext: what a chat bot's connection loop needs from the lifecycle that runs it.
//
// A channel's run loop (`run_wecom_bot`, `run_dingtalk_bot`) is one blocking function that the
// connection lifecycle calls on a task of its own for one enabled and configured bot. The loop
// reports the bot's status through `set_status` and `mark_connected`, takes the bot's bridge
// once for its reply worker, waits only on `clock`, and returns soon after `stop` fires (its
// reply worker with it: a chat turn that is running finishes first).
//
// clang-format off
//   BotRunContext context{
//       .set_status = [id](ConnStatus status) { statuses().set(id, std::move(status)); },
//       .mark_connected = [id] { statuses().set(id, {ConnStatus::Kind::Connected, ""}); },
//       .bridge = [&, id](BotRuntime runtime) {
//         return registry.bridge_for(Channel::WeCom, id, std::move(runtime));
//       },
//       .runtime = runtime_from(bot, Channel::WeCom, projects),
//       .clock = clock,
//       .stop = task_token,
//   };
//   run_wecom_bot(bot, context);
// clang-format on
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/bot/config/conn_status.h"
#include "app/bot/core/bridge.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"

namespace kelvane::bot {

struct LockedBridge;

struct BotRunContext {
  // Records the bot's connection status (the channel's `set_status` for this bot).
  std::function<void(ConnStatus)> set_status;
  // Records `Connected`; called each time the platform confirms the bot's session.
  std::function<void()> mark_connected;
  // The bot's bridge for `runtime` (`registry::bridge_for`); the reply worker calls it once.
  std::function<std::shared_ptr<LockedBridge>(BotRuntime)> bridge;
  // The bot's settings as its bridge works by them (`runtime_from` of the record).
  BotRuntime runtime;
  // Every pause, time-out and heartbeat reads it; absent: the real clock.
  std::shared_ptr<const vintrel::Clock> clock;
  // Fires when the bot is stopped.
  vintrel::CancellationToken stop = vintrel::CancellationToken::never();
  // A PEM root certificate trusted beside the system's for the platform's TLS peers. Empty in the
  // product; tests trust their own authority through it.
  std::string extra_root_pem;
};

}  // namespace kelvane::bot
