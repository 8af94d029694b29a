// The chat bots' commands of the settings screen, for all seven channels: `<channel>_bot_create`,
// `<channel>_bots_list`, `<channel>_bot_update`, `<channel>_bot_reconnect` (not WeChat) and
// `<channel>_bot_delete`, `telegram_botfather_qr` and `discord_bot_invite_url`.
//
// The commands keep the bots file, the bot's connection task and its bridge in step: create only
// stores a new record; list brings every bot's task in line with its record (`ensure`); an update
// hands the new settings to a registered bridge and restarts the task when the patch carries a
// connection field (otherwise `ensure`); reconnect restarts; delete stops the task, forgets the
// bridge and removes the record. The one body serves every channel, driven by the channel's row
// (app/bot/config/bot_channel.h) and its `ChannelConnections`.
//
//   register_bot_commands(handlers, [] { return bot::bot_host(); });
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::bot {
class BotHost;
}  // namespace kelvane::bot

namespace kelvane::bot_commands {

inline constexpr std::string_view kNoSuchBot = "bot 不存在";
// The public link that opens Telegram's BotFather account.
inline constexpr std::string_view kBotFatherLink = "https://t.me/BotFather";

// The host the commands work on, asked at every call.
using HostSource = std::function<std::shared_ptr<bot::BotHost>()>;

void register_bot_commands(ipc::HandlerRegistry& handlers, HostSource host);

}  // namespace kelvane::bot_commands
