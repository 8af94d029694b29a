// The Telegram channel: a bot that long-polls the Telegram Bot API, hands each accepted message
// to its bridge and posts the reply into the same chat.
//
// `run_poll_loop` checks the token with "getMe", skips the backlog that waited while the bot
// was offline, then polls "getUpdates" (50 s on the server's side) for ever, one message after
// the other. Private chats are always answered; in groups and supergroups only messages that
// mention the bot by its user name. Every request is bounded by `kTelegramRequestTimeout`, and the
// bot token, which is part of every URL, never appears in a status or a log line.
//
// clang-format off
//   TelegramApi api("123:abc");                       // the public Bot API
//   auto name = api.get_me(clock, cancel);            // "my_bot", or the error text
//   auto updates = api.get_updates(0, 50, clock, cancel);
//   run_poll_loop(bot, context);                   // until `context.stop()` is cancelled
// clang-format on
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bot/config/bot_record.h"
#include "app/bot/lifecycle/connections.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::http {
class HttpClient;
}  // namespace vintrel::http

namespace kelvane::bot {

inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";
// Above the 50-second long poll, so that a healthy poll never runs out on this side.
inline constexpr std::chrono::seconds kTelegramRequestTimeout{60};
inline constexpr std::uint32_t kTelegramPollSeconds = 50;
inline constexpr std::chrono::seconds kTelegramGetMeRetry{10};
inline constexpr std::chrono::seconds kTelegramPollRetry{5};

// The bot's status texts, which the settings show: in the interface language of the moment the
// status is set.
inline constexpr vintrel::i18n::UiText kTelegramNoToken{vintrel::i18n::TextKey::TelegramNoToken};
inline constexpr vintrel::i18n::UiText kGetMeFailed{vintrel::i18n::TextKey::TelegramGetMeFailed};
inline constexpr vintrel::i18n::UiText kGetMeUnreadable{
    vintrel::i18n::TextKey::TelegramGetMeUnreadable};
inline constexpr vintrel::i18n::UiText kGetMeBadToken{vintrel::i18n::TextKey::TelegramBadToken};
inline constexpr vintrel::i18n::UiText kGetUpdatesFailed{
    vintrel::i18n::TextKey::TelegramGetUpdatesFailed};
inline constexpr vintrel::i18n::UiText kGetUpdatesUnreadable{
    vintrel::i18n::TextKey::TelegramGetUpdatesUnreadable};
inline constexpr vintrel::i18n::UiText kGetUpdatesUnknownError{
    vintrel::i18n::TextKey::TelegramUnknownError};
// The failed reply's texts, which go to the log alone.
inline constexpr std::string_view kTelegramSendFailed = "回发消息失败：{}";
inline constexpr std::string_view kTelegramUnknownError = "未知错误";

// Why a Bot API call failed: the status or log text.
struct TelegramError {
  std::string text;
};

// One update of a "getUpdates" result. An update without an integer chat id or without text
// keeps its `update_id` (and chat id) and is only confirmed, never answered.
struct TgUpdate {
  std::int64_t update_id = 0;
  std::int64_t chat_id = 0;  // negative for groups and supergroups
  std::string chat_type;     // "private", "group", "supergroup", ...
  std::string text;
  std::string sender_id;  // "from"."id" in decimal; empty when the message names no sender

  friend bool operator==(const TgUpdate&, const TgUpdate&) = default;
};

// The longest message the Bot API takes, in UTF-16 code units: a longer one is refused whole.
inline constexpr std::size_t kTelegramMessageLimit = 4096;

// `text` as the messages that carry it, in order, each within `kTelegramMessageLimit`: a piece
// ends after its last line break when that falls in its second half, else after its last whole
// character. An empty text is one empty piece.
[[nodiscard]] std::vector<std::string_view> telegram_message_pieces(std::string_view text);

// The update as read from one element of a "getUpdates" result.
[[nodiscard]] TgUpdate parse_update(const vintrel::json::Json& element);

// The text to hand to the bridge, or none: private chats pass the trimmed text; group and
// supergroup messages pass only when they contain "@{user name}", with every mention replaced by
// a space and the white space folded (the mention itself when nothing else is left).
[[nodiscard]] std::optional<std::string> accept_text(const TgUpdate& update,
                                                     std::string_view user_name);

// The Bot API client of one bot.
class TelegramApi {
 public:
  explicit TelegramApi(std::string token, std::string api_base = std::string(kTelegramApiBase));

  // The bot's user name (possibly empty), or the error text.
  [[nodiscard]] vintrel::Result<std::string, TelegramError>
  get_me(const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) const;
  [[nodiscard]] vintrel::Result<std::vector<TgUpdate>, TelegramError>
  get_updates(std::int64_t offset, std::uint32_t timeout_seconds, const vintrel::Clock& clock,
              const vintrel::CancellationToken& cancel) const;
  // Sends `text` as `telegram_message_pieces` of it, one message each, and stops at the first
  // that fails.
  [[nodiscard]] vintrel::Result<void, TelegramError>
  send_message(std::int64_t chat_id, std::string_view text, const vintrel::Clock& clock,
               const vintrel::CancellationToken& cancel) const;

 private:
  [[nodiscard]] std::string url(std::string_view method) const;

  std::string token_;
  std::string api_base_;
  std::shared_ptr<const vintrel::http::HttpClient> client_;
};

// The task of one bot: runs until `context.stop()` is cancelled, or returns at once (status `Error`
// "缺少 bot token") when no token resolves. `api_base` is the Bot API's address.
void run_poll_loop(const BotRecord& bot, RunContext& context,
                      std::string_view api_base = kTelegramApiBase);

}  // namespace kelvane::bot
