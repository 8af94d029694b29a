#include "app/bot/feishu/long_connection.h"

#include "app/bot/core/registry.h"
#include "app/bot/feishu/api.h"
#include "app/bot/feishu/frames.h"
#include "app/bot/lifecycle/connections.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace kelvane::bot::feishu {

using vintrel::Err;
using vintrel::i18n::t;
using vintrel::i18n::TextKey;
using vintrel::i18n::UiText;
using vintrel::json::Json;
using vintrel::text::fill_text;

const std::string& open_base(const FeishuSites& sites, const BotRecord& bot) {
  return bot.domain == 1 ? sites.lark_open : sites.feishu_open;
}

namespace {

using Attempt = vintrel::Result<void, std::string>;

struct Endpoint {
  std::string url;
  std::int32_t service_id = 0;
  vintrel::Duration ping_interval = kDefaultPingInterval;
};

vintrel::Duration ping_interval_of(std::int32_t seconds) {
  return seconds > 0 ? vintrel::Duration(std::chrono::seconds(seconds)) : kDefaultPingInterval;
}

vintrel::Result<Endpoint, std::string> fetch_endpoint(const FeishuHttp& http,
                                                      const std::string& base, const BotRecord& bot,
                                                      const std::string& secret) {
  Json body = Json::object();
  body["AppID"] = bot.credential_id;
  body["AppSecret"] = secret;
  auto request =
      vintrel::http::HttpRequest::post(base + "/callback/ws/endpoint", vintrel::json::dump(body));
  request.header("content-type", "application/json").header("locale", "zh");
  auto reply = http.send(std::move(request));
  if (!reply) return Err(fill_text(UiText(TextKey::FeishuEndpointFailed), {reply.error()}));

  auto doc = vintrel::json::parse_strict(reply->body);
  const std::string text = masked(reply->body, {secret});
  std::int64_t code = 0;
  std::string msg;
  std::optional<Json> data;
  std::optional<std::string> url;
  std::optional<std::int32_t> ping_seconds;
  std::string error;
  if (doc) {
    vintrel::json::ObjectReader answer(*doc, "$");
    code = answer.required<std::int64_t>("code");
    msg = answer.value_or<std::string>("msg", "");
    data = answer.optional<Json>("data");
    if (auto status = answer.status(); !status) error = status.error().message;
    if (error.empty() && data) {
      vintrel::json::ObjectReader fields(*data, "$.data");
      url = fields.optional<std::string>("URL");
      if (auto config = fields.optional<Json>("ClientConfig")) {
        vintrel::json::ObjectReader client(*config, "$.data.ClientConfig");
        ping_seconds = client.value_or<std::int32_t>("PingInterval", 0);
        if (auto status = client.status(); !status) error = status.error().message;
      }
      if (auto status = fields.status(); error.empty() && !status) error = status.error().message;
    }
  } else {
    error = doc.error().message;
  }
  if (!error.empty())
    return Err(fill_text(UiText(TextKey::FeishuEndpointUnreadable), {error, text}));
  if (code != 0) {
    return Err(fill_text(UiText(TextKey::FeishuEndpointRefused), {std::to_string(code), msg}));
  }
  if (!data) return Err(std::string(t(TextKey::FeishuEndpointNoData)));
  if (!url || url->empty()) return Err(std::string(t(TextKey::FeishuEndpointNoUrl)));
  auto service_id = parse_service_id(*url);
  if (!service_id) return Err(std::string(t(TextKey::FeishuEndpointNoServiceId)));
  return Endpoint{.url = *url,
                  .service_id = *service_id,
                  .ping_interval = ping_interval_of(ping_seconds.value_or(0))};
}

// Serves one open connection until it ends: without error on a Close or the end of the stream.
Attempt serve(GatewayTransport& gateway, Endpoint endpoint, RunContext& run,
              const vintrel::Sender<FeishuInbound>& inbox) {
  const vintrel::Clock& clock = run.clock();
  PartialPayloads parts;
  vintrel::TimePoint next_ping = clock.now() + endpoint.ping_interval;
  while (!run.stop().is_cancelled()) {
    auto received = gateway.receive(clock, next_ping, run.stop());
    if (!received)
      return Err(fill_text(UiText(TextKey::BotLongConnectionReadFailed), {received.error()}));
    if (!*received) {
      if (run.stop().is_cancelled()) return {};
      if (clock.now() < next_ping) continue;
      auto sent = gateway.send_binary(encode_frame(build_ping_frame(endpoint.service_id)));
      if (!sent) return Err(fill_text(UiText(TextKey::BotHeartbeatFailed), {sent.error()}));
      next_ping = clock.now() + endpoint.ping_interval;
      continue;
    }
    GatewayMessage& message = **received;
    switch (message.kind) {
    case GatewayMessage::Kind::End:
    case GatewayMessage::Kind::Close: return {};
    case GatewayMessage::Kind::Ping: (void)gateway.send_pong(message.bytes); continue;
    case GatewayMessage::Kind::Text:
    case GatewayMessage::Kind::Pong: continue;
    case GatewayMessage::Kind::Binary: break;
    }
    auto frame = decode_frame(message.bytes);
    if (!frame) continue;
    if (frame->method == kControlFrame) {
      if (header_value(frame->headers, "type") != "pong" || !frame->payload) continue;
      auto seconds = client_ping_interval(*frame->payload);
      if (seconds && *seconds > 0) {
        endpoint.ping_interval = std::chrono::seconds(*seconds);
        next_ping = clock.now() + endpoint.ping_interval;
      }
      continue;
    }
    if (frame->method != kDataFrame) continue;
    auto whole = assemble(parts, *std::move(frame), clock.now());
    if (!whole) continue;
    const auto type = header_value(whole->headers, "type");
    if (type && !type->empty() && *type != "event") continue;
    if (auto inbound = parse_message_event(*whole->payload)) (void)inbox.send(*std::move(inbound));
    whole->payload = std::string(kAckPayload);
    auto acked = gateway.send_binary(encode_frame(*whole));
    if (!acked) return Err(fill_text(UiText(TextKey::FeishuAckFailed), {acked.error()}));
  }
  return {};
}

Attempt attempt(const FeishuServices& services, const FeishuHttp& http, const std::string& base,
                const BotRecord& bot, const std::string& secret, RunContext& run,
                const vintrel::Sender<FeishuInbound>& inbox) {
  auto endpoint = fetch_endpoint(http, base, bot, secret);
  if (!endpoint) return Err(endpoint.error());
  if (!services.connect)
    return Err(fill_text(UiText(TextKey::BotLongConnectionFailed), {"no WebSocket client"}));
  auto gateway = services.connect(endpoint->url, run.stop());
  if (!gateway) return Err(fill_text(UiText(TextKey::BotLongConnectionFailed), {gateway.error()}));
  run.mark_connected()();
  return serve(**gateway, *std::move(endpoint), run, inbox);
}

}  // namespace

void run_ws_loop(const BotRecord& bot, RunContext& run, const FeishuServices& services) {
  const auto secret = resolve_secret(bot, Channel::Feishu);
  if (!secret) {
    run.set_status({.kind = ConnStatus::Kind::Error, .error = std::string(kMissingSecret)});
    return;
  }
  const std::string& base = open_base(services.sites, bot);
  // The run's clock outlives the run.
  const std::shared_ptr<const vintrel::Clock> clock(&run.clock(), [](const vintrel::Clock*) {});
  const FeishuHttp http{
      .client = feishu_http_client(), .timeout = kApiTimeout, .clock = clock, .cancel = run.stop()};
  auto tokens = std::make_shared<TokenManager>(base, bot.credential_id, *secret, http);
  auto api = std::make_shared<FeishuApi>(base, tokens, http);
  auto [inbox, queue] = vintrel::Channel<FeishuInbound>::open();
  AbortOnDrop worker;
  if (std::shared_ptr<LockedBridge> bridge = run.bridge()) {
    worker = AbortOnDrop::spawn("feishu-replies", run.stop(),
                                [bridge, api, clock,
                                 queue = std::make_shared<vintrel::Receiver<FeishuInbound>>(
                                     std::move(queue))](const vintrel::CancellationToken& stop) {
                                  reply_worker(*bridge, std::move(*queue), api, *clock, stop);
                                });
  }
  while (!run.stop().is_cancelled()) {
    run.set_status({.kind = ConnStatus::Kind::Connecting, .error = {}});
    auto ended = attempt(services, http, base, bot, *secret, run, inbox);
    if (run.stop().is_cancelled()) return;
    if (ended) {
      run.set_status({.kind = ConnStatus::Kind::Reconnecting, .error = {}});
      if (!run.pause(kCleanEndPause)) return;
    } else {
      run.set_status({.kind = ConnStatus::Kind::Error, .error = ended.error()});
      if (!run.pause(kFailurePause)) return;
    }
  }
}

}  // namespace kelvane::bot::feishu
