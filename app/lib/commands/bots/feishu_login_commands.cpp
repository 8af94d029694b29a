/*
 * Serves the two steps of the Feishu scan login. Each call builds its login services anew on the
 * current host, runs one step and answers its result as JSON; starting is keyed by the bot's id,
 * polling by the poll id.
 */
#include "app/lib/commands/bots/feishu_login_commands.h"

#include "app/bot/feishu/login.h"
#include "app/bot/lifecycle/connections.h"
#include "engine/toolkit/json.h"

namespace kelvane::bot_commands {
namespace {

using ipc::Call;
using ipc::Outcome;

// The login's services on the host asked at the call; the host outlives the call.
bot::feishu::LoginServices login_services(const std::shared_ptr<bot::BotHost>& host,
                                          const bot::feishu::FeishuSites& sites) {
  // The clock pointer is an aliasing `shared_ptr`: it points at the host's clock but shares
  // ownership of the host, so the clock cannot dangle while the services hold it. The callback
  // keeps its own share of the host for the same reason.
  return {
      .sites = sites,
      .clock = std::shared_ptr<const vintrel::Clock>(host, &host->clock()),
      .reconcile =
          [host](const bot::BotRecord& bot) { host->channel(bot::Channel::Feishu).reconcile(bot); },
  };
}

}  // namespace

void register_feishu_login_commands(ipc::HandlerRegistry& handlers, HostSource host,
                                    bot::feishu::FeishuSites sites) {
  (void)handlers.add("feishu_bot_start_login", [host, sites](Call& call) -> Outcome {
    const std::string& id = call.args.get<std::string>("id");
    return bot::feishu::to_json(bot::feishu::start_login(login_services(host(), sites), id));
  });
  (void)handlers.add("feishu_bot_poll_login", [host, sites](Call& call) -> Outcome {
    const std::string& poll_id = call.args.get<std::string>("pollId");
    return bot::feishu::to_json(bot::feishu::poll_login(login_services(host(), sites), poll_id));
  });
}

}  // namespace kelvane::bot_commands
