// The bot configuration store: each channel's bots file in the application data folder, read
// afresh by every operation and replaced whole by every change.
//
// Nothing is kept in memory. A missing, unreadable or malformed file reads as an empty list; the
// next change first moves such a file aside to its ".corrupt" name, so the records it still
// holds are never written over. Files are written through the one writer of credential files
// (app/app_home/settings_file.h): a fresh 0600 temporary renamed over the file, since records
// carry secrets. Changes of one channel made at once in this process take turns, so neither is
// lost to the other's write. The WeChat store migrates the earlier single-bot files
// ("wechat_bot.json", "wechat_config.json") into its list whenever it finds no valid list file.
//
// clang-format off
//   BotRecord bot = new_default(Channel::Telegram);
//   auto saved = store::upsert(Channel::Telegram, bot);     // the whole list, or the error text
//   std::optional<BotRecord> again = store::get(Channel::Telegram, bot.id);
// clang-format on
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bot/config/bot_record.h"
#include "engine/toolkit/result.h"

namespace kelvane::bot::store {

using Bots = std::vector<BotRecord>;

inline constexpr std::string_view kFolderFailure = "创建配置目录失败：{}";
inline constexpr std::string_view kLegacyWechatAuthFile = "wechat_bot.json";
inline constexpr std::string_view kLegacyWechatConfigFile = "wechat_config.json";

// The channel's bots file in the application data folder. Nothing is created.
[[nodiscard]] std::filesystem::path path(Channel channel);

// Every record of the channel in file order; empty when the file is missing or unusable.
[[nodiscard]] Bots load_all(Channel channel);

// The environment variables that the stored records of every channel name for their secrets
// (`secret_env`), each once. Start-up takes them out of the environment with the product's own
// secrets, so that no child inherits a bot's token; nothing is written.
[[nodiscard]] std::vector<std::string> secret_variables();

// The first record whose id equals `id` byte for byte.
[[nodiscard]] std::optional<BotRecord> get(Channel channel, std::string_view id);

// Replaces the first record with the same id in its place, or appends a new one; the whole list.
[[nodiscard]] vintrel::Result<Bots, std::string> upsert(Channel channel, BotRecord bot);

// Changes the first record with this id by `change` and writes the list back, all under the
// channel's lock, so that changes of one bot made at once all take effect. The changed record;
// none, and nothing written, when no record has the id.
[[nodiscard]] vintrel::Result<std::optional<BotRecord>, std::string>
modify(Channel channel, std::string_view id, const std::function<void(BotRecord&)>& change);

// Drops every record with this id and writes the rest (also when nothing was dropped).
[[nodiscard]] vintrel::Result<Bots, std::string> remove(Channel channel, std::string_view id);

// Writes the list as the whole file: "创建配置目录失败：{}" when the folder cannot be made, the
// channel's write-failure text when the file cannot be written.
[[nodiscard]] vintrel::Result<void, std::string> save(Channel channel, const Bots& bots);

}  // namespace kelvane::bot::store
