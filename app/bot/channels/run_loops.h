// The run loops this build has, for the lifecycle's table (`RunLoops`): Telegram's long poll and
// WeChat's iLink long poll, each against its platform's address, and the WeChat stop notice the
// lifecycle sends when a bound bot goes.
//
// clang-format off
//   bot::BotHostServices services{.loops = bot::channel_run_loops(), ...};
//   services.wechat_stop_notice = bot::wechat_stop_notice({}, vintrel::Clock::real());
//   bot::channel_run_loops({.telegram_api = emulator_url, .wechat = fake_site});   // tests
// clang-format on
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/bot/channels/ilink.h"
#include "app/bot/channels/telegram.h"
#include "app/bot/lifecycle/connections.h"

namespace kelvane::bot {

// The environment variable that points the Telegram loops at another Bot API address (the window
// tests' emulator on loopback), read when the running program's bot host is built.
inline constexpr std::string_view kTelegramApiOverrideVar = "KELVANE_TELEGRAM_API";

// The platforms' addresses the loops talk to.
struct ChannelSites {
  std::string telegram_api = std::string(kTelegramApiBase);
  IlinkSite wechat{};
};

// `run_telegram_bot` and `run_wechat_bot` in their slots; the other channels are empty.
[[nodiscard]] RunLoops channel_run_loops(const ChannelSites& sites = {});

// Sends "ilink/bot/msg/notifystop" for the bound account and waits for its answer, whose outcome
// is ignored. Nothing leaves for a base URL the site does not trust.
void send_wechat_stop_notice(const Auth& auth, const IlinkSite& site, const vintrel::Clock& clock);

// `send_wechat_stop_notice` with the site and the clock, for `BotHostServices`.
[[nodiscard]] std::function<void(const Auth&)> wechat_stop_notice(IlinkSite site,
                                                                  const vintrel::Clock& clock);

}  // namespace kelvane::bot
