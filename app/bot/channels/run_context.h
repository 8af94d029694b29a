// What a chat channel's run loop needs of the connection lifecycle that starts it: where its
// status goes, the bot's bridge, the clock its pauses run on, and the signal that ends it.
//
// The lifecycle builds one context per task it spawns and hands it to the channel's loop
// (`run_telegram_bot`, `run_wechat_bot`), which runs on that task's thread until `stop` fires.
//
// clang-format off
//   BotRunContext context{
//       .set_status = [&](ConnStatus status) { statuses.set(bot.id, std::move(status)); },
//       .mark_connected = [&] { statuses.set(bot.id, {ConnStatus::Kind::Connected}); },
//       .bridge = [&] { return registry.bridge_for(Channel::Telegram, bot.id, runtime); },
//       .clock = vintrel::Clock::real(),
//       .stop = task_token,
//   };
//   run_telegram_bot(bot, context);   // returns once `stop` fires, or at once without a token
// clang-format on
#pragma once

#include <functional>
#include <memory>

#include "app/bot/config/conn_status.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"

namespace kelvane::bot {

struct LockedBridge;

struct BotRunContext {
  // Records the bot's connection status (the channel's status table, under its lock).
  std::function<void(ConnStatus)> set_status;
  // Records that the bot's connection is up (`Connected`, and whatever the lifecycle keeps with
  // it).
  std::function<void()> mark_connected;
  // The bot's bridge, created with the runtime of its record when none is registered; a loop
  // calls it once and keeps the handle for its whole life.
  std::function<std::shared_ptr<LockedBridge>()> bridge;
  // The clock of every pause and request bound of the loop.
  const vintrel::Clock& clock;
  // Ends the loop: it returns from any wait, poll or request once this fires.
  vintrel::CancellationToken stop;
};

}  // namespace kelvane::bot
