// The stored record of one chat bot, its bots file, and what is derived from a record: the secret
// in effect, whether the bot is configured, and who may talk to it.
//
// One record type serves the seven channels (`DingtalkBotConfig`, `DiscordBotConfig`,
// `FeishuBotConfig`, `QqBotConfig`, `TelegramBotConfig`, WeChat's `BotConfig`, `WecomBotConfig`):
// they differ only in the JSON names of their credential keys, which the channel's row gives
// (bot_channel.h). `credential_id` is the record's `app_key`, `app_id` or `bot_id`; `secret` its
// `app_secret`, `secret` or `token`; `secret_env` the key naming the environment variable.
//
// A bot obeys only the senders on its allow-list. The list starts empty; the owner is bound by
// the first message that carries the one-time `owner_code` shown in the bot's settings
// (`claim_owner`), or by a platform binding such as the WeChat QR login (`allow_sender`).
//
// clang-format off
//   auto bots = parse_bots_file(text, Channel::Qq);        // whole file or an error, never part
//   BotRecord bot = new_default(Channel::Qq);              // fresh id, owner code issued
//   std::optional<std::string> secret = resolve_secret(bot, Channel::Qq);
//   if (claim_owner(bot, message_text, sender_id)) save(bot);
// clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bot/config/bot_channel.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::bot {

// The binding of a WeChat bot, made by its QR login.
struct Auth {
  std::string bot_token;  // "botToken"
  std::string base_url;   // "baseUrl"

  friend bool operator==(const Auth&, const Auth&) = default;
};

struct BotRecord {
  std::string id;
  std::string name;
  std::string channel;
  bool enabled = true;
  std::string reply_granularity = "standard";
  std::string workspace_scope = "all";
  std::vector<std::string> working_dirs;
  std::string credential_id;  // app_key / app_id / bot_id (not for token channels)
  std::string secret;         // app_secret / secret / token (not for WeChat)
  std::string secret_env;     // app_secret_env / secret_env / token_env (not for WeChat)
  std::uint8_t domain = 0;    // Feishu/Lark only: 1 is Lark
  std::optional<Auth> auth;   // WeChat only
  std::vector<std::string> allowed_senders;  // the senders the bot obeys
  std::string owner_code;                    // one-time code that binds the owner; empty when none

  friend bool operator==(const BotRecord&, const BotRecord&) = default;
};

// A new bot's name, in the interface language of its creation; once stored it stays as it was.
inline constexpr vintrel::i18n::UiText kNewBotName{vintrel::i18n::TextKey::NewBotName};
// Characters of a fresh owner code, drawn from `kOwnerCodeAlphabet` (32 letters and digits that
// cannot be mistaken for one another): 40 bits, too many to guess by sending messages.
inline constexpr std::size_t kOwnerCodeLength = 8;
inline constexpr std::string_view kOwnerCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

[[nodiscard]] std::string default_granularity();  // "standard"
[[nodiscard]] std::string default_scope();        // "all"
// The channel's default secret or token variable ("QQ_BOT_APP_SECRET", "DISCORD_BOT_TOKEN",
// ...); empty for WeChat.
[[nodiscard]] std::string default_secret_env(Channel channel);

// A new record with default values and a fresh owner code, not stored.
[[nodiscard]] BotRecord new_default(Channel channel);

// A random version-4 UUID, 36 lower-case characters.
[[nodiscard]] std::string new_bot_id();
// `kOwnerCodeLength` characters of `kOwnerCodeAlphabet` from the system's secure random source.
[[nodiscard]] std::string new_owner_code();

// The whole text of a channel's bots file read by the strict rules of the stored form: every
// record whole or the error of the first rule broken, never a part of the list.
[[nodiscard]] vintrel::Result<std::vector<BotRecord>, std::string>
parse_bots_file(std::string_view text, Channel channel);

// The written form of a bots file: every key of every record, two-space indentation, no line
// feed at the end.
[[nodiscard]] std::string bots_file_text(const std::vector<BotRecord>& bots, Channel channel);

// The earlier WeChat layout: "wechat_bot.json" is one bare `Auth`, "wechat_config.json" an
// object whose optional "working_dir" is a text or null.
[[nodiscard]] vintrel::Result<Auth, std::string> parse_legacy_auth(std::string_view text);
[[nodiscard]] vintrel::Result<std::optional<std::string>, std::string>
parse_legacy_working_dir(std::string_view text);

// The secret in effect: the stored secret trimmed when not blank; else the value (untrimmed) of
// the variable named by the trimmed `secret_env` (the channel's default when blank), as start-up
// took it from the environment into the process's secrets, when it was set, is valid UTF-8 and
// not blank. A variable first named after start-up counts from the next start. WeChat has none.
[[nodiscard]] std::optional<std::string> resolve_secret(const BotRecord& bot, Channel channel);

// True when the bot has usable credentials: a non-blank `credential_id` (channels that have one)
// and a secret that resolves. Always false for WeChat, whose readiness is its `auth`.
[[nodiscard]] bool configured(const BotRecord& bot, Channel channel);

// True when `sender` is on the bot's allow-list (exact text; an empty sender never is).
[[nodiscard]] bool sender_allowed(const BotRecord& bot, std::string_view sender);

// Binds the owner: when the bot has an owner code and `message` (trimmed) is that code (letter
// case aside, as people type it), `sender` joins the allow-list and the code is spent. False, and
// nothing changes, otherwise.
[[nodiscard]] bool claim_owner(BotRecord& bot, std::string_view message, std::string_view sender);

// Adds `sender` to the allow-list (a platform binding that names its user); a blank sender or one
// already there changes nothing.
void allow_sender(BotRecord& bot, std::string_view sender);

// Issues a fresh owner code when nobody is allowed and no code is pending, so that a bot whose
// list was emptied can be bound again.
void ensure_owner_code(BotRecord& bot);

}  // namespace kelvane::bot
