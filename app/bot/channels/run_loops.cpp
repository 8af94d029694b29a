#include "app/bot/channels/run_loops.h"

#include <utility>

#include "app/bot/channels/wechat.h"
#include "app/bot/feishu/websocket_gateway.h"

namespace kelvane::bot {

RunLoops channel_run_loops(const ChannelSites& sites) {
  RunLoops loops;
  loops[Channel::Telegram] = [api = sites.telegram_api](const BotRecord& bot, RunContext& run) {
    run_poll_loop(bot, run, api);
  };
  loops[Channel::WeChat] = [site = sites.wechat](const BotRecord& bot, RunContext& run) {
    run_wechat_bot(bot, run, site);
  };
  loops[Channel::WeCom] = [endpoints = sites.wecom](const BotRecord& bot, RunContext& run) {
    wecom::run_ws_loop(bot, run, endpoints);
  };
  loops[Channel::DingTalk] = [endpoints = sites.dingtalk](const BotRecord& bot, RunContext& run) {
    dingtalk::run_ws_loop(bot, run, endpoints);
  };
  loops[Channel::Feishu] = [sites = sites.feishu, root = sites.feishu_gateway_root_pem](
                               const BotRecord& bot, RunContext& run) {
    feishu::run_ws_loop(
        bot, run, {.sites = sites, .connect = feishu::websocket_gateway(run.clock(), root)});
  };
  loops[Channel::Discord] = [site = sites.discord](const BotRecord& bot, RunContext& run) {
    run_discord_bot(bot, run, site);
  };
  loops[Channel::Qq] = [site = sites.qq](const BotRecord& bot, RunContext& run) {
    run_qq_bot(bot, run, site);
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
