// The seven chat channels and what their bot records, files, views and patches differ in.
//
// Every channel keeps its bots in one file of the application data folder; the records of all
// channels share their common keys and differ only in the names of their credential keys (and,
// for Feishu/Lark, `domain`; for WeChat, the `auth` binding instead of credentials). One row of
// `kChannels` says all of that for one channel, so the reader, the writer, the store, the views
// and the patches are written once and driven by the row.
//
// clang-format off
//   const ChannelSpec& qq = channel_spec(Channel::Qq);
//   qq.file_name;     // "qq_bots.json"
//   qq.secret_key;    // "app_secret"
//   for (Channel c : kAllChannels) ...
// clang-format on
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kelvane::bot {

enum class Channel { DingTalk, Discord, Feishu, Qq, Telegram, WeChat, WeCom };

inline constexpr std::array<Channel, 7> kAllChannels{
    Channel::DingTalk, Channel::Discord, Channel::Feishu, Channel::Qq,
    Channel::Telegram, Channel::WeChat,  Channel::WeCom,
};

// What a channel's records are made of. An empty key means the channel has no such field.
struct ChannelSpec {
  Channel channel;
  std::string_view word;            // "qq": the `channel` of new records, the registry key word
  std::string_view file_name;       // "qq_bots.json"
  std::string_view write_failure;   // "写 qq bots 配置失败：{}"
  std::string_view id_key;          // "app_id", "bot_id", "app_key"; empty for token channels
  std::string_view secret_key;      // "app_secret", "secret", "token"; empty for WeChat
  std::string_view secret_env_key;  // "app_secret_env", "secret_env", "token_env"
  std::string_view default_env;     // "QQ_BOT_APP_SECRET"; empty for WeChat
  std::string_view has_secret_key;  // view: "has_secret" or "has_token"
  std::string_view secret_from_env_key;  // view: "secret_from_env" or "token_from_env"
  std::string_view patch_name;           // "QqBotPatch", named by the array form's length error
  bool has_domain = false;               // Feishu/Lark: `domain`
  bool has_auth = false;                 // WeChat: `auth` in place of credentials
};

[[nodiscard]] const ChannelSpec& channel_spec(Channel channel);

// The channel whose word is `word` ("discord", ...); none for any other text.
[[nodiscard]] std::optional<Channel> channel_named(std::string_view word);

}  // namespace kelvane::bot
