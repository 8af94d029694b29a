// The run loops this build has, for the lifecycle's table (`RunLoops`): Telegram's long poll,
// WeChat's iLink long poll, the long connections of WeCom and Feishu/Lark, DingTalk's stream
// mode and the Discord and QQ gateways, each against its platform's address, and the WeChat stop
// notice the lifecycle sends when a bound bot goes.
//
// clang-format off
//   bot::BotHostServices services{.loops = bot::channel_run_loops(), ...};
//   services.wechat_stop_notice = bot::wechat_stop_notice({}, vintrel::Clock::real());
//   bot::channel_run_loops({.telegram_api = emulator_url, .wechat = fake_site});   // tests
//   bot::channel_run_loops({.wecom = {.gateway_url = fake.url(""), .extra_root_pem = ca_pem}});
// clang-format on
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/bot/channels/dingtalk/dingtalk_service.h"
#include "app/bot/channels/discord.h"
#include "app/bot/channels/ilink.h"
#include "app/bot/channels/qq.h"
#include "app/bot/channels/telegram.h"
#include "app/bot/channels/wecom/wecom_service.h"
#include "app/bot/feishu/long_connection.h"
#include "app/bot/lifecycle/connections.h"

namespace kelvane::bot {

// The environment variable that points the Telegram loops at another Bot API address (the window
// tests' emulator on loopback), read when the running program's bot host is built.
inline constexpr std::string_view kTelegramApiOverrideVar = "KELVANE_TELEGRAM_API";

// The platforms' addresses the loops talk to (WeCom's and DingTalk's with the root certificate a
// test trusts for its loopback peers).
struct ChannelSites {
  std::string telegram_api = std::string(kTelegramApiBase);
  IlinkSite wechat{};
  WecomEndpoints wecom{};
  DingtalkEndpoints dingtalk{};
  feishu::FeishuSites feishu{};
  std::string feishu_gateway_root_pem{};  // a root the Feishu gateway's test peer is trusted by
  DiscordSite discord{};
  QqSite qq{};
};

// Every channel's run loop in its slot (Feishu/Lark's over the WebSocket client).
[[nodiscard]] RunLoops channel_run_loops(const ChannelSites& sites = {});

// Sends "ilink/bot/msg/notifystop" for the bound account and waits for its answer, whose outcome
// is ignored. Nothing leaves for a base URL the site does not trust.
void send_wechat_stop_notice(const Auth& auth, const IlinkSite& site, const vintrel::Clock& clock);

// `send_wechat_stop_notice` with the site and the clock, for `BotHostServices`.
[[nodiscard]] std::function<void(const Auth&)> wechat_stop_notice(IlinkSite site,
                                                                  const vintrel::Clock& clock);

}  // namespace kelvane::bot
