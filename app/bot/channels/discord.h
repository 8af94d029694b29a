// The Discord channel: a bot that keeps one connection to the Discord gateway (version 10, JSON),
// hands direct messages and guild messages that mention it to its bridge, and posts each reply
// into the same Discord channel through the REST API with the bot token.
//
// `run_discord_bot` owns the gateway connection and the bot's status; a reply worker, kept in an
// `AbortOnDrop`, takes the accepted messages from an unbounded queue one after the other, so a
// long agent turn never holds up the heartbeats. Every connection identifies anew. The token is
// sent only in the identify frame and the REST `Authorization` header (as a sensitive value).
//
// clang-format off
//   run_discord_bot(bot, context);                               // until context.stop()
//   auto message = parse_discord_message(data, own_user_id);     // an Inbound, or none
//   auto link = discord_invite_url(token, kDiscordAuthorizeUrl); // or the bad-token error
// clang-format on
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

inline constexpr std::string_view kDiscordGateway = "wss://gateway.discord.gg";
inline constexpr std::string_view kDiscordApiBase = "https://discord.com/api/v10";
inline constexpr std::string_view kDiscordAuthorizeUrl = "https://discord.com/oauth2/authorize";
inline constexpr std::chrono::seconds kDiscordRequestTimeout{30};
inline constexpr std::chrono::milliseconds kDiscordDefaultHeartbeat{41250};
inline constexpr std::chrono::seconds kDiscordReconnectPause{2};
inline constexpr std::chrono::seconds kDiscordErrorPause{10};
// GUILD_MESSAGES (1 << 9) and DIRECT_MESSAGES (1 << 12).
inline constexpr std::uint32_t kDiscordIntents = 4608;
// VIEW_CHANNEL, SEND_MESSAGES and READ_MESSAGE_HISTORY.
inline constexpr std::uint32_t kDiscordInvitePermissions = 68608;
inline constexpr std::size_t kDiscordMessageLimit = 2000;

// The bot's status texts and the invite link's refusals, which the settings show: in the
// interface language of the moment.
inline constexpr vintrel::i18n::UiText kDiscordNoToken{vintrel::i18n::TextKey::DiscordNoToken};
inline constexpr vintrel::i18n::UiText kDiscordClosed{vintrel::i18n::TextKey::DiscordClosed};
inline constexpr vintrel::i18n::UiText kDiscordSaveTokenFirst{
    vintrel::i18n::TextKey::DiscordSaveTokenFirst};
inline constexpr vintrel::i18n::UiText kDiscordBadToken{vintrel::i18n::TextKey::DiscordBadToken};

// Where a Discord bot connects: the gateway, the REST API base and, for tests only, a root
// certificate the gateway's TLS may chain to.
struct DiscordSite {
  std::string gateway = std::string(kDiscordGateway);
  std::string api_base = std::string(kDiscordApiBase);
  std::string extra_root_pem{};
};

// The message to hand to the bridge, or none: direct messages trimmed; guild messages only when
// they mention `own_user_id`, with its mentions cleaned away. Messages of bots and messages
// without an author id are dropped.
[[nodiscard]] std::optional<Inbound> parse_discord_message(const vintrel::json::Json* data,
                                                           std::string_view own_user_id);

// The identify frame (op 2) for `token`.
[[nodiscard]] std::string discord_identify(std::string_view token);

// How a close frame with `code` ends a connection: an error text for the codes that mean the
// token or the intents were refused (4004, 4013, 4014), else none (a quick reconnect).
[[nodiscard]] std::optional<std::string> discord_close_error(std::optional<std::uint16_t> code,
                                                             std::string_view reason);

// `text` within Discord's 2000-character limit: a longer one is cut to 1999 characters and "…".
[[nodiscard]] std::string discord_limit(std::string_view text);

// The OAuth2 link that adds the bot of `token` to a server, or `kDiscordBadToken`.
[[nodiscard]] vintrel::Result<std::string, FailureText>
discord_invite_url(std::string_view token, std::string_view authorize_url = kDiscordAuthorizeUrl);

// The REST client of one bot.
class DiscordApi {
 public:
  DiscordApi(std::string token, std::string api_base);

  [[nodiscard]] vintrel::Result<void, std::string>
  send_message(std::string_view channel_id, std::string_view text, const vintrel::Clock& clock,
               const vintrel::CancellationToken& cancel) const;

 private:
  std::string token_;
  std::string api_base_;
  std::shared_ptr<const vintrel::http::HttpClient> client_;
};

// The task of one bot: runs until `context.stop()` is cancelled, or returns at once (status `Error`
// "缺少 Bot Token") when no token resolves.
void run_discord_bot(const BotRecord& bot, RunContext& context, const DiscordSite& site = {});

}  // namespace kelvane::bot
