/*
 * Implements the settings screen's bot commands as functions over a host and a channel, and
 * registers the same set for each channel. `on_host` binds the channel and asks for the host at
 * call time, so no body keeps a host between calls. An update writes the stored record first and
 * lets the bridge and the connection task follow it; a delete stops the task and drops the bridge
 * before the record goes. Create, update and reconnect answer a view that joins the record with
 * the channel's connections, and list answers one for each bot.
 */
#include "app/lib/commands/bots/bot_commands.h"

#include <string>
#include <utility>
#include <vector>

#include "app/bot/channels/discord.h"
#include "app/bot/config/bot_store.h"
#include "app/bot/config/bot_view.h"
#include "app/bot/core/qr.h"
#include "app/bot/core/registry.h"
#include "app/bot/core/runtime.h"
#include "app/bot/lifecycle/connections.h"
#include "app/lib/commands/bots/feishu_login_commands.h"
#include "engine/toolkit/json.h"

namespace kelvane::bot_commands {
namespace {

using bot::BotHost;
using bot::BotRecord;
using bot::Channel;
using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

// A channel word "discord" with "_bot_create" gives "discord_bot_create"; the suffix brings its
// own underscore.
std::string command_name(Channel channel, std::string_view what) {
  return std::string(bot::channel_spec(channel).word) + std::string(what);
}

Json view(BotHost& host, const BotRecord& bot, Channel channel) {
  return bot::to_json(bot::view_of(bot, channel, host.channel(channel)));
}

Outcome create(BotHost& host, Channel channel) {
  const BotRecord bot = bot::new_default(channel);
  auto saved = bot::store::upsert(channel, bot);
  if (!saved) return vintrel::Err(std::move(saved).error());
  return view(host, bot, channel);
}

Outcome list(BotHost& host, Channel channel) {
  const bot::store::Bots bots = bot::store::load_all(channel);
  bot::ChannelConnections& connections = host.channel(channel);
  // A loop of its own: each task is brought in line before the first view is built, so the views
  // are taken after that work and not halfway through it.
  for (const BotRecord& bot : bots) connections.ensure(bot);
  std::vector<bot::BotView> views;
  views.reserve(bots.size());
  for (const BotRecord& bot : bots) views.push_back(bot::view_of(bot, channel, connections));
  return bot::to_json(views);
}

Outcome update(BotHost& host, Channel channel, Call& call) {
  const std::string& id = call.args.get<std::string>("id");
  // Read before the store is touched, so a malformed patch changes nothing.
  auto patch = bot::read_patch(call.args.get<Json>("patch"), channel);
  if (!patch) {
    return vintrel::Err(ipc::invalid_args_text(call.spec.name, "patch", patch.error()));
  }
  // Decided from the patch alone, not by comparing with the record: a connection field sent with
  // its present value still counts as a change.
  const bool restart = bot::is_connection_change(*patch, channel);
  auto changed =
      bot::store::modify(channel, id, [&](BotRecord& bot) { bot::apply_patch(bot, *patch); });
  // Two failures are told apart: an error means the store could not make the change, an empty
  // optional that no bot has this id.
  if (!changed) return vintrel::Err(std::move(changed).error());
  std::optional<BotRecord> bot = std::move(changed).value();
  if (!bot) return vintrel::Err(std::string(kNoSuchBot));
  // The bridge gets the new settings before the connection is restarted below, so the new task
  // does not begin against the old ones. A host may have no bridges, in which case this step is
  // left out.
  if (bot::BridgeRegistry* bridges = host.bridges()) {
    bridges->update_runtime(channel, id, host.runtime_of(*bot, channel));
  }
  bot::ChannelConnections& connections = host.channel(channel);
  if (restart) {
    connections.stop_task(id);
    connections.start_task(*bot);
  } else {
    connections.ensure(*bot);
  }
  return view(host, *bot, channel);
}

Outcome reconnect(BotHost& host, Channel channel, Call& call) {
  const std::string& id = call.args.get<std::string>("id");
  const std::optional<BotRecord> bot = bot::store::get(channel, id);
  // Checked before the stop, so an unknown id does not disturb any task.
  if (!bot) return vintrel::Err(std::string(kNoSuchBot));
  bot::ChannelConnections& connections = host.channel(channel);
  connections.stop_task(id);
  connections.start_task(*bot);
  return view(host, *bot, channel);
}

Outcome remove(BotHost& host, Channel channel, Call& call) {
  const std::string& id = call.args.get<std::string>("id");
  // Must come before the removal, because the login data the notice needs is read from the stored
  // record. The notice may be unset, and calling an empty function would throw.
  if (bot::channel_spec(channel).has_auth && host.services().wechat_stop_notice) {
    // The notice's outcome does not matter: the bot goes either way.
    if (const std::optional<BotRecord> bot = bot::store::get(channel, id); bot && bot->auth) {
      host.services().wechat_stop_notice(*bot->auth);
    }
  }
  // Task and bridge go first, so neither is left working for a bot whose record is gone. If the
  // removal then fails, the record stays without its task until a list, update or reconnect takes
  // it up again.
  host.channel(channel).stop_task(id);
  if (bot::BridgeRegistry* bridges = host.bridges()) bridges->remove_bridge(channel, id);
  if (auto removed = bot::store::remove(channel, id); !removed) {
    return vintrel::Err(std::move(removed).error());
  }
  return Json(nullptr);
}

Outcome botfather_qr(Call&) {
  auto svg = bot::qr_svg(kBotFatherLink);
  if (!svg) return vintrel::Err(std::move(svg).error().message);
  return Json(std::move(svg).value());
}

Outcome discord_invite_url(Call& call) {
  const std::string& id = call.args.get<std::string>("id");
  const std::optional<BotRecord> bot = bot::store::get(Channel::Discord, id);
  if (!bot) return vintrel::Err(std::string(kNoSuchBot));
  // The invitation link is derived from the bot's token, so without a saved one the user is told
  // to save it first.
  const std::optional<std::string> token = bot::resolve_secret(*bot, Channel::Discord);
  if (!token) return vintrel::Err(std::string(bot::kDiscordSaveTokenFirst));
  auto url = bot::discord_invite_url(*token);
  if (!url) return vintrel::Err(std::move(url).error().text);
  return Json(std::move(url).value());
}

// The handler of `body` for `channel`, on the host asked at the call.
template <class Body>
ipc::Handler on_host(const HostSource& host, Channel channel, Body body) {
  // Captures by value, since the handler outlives the registration call. `held` keeps the host
  // alive until the body returns, even if the source moves on to another; the source must not
  // return null.
  return [host, channel, body](Call& call) -> Outcome {
    const std::shared_ptr<BotHost> held = host();
    return body(*held, channel, call);
  };
}

}  // namespace

void register_bot_commands(ipc::HandlerRegistry& handlers, HostSource host) {
  // `update`, `remove` and `reconnect` fit the body's signature as they are; `create` and `list`
  // take no call and are wrapped to drop it.
  for (const Channel channel : bot::kAllChannels) {
    (void)handlers.add(
        command_name(channel, "_bot_create"),
        on_host(host, channel, [](BotHost& h, Channel c, Call&) { return create(h, c); }));
    (void)handlers.add(
        command_name(channel, "_bots_list"),
        on_host(host, channel, [](BotHost& h, Channel c, Call&) { return list(h, c); }));
    (void)handlers.add(command_name(channel, "_bot_update"), on_host(host, channel, update));
    (void)handlers.add(command_name(channel, "_bot_delete"), on_host(host, channel, remove));
    // A WeChat bot is bound and unbound by its QR login instead.
    if (!bot::channel_spec(channel).has_auth) {
      (void)handlers.add(command_name(channel, "_bot_reconnect"),
                         on_host(host, channel, reconnect));
    }
  }
  (void)handlers.add("telegram_botfather_qr", botfather_qr);
  register_feishu_login_commands(handlers, host, bot::feishu::FeishuSites{});
  (void)handlers.add("discord_bot_invite_url", discord_invite_url);
}

}  // namespace kelvane::bot_commands
