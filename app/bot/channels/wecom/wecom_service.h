// The WeCom AI bot's run loop: the long connection to WeCom's gateway and the reply worker.
//
// `wecom::run_ws_loop` resolves the bot's secret (none: the status "缺少 Secret" and the loop ends),
// takes the bot's bridge (none: `kNoBridges` and the loop ends), starts the reply worker and then
// connects again and again until the bot stops: subscribe with the bot id and secret, take message
// callbacks once the subscription is acknowledged, send the worker's reply frames and a heartbeat
// every 30 seconds. A failed attempt pauses 10 seconds, a closed one 2. The worker answers one
// message at a time through the bot's bridge: a reply that takes longer than 400 ms is announced by
// the piece "🤔 处理中…" first; the last piece carries the whole reply. Replies queued for a
// connection that broke are dropped, not re-sent.
//
// clang-format off
//   wecom::run_ws_loop(bot, run);                          // returns once run.stop() fires
//   wecom::run_ws_loop(bot, run, {.gateway_url = fake.url(), .extra_root_pem = ca.certificate_pem()});
// clang-format on
#pragma once

#include <chrono>
#include <string>

#include "app/bot/config/bot_record.h"
#include "app/bot/lifecycle/connections.h"

namespace kelvane::bot {

struct WecomEndpoints {
  // WeCom's AI-bot long-connection gateway: scheme and host only.
  std::string gateway_url = "wss://openws.work.weixin.qq.com";
  // A PEM root certificate trusted beside the system's for the gateway. Empty in the product;
  // tests trust their own authority through it.
  std::string extra_root_pem;
};

inline constexpr std::chrono::seconds kWecomHeartbeat{30};
inline constexpr std::chrono::seconds kWecomFailurePause{10};
// The gateway's acknowledgement of the subscription must come within this; a gateway that
// accepts the socket and never answers would otherwise hold the bot "connecting" for ever.
inline constexpr std::chrono::seconds kWecomSubscribeTimeout{60};
inline constexpr std::chrono::milliseconds kWecomPlaceholderDelay{400};
inline constexpr std::string_view kWecomPlaceholder = "🤔 处理中…";

}  // namespace kelvane::bot

namespace kelvane::bot::wecom {

// The bot's connection loop.
void run_ws_loop(const BotRecord& bot, RunContext& run, const WecomEndpoints& endpoints = {});

}  // namespace kelvane::bot::wecom
