// The DingTalk bot's run loop: stream mode's registration and gateway connection, and the reply
// worker that posts each reply to its message's session webhook.
//
// `dingtalk::run_ws_loop` resolves the app secret (none: the status "缺少 AppSecret" and the loop
// ends), takes the bot's bridge (none: `kNoBridges` and the loop ends), starts the reply worker
// and then, until the bot stops, registers a stream connection with the open API, opens the
// gateway it names with the ticket, and answers every frame: a SYSTEM ping with its own data, a
// bot message (after queueing it for the worker) and any other callback with {"response":null};
// SYSTEM disconnect ends the connection. A failed attempt pauses 10 seconds, a closed one 2. The
// worker answers one message at a time through the bot's bridge and posts the reply only to an
// https address on the platform's own host suffix.
//
// clang-format off
//   dingtalk::run_ws_loop(bot, run);           // returns once run.stop() fires
//   dingtalk::run_ws_loop(bot, run, {.api_base = fake_api.url(""), .webhook_host_suffix = "localhost"});
// clang-format on
#pragma once

#include <chrono>
#include <string>

#include "app/bot/config/bot_record.h"
#include "app/bot/lifecycle/connections.h"

namespace kelvane::bot {

struct DingtalkEndpoints {
  // The open API that serves the registration path.
  std::string api_base = "https://api.dingtalk.com";
  // The only hosts replies are posted to: this name and the names under it.
  std::string webhook_host_suffix = "dingtalk.com";
  // A PEM root certificate trusted beside the system's for the API, the gateway and the webhooks.
  // Empty in the product; tests trust their own authority through it.
  std::string extra_root_pem;
};

inline constexpr std::chrono::seconds kDingtalkRequestTimeout{30};
inline constexpr std::chrono::seconds kDingtalkFailurePause{10};
// The gateway pings its clients; a connection silent for this long is taken as dead rather than
// waited on for ever.
inline constexpr std::chrono::minutes kDingtalkSilenceLimit{10};

}  // namespace kelvane::bot

namespace kelvane::bot::dingtalk {

// The bot's connection loop.
void run_ws_loop(const BotRecord& bot, RunContext& run, const DingtalkEndpoints& endpoints = {});

}  // namespace kelvane::bot::dingtalk
