// What the front end sees of a chat bot (its view) and how it changes one (a settings patch).
//
// A view is built afresh from the stored record, the process environment and the channel's
// connection bookkeeping. It never carries a secret, a token, a variable's value or the WeChat
// binding: only whether a secret resolves and whether it comes from the environment. A patch is
// the update command's `patch` argument; every field is optional, and a secret sent back as the
// mask the settings screen shows (`settings_file::kMaskedValue`) keeps the stored secret.
//
// clang-format off
//   const BotView view = view_of(bot, Channel::Feishu, connections);
//   json::Json shown = to_json(view);            // compact, keys in the view's order
//   VINTREL_TRY(BotPatch patch, read_patch(argument, Channel::Feishu));
//   apply_patch(bot, patch);
//   if (is_connection_change(patch, Channel::Feishu)) restart(bot);
// clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/bot/config/bot_record.h"
#include "app/bot/config/conn_status.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::bot {

// One bot as the front end lists it (`DiscordBotView`, `QqBotView`, `TelegramBotView`, WeChat's
// `BotView`, `WecomBotView`, `FeishuBotView`, `DingtalkBotView`: the channel says which keys of
// it are written).
struct BotView {
  Channel kind = Channel::Discord;
  std::string id;
  std::string name;
  std::string channel;
  bool enabled = false;
  std::string reply_granularity;
  std::string workspace_scope;
  std::vector<std::string> working_dirs;
  std::string credential_id;     // app_id / bot_id / app_key, unchanged
  bool has_secret = false;       // has_secret / has_token
  bool secret_from_env = false;  // secret_from_env / token_from_env
  std::string secret_env;        // the variable's name, never its value
  std::uint8_t domain = 0;
  bool configured = false;
  bool running = false;
  std::string status;  // "connecting", "connected", "reconnecting", "error", "disconnected"
  std::optional<std::string> error;  // only with "error"
  bool bound = false;                // WeChat: a binding is stored
  std::vector<std::string> allowed_senders;
  std::string owner_code;  // the one-time code to send from the owner's chat; empty when spent

  friend bool operator==(const BotView&, const BotView&) = default;
};

// Builds the view of one stored record. Never fails: an unset, non-UTF-8 or blank variable is
// no secret.
[[nodiscard]] BotView view_of(const BotRecord& bot, Channel channel,
                              const ConnectionBook& connections);

// A compact object, keys in the view's order, `error` only when there is one.
[[nodiscard]] vintrel::json::Json to_json(const BotView& view);
// An array of views in the order given.
[[nodiscard]] vintrel::json::Json to_json(const std::vector<BotView>& views);

// A settings patch (`DiscordBotPatch`, `QqBotPatch`, ..., WeChat's `BotPatch`).
struct BotPatch {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> reply_granularity;
  std::optional<std::string> workspace_scope;
  std::optional<std::vector<std::string>> working_dirs;
  std::optional<std::string> credential_id;
  std::optional<std::string> secret;
  std::optional<std::string> secret_env;
  std::optional<std::uint8_t> domain;
  std::optional<std::vector<std::string>> allowed_senders;

  friend bool operator==(const BotPatch&, const BotPatch&) = default;
};

// Reads a patch in its object form (keys optional, null or absent leaves a field alone, keys the
// channel does not name ignored) or its array form (exactly the channel's number of fields, in
// declared order, null leaving a field alone). A value of the wrong type rejects the whole patch
// with a text that says what is wrong.
[[nodiscard]] vintrel::Result<BotPatch, std::string> read_patch(const vintrel::json::Json& value,
                                                                Channel channel);

// True when the patch carries a connection field of the channel (even one equal to the stored
// value); never for WeChat.
[[nodiscard]] bool is_connection_change(const BotPatch& patch, Channel channel);

// Applies the patch: texts of the common fields as sent; credential fields trimmed (a blank one
// clears the field); the allow-list replaced by its trimmed, non-blank, distinct entries, with a
// fresh owner code when it ends empty.
void apply_patch(BotRecord& bot, const BotPatch& patch);

}  // namespace kelvane::bot
