#include "app/bot/channels/run_loops.h"

#include <utility>

#include "app/bot/channels/wechat.h"

namespace kelvane::bot {

RunLoops channel_run_loops(const ChannelSites& sites) {
  RunLoops loops;
  loops[Channel::Telegram] = [api = sites.telegram_api](const BotRecord& bot, RunContext& run) {
    run_telegram_bot(bot, run, api);
  };
  loops[Channel::WeChat] = [site = sites.wechat](const BotRecord& bot, RunContext& run) {
    run_wechat_bot(bot, run, site);
  };
  return loops;
}

void send_wechat_stop_notice(const Auth& auth, const IlinkSite& site, const vintrel::Clock& clock) {
  // The client refuses to send the token to a base the site does not trust.
  IlinkClient client(auth.base_url, site.host_suffix);
  client.token = auth.bot_token;
  (void)client.notify_stop(clock, vintrel::CancellationToken::never());
}

std::function<void(const Auth&)> wechat_stop_notice(IlinkSite site, const vintrel::Clock& clock) {
  return [site = std::move(site), &clock](const Auth& auth) {
    send_wechat_stop_notice(auth, site, clock);
  };
}

}  // namespace kelvane::bot
