// The QQ channel: a bot of the QQ bot platform (App ID and App Secret) that takes an app access
// token, asks for its gateway's address, keeps one gateway connection, hands one-to-one messages
// and group messages that mention it to its bridge, and answers each as a passive reply to it.
//
// `run_qq_bot` owns the token manager, the gateway connection and the bot's status; a reply
// worker, kept in an `AbortOnDrop`, answers the queued messages one after the other. The token
// is cached until shortly before it expires, shared by the connection and the worker, and only
// ever sent in the identify frame and in `Authorization` headers (as sensitive values).
//
// clang-format off
//   auto tokens = std::make_shared<QqTokenManager>(app_id, secret, site.api_base);
//   auto token = tokens->get_token(clock, stop);      // cached, or fetched
//   run_qq_bot(bot, context);                         // until context.stop()
// clang-format on
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/bot/channels/chat_text.h"
#include "app/bot/config/bot_record.h"
#include "app/bot/core/chat_channel.h"
#include "app/bot/lifecycle/connections.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::http {
class HttpClient;
}  // namespace vintrel::http

namespace kelvane::bot {

inline constexpr std::string_view kQqApiBase = "https://api.sgroup.qq.com";
inline constexpr std::chrono::seconds kQqRequestTimeout{30};
inline constexpr std::chrono::milliseconds kQqDefaultHeartbeat{45000};
inline constexpr std::chrono::seconds kQqReconnectPause{2};
inline constexpr std::chrono::seconds kQqPrepareErrorPause{10};
inline constexpr std::chrono::seconds kQqConnectionErrorPause{5};
inline constexpr std::chrono::seconds kQqTokenDefaultLife{7140};
// Group and one-to-one message events (1 << 25).
inline constexpr std::uint32_t kQqIntents = 33554432;

// The bot's status texts, which the settings show: in the interface language of the moment the
// status is set.
inline constexpr vintrel::i18n::UiText kQqNoSecret{vintrel::i18n::TextKey::BotNoAppSecret};
inline constexpr vintrel::i18n::UiText kQqTokenRequestFailed{
    vintrel::i18n::TextKey::QqTokenRequestFailed};
inline constexpr vintrel::i18n::UiText kQqTokenRefused{vintrel::i18n::TextKey::QqTokenRefused};
inline constexpr vintrel::i18n::UiText kQqTokenUnreadable{
    vintrel::i18n::TextKey::QqTokenUnreadable};
inline constexpr vintrel::i18n::UiText kQqTokenEmpty{vintrel::i18n::TextKey::QqTokenEmpty};
inline constexpr vintrel::i18n::UiText kQqGatewayRequestFailed{
    vintrel::i18n::TextKey::QqGatewayRequestFailed};
inline constexpr vintrel::i18n::UiText kQqGatewayRefused{vintrel::i18n::TextKey::QqGatewayRefused};
inline constexpr vintrel::i18n::UiText kQqGatewayUnreadable{
    vintrel::i18n::TextKey::QqGatewayUnreadable};
inline constexpr vintrel::i18n::UiText kQqGatewayEmpty{vintrel::i18n::TextKey::QqGatewayEmpty};

// Where a QQ bot connects: the API base of tokens, the gateway address and replies, and, for
// tests only, a root certificate the gateway's TLS may chain to.
struct QqSite {
  std::string api_base = std::string(kQqApiBase);
  std::string extra_root_pem{};
};

// "expires_in" in seconds: a non-negative integer, or a decimal text (trimmed, one leading "+").
[[nodiscard]] std::optional<std::uint64_t> value_to_secs(const vintrel::json::Json& value);

// How long a token of `expires_in` is kept: 60 s less than it lives, at least 60 s; 7140 s when
// the answer gives no lifetime.
[[nodiscard]] std::chrono::seconds qq_token_life(const vintrel::json::Json& expires_in);

// The bot's app access token, cached until its expiry on the clock.
class QqTokenManager {
 public:
  QqTokenManager(std::string app_id, std::string app_secret, std::string api_base);

  [[nodiscard]] vintrel::Result<std::string, FailureText>
  get_token(const vintrel::Clock& clock, const vintrel::CancellationToken& cancel);

 private:
  std::string app_id_;
  std::string app_secret_;
  std::string api_base_;
  std::shared_ptr<const vintrel::http::HttpClient> client_;
  std::mutex mutex_;
  std::optional<std::pair<std::string, vintrel::TimePoint>> cache_;  // under `mutex_`
};

// The message to hand to the bridge from a dispatch, or none. `reply_context` is "user:{id}" or
// "group:{id}" with the received message's id; the chat id is the user's or the group's openid.
[[nodiscard]] std::optional<Inbound> parse_qq_message(std::string_view event,
                                                      const vintrel::json::Json* data);

// The identify frame (op 2) for `access_token`.
[[nodiscard]] std::string qq_identify(std::string_view access_token);

// The gateway's "wss://" address, or the error text.
[[nodiscard]] vintrel::Result<std::string, FailureText>
qq_gateway_url(const std::string& api_base, std::string_view access_token,
               const vintrel::Clock& clock, const vintrel::CancellationToken& cancel);

// The replies of one bot.
class QqApi {
 public:
  QqApi(std::shared_ptr<QqTokenManager> tokens, std::string api_base);

  // A passive reply to the message `reply_context` names (see `parse_qq_message`).
  [[nodiscard]] vintrel::Result<void, std::string>
  send_text(std::string_view openid, std::string_view reply_context, std::string_view text,
            const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) const;

 private:
  std::shared_ptr<QqTokenManager> tokens_;
  std::string api_base_;
  std::shared_ptr<const vintrel::http::HttpClient> client_;
};

// The task of one bot: runs until `context.stop()` is cancelled, or returns at once (status `Error`
// "缺少 App Secret") when no secret resolves.
void run_qq_bot(const BotRecord& bot, RunContext& context, const QqSite& site = {});

}  // namespace kelvane::bot
