// The WeChat channel: a bound personal WeChat bot that long-polls the iLink service, hands each
// inbound text message to its bridge and answers the sender, quoting the message's context token.
//
// `run_wechat_bot` sends notifystart once, then polls "ilink/bot/getupdates" with its cursor for
// ever, one message after the other, pausing `kWechatRetry` after a failed poll. It refuses to
// start when the record is not bound or its base URL is not the service's (`IlinkSite`), so the
// token never leaves for another host.
//
// clang-format off
//   run_wechat_bot(bot, context);   // until `context.stop()` is cancelled
// clang-format on
#pragma once

#include <chrono>
#include <string_view>

#include "app/bot/channels/ilink.h"
#include "app/bot/config/bot_record.h"
#include "app/bot/lifecycle/connections.h"

namespace kelvane::bot {

inline constexpr std::chrono::seconds kWechatRetry{2};
inline constexpr std::string_view kWechatNotBound = "未绑定微信";

// The task of one bound bot: runs until `context.stop()` is cancelled. An unbound record, or one
// whose base URL the site does not trust, ends at once with a log line (WeChat keeps no status).
void run_wechat_bot(const BotRecord& bot, RunContext& context, const IlinkSite& site = {});

}  // namespace kelvane::bot
