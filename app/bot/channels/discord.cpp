#include "app/bot/channels/discord.h"

#include <utility>

#include "app/bot/channels/chat_text.h"
#include "app/bot/channels/gateway.h"
#include "app/bot/channels/http_call.h"
#include "app/bot/channels/json_members.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot {
namespace {

using vintrel::Err;
using vintrel::json::Json;
using vintrel::text::fill_text;

bool names_bot(const Json* mentions, std::string_view own_user_id) {
  if (mentions == nullptr || !mentions->is_array()) return false;
  for (const Json& mention : *mentions) {
    if (text_member(&mention, "id") == own_user_id) return true;
  }
  return false;
}

// The bot's replies into the Discord channel a message came from.
class DiscordReplies final : public ChatChannel {
 public:
  DiscordReplies(std::shared_ptr<const DiscordApi> api, const vintrel::Clock& clock,
                 vintrel::CancellationToken stop)
      : api_(std::move(api)), clock_(clock), stop_(std::move(stop)) {}

  Channel channel() const override { return Channel::Discord; }
  vintrel::Result<void, std::string> send_reply(const Inbound& message,
                                                std::string_view text) override {
    return api_->send_message(message.chat_id, discord_limit(text), clock_, stop_);
  }

 private:
  std::shared_ptr<const DiscordApi> api_;
  const vintrel::Clock& clock_;
  vintrel::CancellationToken stop_;
};

}  // namespace

std::optional<Inbound> parse_discord_message(const Json* data, std::string_view own_user_id) {
  if (data == nullptr || !data->is_object()) return std::nullopt;
  const Json* author = member(data, "author");
  if (const Json* is_bot = member(author, "bot");
      is_bot != nullptr && is_bot->is_boolean() && is_bot->get<bool>()) {
    return std::nullopt;
  }
  std::optional<std::string> channel_id = text_member(data, "channel_id");
  if (!channel_id) return std::nullopt;
  // A message that names nobody cannot pass the allow-list and is never answered.
  std::string sender = text_member(author, "id").value_or("");
  if (sender.empty()) return std::nullopt;
  const std::string content = text_member(data, "content").value_or("");
  const std::string trimmed(vintrel::utf8::trim(content));
  auto accepted = [&](std::string text) -> std::optional<Inbound> {
    if (text.empty()) return std::nullopt;
    return Inbound{.chat_id = std::move(*channel_id),
                   .sender_id = std::move(sender),
                   .text = std::move(text),
                   .reply_context = ""};
  };
  if (!text_member(data, "guild_id")) return accepted(trimmed);
  if (own_user_id.empty()) return std::nullopt;
  const std::string plain = fill_text("<@{}>", {own_user_id});
  const std::string nick = fill_text("<@!{}>", {own_user_id});
  const bool mentioned = names_bot(member(data, "mentions"), own_user_id) ||
                         content.find(plain) != std::string::npos ||
                         content.find(nick) != std::string::npos;
  if (!mentioned) return std::nullopt;
  std::string cleaned = content;
  vintrel::text::replace_all(cleaned, plain, " ");
  vintrel::text::replace_all(cleaned, nick, " ");
  std::string folded = fold_white_space(cleaned);
  return accepted(folded.empty() ? trimmed : std::move(folded));
}

std::string discord_identify(std::string_view token) {
  Json frame = Json::object();
  frame["op"] = 2;
  frame["d"] = {{"token", std::string(token)},
                {"intents", kDiscordIntents},
                {"properties", {{"os", "linux"}, {"browser", "kelvane"}, {"device", "kelvane"}}}};
  return vintrel::json::dump(frame);
}

std::optional<std::string> discord_close_error(std::optional<std::uint16_t> code,
                                               std::string_view reason) {
  if (!code || (*code != 4004 && *code != 4013 && *code != 4014)) return std::nullopt;
  return fill_text(kDiscordClosed, {std::to_string(*code), reason});
}

std::string discord_limit(std::string_view text) {
  std::size_t characters = 0;
  std::size_t cut = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (characters == kDiscordMessageLimit - 1) cut = at;
    at += vintrel::utf8::decode_at(text, at).length;
    if (++characters > kDiscordMessageLimit) {
      return std::string(text.substr(0, cut)) + "\u2026";
    }
  }
  return std::string(text);
}

vintrel::Result<std::string, FailureText> discord_invite_url(std::string_view token,
                                                             std::string_view authorize_url) {
  const FailureText bad{std::string(kDiscordBadToken)};
  std::string segment(token.substr(0, token.find('.')));
  // URL-safe base64 without padding, read through the strict standard decoder.
  for (char& c : segment) {
    if (c == '+' || c == '/' || c == '=') return Err(bad);
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  if (segment.size() % 4 == 1) return Err(bad);
  segment.append((4 - segment.size() % 4) % 4, '=');
  auto decoded = vintrel::base64::decode(segment);
  if (!decoded || decoded->empty() || !vintrel::utf8::is_valid(*decoded)) return Err(bad);
  for (const char c : *decoded) {
    if (c < '0' || c > '9') return Err(bad);
  }
  return fill_text("{}?client_id={}&scope=bot&permissions={}",
                   {authorize_url, *decoded, std::to_string(kDiscordInvitePermissions)});
}

DiscordApi::DiscordApi(std::string token, std::string api_base)
    : token_(std::move(token)), api_base_(std::move(api_base)), client_(channel_http_client()) {}

vintrel::Result<void, std::string>
DiscordApi::send_message(std::string_view channel_id, std::string_view text,
                         const vintrel::Clock& clock,
                         const vintrel::CancellationToken& cancel) const {
  Json body = Json::object();
  body["content"] = std::string(text);
  return post_reply(client_.get(), fill_text("{}/channels/{}/messages", {api_base_, channel_id}),
                    "Bot " + token_, vintrel::json::dump(body), kDiscordRequestTimeout, clock,
                    cancel);
}

void run_discord_bot(const BotRecord& bot, RunContext& context, const DiscordSite& site) {
  const std::optional<std::string> token = resolve_secret(bot, Channel::Discord);
  if (!token) {
    context.set_status({ConnStatus::Kind::Error, std::string(kDiscordNoToken)});
    return;
  }
  const std::shared_ptr<LockedBridge> bridge = context.bridge();
  if (bridge == nullptr) {
    context.set_status({ConnStatus::Kind::Error, std::string(kNoBridges)});
    return;
  }
  auto [queue, receiver] = open_inbound_queue();
  auto api = std::make_shared<const DiscordApi>(*token, site.api_base);
  const AbortOnDrop worker =
      spawn_reply_worker("discord-replies", context.stop(), std::move(receiver), bridge,
                         std::make_shared<DiscordReplies>(api, context.clock(), context.stop()));

  while (!context.stop().is_cancelled()) {
    context.set_status({ConnStatus::Kind::Connecting, {}});
    std::string own_user_id;
    const std::function<void()> connected = context.mark_connected();
    GatewayRules rules{
        .url = site.gateway + "/?v=10&encoding=json",
        .options = {.extra_root_pem = site.extra_root_pem},
        .default_interval = kDiscordDefaultHeartbeat,
        .identify = [&] { return discord_identify(*token); },
        .on_dispatch =
            [&](const GatewayPayload& payload) {
              if (payload.t == "READY") {
                if (auto id = text_member(member(payload.d.get(), "user"), "id")) {
                  own_user_id = std::move(*id);
                }
                connected();
              } else if (payload.t == "MESSAGE_CREATE") {
                if (auto message = parse_discord_message(payload.d.get(), own_user_id)) {
                  (void)queue.send(std::move(*message));
                }
              }
            },
        .on_close = discord_close_error,
    };
    auto ended = run_gateway_once(rules, context.clock(), context.stop());
    if (context.stop().is_cancelled()) return;
    if (ended) {
      context.set_status({ConnStatus::Kind::Reconnecting, {}});
      if (!context.pause(kDiscordReconnectPause)) return;
    } else {
      context.set_status({ConnStatus::Kind::Error, std::move(ended.error())});
      if (!context.pause(kDiscordErrorPause)) return;
    }
  }
}

}  // namespace kelvane::bot
