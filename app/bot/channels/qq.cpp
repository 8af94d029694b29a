#include "app/bot/channels/qq.h"

#include <charconv>
#include <utility>

#include "app/bot/channels/gateway.h"
#include "app/bot/channels/http_call.h"
#include "app/bot/channels/json_members.h"
#include "engine/capabilities/http/status_text.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot {
namespace {

using vintrel::Err;
using vintrel::http::HttpRequest;
using vintrel::json::Json;
using vintrel::text::fill_text;

constexpr std::string_view kUserContext = "user:";
constexpr std::string_view kGroupContext = "group:";

// The body of a 2xx reply; else the error text by the templates (transport, refused).
struct Templates {
  std::string_view failed;
  std::string_view refused;
};

vintrel::Result<std::string, FailureText>
ok_body(vintrel::Result<ChannelReply, ChannelFailure> reply, const Templates& texts) {
  if (!reply) return Err(FailureText{fill_text(texts.failed, {reply.error().text})});
  if (reply->status < 200 || reply->status > 299) {
    return Err(FailureText{
        fill_text(texts.refused, {vintrel::http::http_status_text(reply->status), reply->body})});
  }
  return std::move(reply->body);
}

// The bot's passive replies.
class QqReplies final : public ChatChannel {
 public:
  QqReplies(QqApi api, const vintrel::Clock& clock, vintrel::CancellationToken stop)
      : api_(std::move(api)), clock_(clock), stop_(std::move(stop)) {}

  Channel channel() const override { return Channel::Qq; }
  vintrel::Result<void, std::string> send_reply(const Inbound& message,
                                                std::string_view text) override {
    return api_.send_text(message.chat_id, message.reply_context, text, clock_, stop_);
  }

 private:
  QqApi api_;
  const vintrel::Clock& clock_;
  vintrel::CancellationToken stop_;
};

}  // namespace

std::optional<std::uint64_t> value_to_secs(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  std::string_view digits = vintrel::utf8::trim(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return seconds;
}

std::chrono::seconds qq_token_life(const Json& expires_in) {
  const std::optional<std::uint64_t> seconds = value_to_secs(expires_in);
  if (!seconds) return kQqTokenDefaultLife;
  // Far beyond any real lifetime; keeps the expiry instant finite.
  constexpr std::uint64_t kLongest = 365ULL * 24 * 3600;
  const std::uint64_t kept = *seconds < 60 ? 0 : std::min(*seconds, kLongest) - 60;
  return std::chrono::seconds(std::max<std::uint64_t>(kept, 60));
}

QqTokenManager::QqTokenManager(std::string app_id, std::string app_secret, std::string api_base)
    : app_id_(std::move(app_id)), app_secret_(std::move(app_secret)),
      api_base_(std::move(api_base)), client_(channel_http_client()) {}

vintrel::Result<std::string, FailureText>
QqTokenManager::get_token(const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) {
  {
    const std::lock_guard lock(mutex_);
    if (cache_ && clock.now() < cache_->second) return cache_->first;
  }
  Json payload = Json::object();
  payload["appId"] = app_id_;
  payload["clientSecret"] = app_secret_;
  HttpRequest request =
      HttpRequest::post(api_base_ + "/app/getAppAccessToken", vintrel::json::dump(payload));
  request.header("Content-Type", "application/json");
  auto body = ok_body(call(client_.get(), std::move(request), kQqRequestTimeout, clock, cancel),
                      {kQqTokenRequestFailed, kQqTokenRefused});
  if (!body) return Err(std::move(body.error()));
  auto parsed = vintrel::json::parse_strict(*body);
  if (!parsed)
    return Err(FailureText{fill_text(kQqTokenUnreadable, {parsed.error().message, *body})});
  const Json* token = member(&*parsed, "access_token");
  if (token == nullptr || !token->is_string()) {
    return Err(FailureText{fill_text(kQqTokenUnreadable, {"missing field `access_token`", *body})});
  }
  std::string access_token = token->get<std::string>();
  if (vintrel::utf8::trim(access_token).empty())
    return Err(FailureText{fill_text(kQqTokenEmpty, {*body})});
  const Json* expires_in = member(&*parsed, "expires_in");
  const std::chrono::seconds life =
      qq_token_life(expires_in == nullptr ? Json(nullptr) : *expires_in);
  const std::lock_guard lock(mutex_);
  cache_ = std::make_pair(access_token, clock.now() + life);
  return access_token;
}

std::optional<Inbound> parse_qq_message(std::string_view event, const Json* data) {
  if (data == nullptr) return std::nullopt;
  const std::string message_id = text_member(data, "id").value_or("");
  const std::optional<std::string> content = text_member(data, "content");
  if (!content) return std::nullopt;
  const std::string text(vintrel::utf8::trim(*content));
  if (text.empty()) return std::nullopt;
  const Json* author = member(data, "author");
  std::optional<std::string> openid;
  std::string sender;
  std::string_view kind;
  if (event == "C2C_MESSAGE_CREATE") {
    openid = text_member(author, "user_openid");
    sender = openid.value_or("");
    kind = kUserContext;
  } else if (event == "GROUP_AT_MESSAGE_CREATE") {
    openid = text_member(data, "group_openid");
    sender = text_member(author, "member_openid").value_or("");
    kind = kGroupContext;
  }
  // A message that names nobody cannot pass the allow-list and is never answered.
  if (!openid || sender.empty()) return std::nullopt;
  return Inbound{.chat_id = std::move(*openid),
                 .sender_id = std::move(sender),
                 .text = text,
                 .reply_context = std::string(kind) + message_id};
}

std::string qq_identify(std::string_view access_token) {
  Json frame = Json::object();
  frame["op"] = 2;
  frame["d"] = {{"token", fill_text("QQBot {}", {access_token})},
                {"intents", kQqIntents},
                {"shard", Json::array({0, 1})},
                {"properties", Json::object()}};
  return vintrel::json::dump(frame);
}

vintrel::Result<std::string, FailureText> qq_gateway_url(const std::string& api_base,
                                                         std::string_view access_token,
                                                         const vintrel::Clock& clock,
                                                         const vintrel::CancellationToken& cancel) {
  const auto client = channel_http_client();
  HttpRequest request = HttpRequest::get(api_base + "/gateway");
  request.sensitive_header("Authorization", fill_text("QQBot {}", {access_token}));
  auto body = ok_body(call(client.get(), std::move(request), kQqRequestTimeout, clock, cancel),
                      {kQqGatewayRequestFailed, kQqGatewayRefused});
  if (!body) return Err(std::move(body.error()));
  auto parsed = vintrel::json::parse_strict(*body);
  if (!parsed)
    return Err(FailureText{fill_text(kQqGatewayUnreadable, {parsed.error().message, *body})});
  std::optional<std::string> url = text_member(&*parsed, "url");
  if (!url)
    return Err(FailureText{fill_text(kQqGatewayUnreadable, {"missing field `url`", *body})});
  if (vintrel::utf8::trim(*url).empty()) return Err(FailureText{std::string(kQqGatewayEmpty)});
  return std::move(*url);
}

QqApi::QqApi(std::shared_ptr<QqTokenManager> tokens, std::string api_base)
    : tokens_(std::move(tokens)), api_base_(std::move(api_base)), client_(channel_http_client()) {}

vintrel::Result<void, std::string>
QqApi::send_text(std::string_view openid, std::string_view reply_context, std::string_view text,
                 const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) const {
  auto token = tokens_->get_token(clock, cancel);
  if (!token) return Err(std::move(token.error().text));
  const bool group = reply_context.starts_with(kGroupContext);
  const std::string_view message_id = reply_context.substr(
      group ? kGroupContext.size()
            : (reply_context.starts_with(kUserContext) ? kUserContext.size() : 0));
  Json body = Json::object();
  body["content"] = std::string(text);
  body["msg_type"] = 0;
  body["msg_id"] = std::string(message_id);
  body["msg_seq"] = 1;
  const std::string url = fill_text(group ? "{}/v2/groups/{}/messages" : "{}/v2/users/{}/messages",
                                    {api_base_, openid});
  return post_reply(client_.get(), url, "QQBot " + *token, vintrel::json::dump(body),
                    kQqRequestTimeout, clock, cancel);
}

void run_qq_bot(const BotRecord& bot, RunContext& context, const QqSite& site) {
  const std::optional<std::string> secret = resolve_secret(bot, Channel::Qq);
  if (!secret) {
    context.set_status({ConnStatus::Kind::Error, std::string(kQqNoSecret)});
    return;
  }
  const std::shared_ptr<LockedBridge> bridge = context.bridge();
  if (bridge == nullptr) {
    context.set_status({ConnStatus::Kind::Error, std::string(kNoBridges)});
    return;
  }
  auto tokens = std::make_shared<QqTokenManager>(bot.credential_id, *secret, site.api_base);
  auto [queue, receiver] = open_inbound_queue();
  const AbortOnDrop worker = spawn_reply_worker(
      "qq-replies", context.stop(), std::move(receiver), bridge,
      std::make_shared<QqReplies>(QqApi(tokens, site.api_base), context.clock(), context.stop()));

  const std::function<void()> connected = context.mark_connected();
  while (!context.stop().is_cancelled()) {
    context.set_status({ConnStatus::Kind::Connecting, {}});
    auto token = tokens->get_token(context.clock(), context.stop());
    auto gateway = token ? qq_gateway_url(site.api_base, *token, context.clock(), context.stop())
                         : vintrel::Result<std::string, FailureText>(Err(token.error()));
    if (context.stop().is_cancelled()) return;
    if (!gateway) {
      context.set_status({ConnStatus::Kind::Error, std::move(gateway.error().text)});
      if (!context.pause(kQqPrepareErrorPause)) return;
      continue;
    }
    GatewayRules rules{
        .url = std::move(*gateway),
        .options = {.extra_root_pem = site.extra_root_pem},
        .default_interval = kQqDefaultHeartbeat,
        .identify = [&] { return qq_identify(*token); },
        .on_dispatch =
            [&](const GatewayPayload& payload) {
              if (!payload.t) return;
              if (payload.t == "READY") {
                connected();
              } else if (auto message = parse_qq_message(*payload.t, payload.d.get())) {
                (void)queue.send(std::move(*message));
              }
            },
        .on_close = {},
    };
    auto ended = run_gateway_once(rules, context.clock(), context.stop());
    if (context.stop().is_cancelled()) return;
    if (ended) {
      context.set_status({ConnStatus::Kind::Reconnecting, {}});
      if (!context.pause(kQqReconnectPause)) return;
    } else {
      context.set_status({ConnStatus::Kind::Error, std::move(ended.error())});
      if (!context.pause(kQqConnectionErrorPause)) return;
    }
  }
}

}  // namespace kelvane::bot
