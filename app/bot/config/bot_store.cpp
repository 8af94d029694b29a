#include "app/bot/config/bot_store.h"

#include <algorithm>

#include <array>
#include <mutex>
#include <system_error>

#include "app/app_home/app_home.h"
#include "app/app_home/settings_file.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot::store {
namespace {

namespace stdfs = std::filesystem;

// One lock per channel, held across every read-modify-write of its file (and the WeChat
// migration's write), so that two changes made at once in this process both survive instead of
// the later write silently dropping the earlier one. Recursive: a WeChat change may migrate
// inside its own load.
std::recursive_mutex& file_lock(Channel channel) {
  static std::array<std::recursive_mutex, kAllChannels.size()> locks;
  return locks[static_cast<std::size_t>(channel)];
}

// The file's records, or none when it is missing, unreadable, not UTF-8 or malformed.
std::optional<Bots> read_file(Channel channel) {
  const std::optional<std::string> text = settings_file::read_text(path(channel));
  if (!text || !vintrel::utf8::is_valid(*text)) return std::nullopt;
  auto bots = parse_bots_file(*text, channel);
  if (!bots) return std::nullopt;
  return std::move(bots).value();
}

std::optional<std::string> read_data_file(std::string_view name) {
  const std::optional<std::string> text =
      settings_file::read_text(app_home::app_data_dir() / std::string(name));
  if (!text || !vintrel::utf8::is_valid(*text)) return std::nullopt;
  return text;
}

bool blank(std::string_view text) {
  return vintrel::utf8::trim(text).empty();
}

// The earlier WeChat layout held one bound bot ("wechat_bot.json") and its folder
// ("wechat_config.json"). Either one that is usable becomes the first record of the list; the
// old files are left as they are.
Bots migrate_wechat() {
  std::optional<Auth> auth;
  if (const auto text = read_data_file(kLegacyWechatAuthFile)) {
    auto parsed = parse_legacy_auth(*text);
    if (parsed && !blank(parsed->bot_token) && !blank(parsed->base_url)) auth = *parsed;
  }
  std::optional<std::string> dir;
  if (const auto text = read_data_file(kLegacyWechatConfigFile)) {
    auto parsed = parse_legacy_working_dir(*text);
    if (parsed && *parsed && !blank(**parsed)) dir = **parsed;
  }
  if (!auth && !dir) return {};
  const std::scoped_lock lock(file_lock(Channel::WeChat));
  // Another load may have migrated while this one read the old files.
  if (std::optional<Bots> bots = read_file(Channel::WeChat)) return std::move(*bots);
  BotRecord bot = new_default(Channel::WeChat);
  if (dir) bot.working_dirs = {*dir};
  bot.auth = std::move(auth);
  Bots bots{std::move(bot)};
  // A failed write is dropped: the migrated bot is still served, and the next load migrates again.
  (void)save(Channel::WeChat, bots);
  return bots;
}

}  // namespace

stdfs::path path(Channel channel) {
  return app_home::app_data_dir() / std::string(channel_spec(channel).file_name);
}

Bots load_all(Channel channel) {
  if (std::optional<Bots> bots = read_file(channel)) return std::move(*bots);
  if (channel == Channel::WeChat) return migrate_wechat();
  return {};
}

std::vector<std::string> secret_variables() {
  std::vector<std::string> names;
  for (const Channel channel : kAllChannels) {
    if (channel_spec(channel).secret_env_key.empty()) continue;  // WeChat keeps no token
    const std::optional<Bots> bots = read_file(channel);
    if (!bots) continue;
    for (const BotRecord& bot : *bots) {
      const std::string_view name = vintrel::utf8::trim(bot.secret_env);
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
        names.emplace_back(name);
      }
    }
  }
  return names;
}

std::optional<BotRecord> get(Channel channel, std::string_view id) {
  for (BotRecord& bot : load_all(channel)) {
    if (bot.id == id) return std::move(bot);
  }
  return std::nullopt;
}

vintrel::Result<Bots, std::string> upsert(Channel channel, BotRecord bot) {
  const std::scoped_lock lock(file_lock(channel));
  Bots bots = load_all(channel);
  bool replaced = false;
  for (BotRecord& stored : bots) {
    if (stored.id != bot.id) continue;
    stored = std::move(bot);
    replaced = true;
    break;
  }
  if (!replaced) bots.push_back(std::move(bot));
  VINTREL_TRY_VOID(save(channel, bots));
  return bots;
}

vintrel::Result<std::optional<BotRecord>, std::string>
modify(Channel channel, std::string_view id, const std::function<void(BotRecord&)>& change) {
  const std::scoped_lock lock(file_lock(channel));
  std::optional<BotRecord> bot = get(channel, id);
  if (!bot) return std::optional<BotRecord>();
  change(*bot);
  VINTREL_TRY_VOID(upsert(channel, *bot));
  return bot;
}

vintrel::Result<Bots, std::string> remove(Channel channel, std::string_view id) {
  const std::scoped_lock lock(file_lock(channel));
  Bots bots = load_all(channel);
  std::erase_if(bots, [&](const BotRecord& bot) { return bot.id == id; });
  VINTREL_TRY_VOID(save(channel, bots));
  return bots;
}

vintrel::Result<void, std::string> save(Channel channel, const Bots& bots) {
  const stdfs::path file = path(channel);
  std::error_code failed;
  if (file.has_parent_path()) {
    stdfs::create_directories(file.parent_path(), failed);
    if (failed) return vintrel::Err(vintrel::text::fill_text(kFolderFailure, {failed.message()}));
  }
  const std::string text = bots_file_text(bots, channel);
  auto written = settings_file::replace(file, text, [channel](std::string_view old) {
    return parse_bots_file(old, channel).has_value();
  });
  if (!written) {
    return vintrel::Err(
        vintrel::text::fill_text(channel_spec(channel).write_failure, {written.error()}));
  }
  return {};
}

}  // namespace kelvane::bot::store
