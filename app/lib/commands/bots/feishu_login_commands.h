// `feishu_bot_start_login` and `feishu_bot_poll_login`: the scan-to-create login of a Feishu/Lark
// bot (app/bot/feishu/login.h). Every failure of the flow is reported inside the result.
//
//   register_feishu_login_commands(handlers, [] { return bot::bot_host(); }, {});
#pragma once

#include "app/bot/feishu/long_connection.h"
#include "app/lib/commands/bots/bot_commands.h"

namespace kelvane::bot_commands {

void register_feishu_login_commands(ipc::HandlerRegistry& handlers, HostSource host,
                                    bot::feishu::FeishuSites sites);

}  // namespace kelvane::bot_commands
