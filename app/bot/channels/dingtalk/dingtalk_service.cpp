#include "app/bot/channels/dingtalk/dingtalk_service.h"

#include <boost/beast/http/status.hpp>
#include <iostream>

#include "app/bot/channels/connection/reconnect.h"
#include "app/bot/channels/dingtalk/dingtalk_frames.h"
#include "app/bot/core/registry.h"
#include "app/websocket/websocket.h"
#include "engine/capabilities/http/client_policy.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/http/trust_roots.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::bot {

namespace {

namespace http = vintrel::http;
using vintrel::i18n::t;
using vintrel::i18n::t_format;
using vintrel::i18n::TextKey;
using vintrel::json::Json;
using websocket::WsEvent;

constexpr std::size_t kMaxBodyBytes = 1 << 20;

// The client of one run, 30 seconds a request; a default client when that cannot be built.
std::shared_ptr<const http::HttpClient> api_client(const std::string& extra_root_pem) {
  http::HttpClientBuilder builder = http::apply_http_client_policy(http::HttpClientBuilder{});
  builder.connect_timeout = kDingtalkRequestTimeout;
  for (http::RootCertificate& root : http::parse_pem_certificates(extra_root_pem).certificates) {
    builder.extra_roots.push_back(std::move(root));
  }
  if (auto built = builder.build()) return *built;
  if (auto fallback = http::HttpClientBuilder{}.build()) return *fallback;
  return nullptr;
}

struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

std::string send_error_text(const http::SendError& error) {
  if (const auto* transport = std::get_if<http::SendError::Transport>(&error.form)) {
    return vintrel::provider::err_chain(transport->error);
  }
  if (std::holds_alternative<http::SendError::HeadersTimedOut>(error.form)) {
    return "request timed out after " + std::to_string(kDingtalkRequestTimeout.count()) + " s";
  }
  return "request cancelled";
}

// One JSON POST, the whole request (answer and body) bounded by 30 seconds. The body is read as
// text, empty when it cannot be read.
vintrel::Result<Answer, std::string> post_json(const http::HttpClient* client, std::string url,
                                               std::string body, const vintrel::Clock& clock,
                                               const vintrel::CancellationToken& stop) {
  if (client == nullptr) return vintrel::Err(std::string("no HTTP client"));
  const vintrel::TimePoint deadline = clock.now() + kDingtalkRequestTimeout;
  auto request = http::HttpRequest::post(std::move(url), std::move(body));
  request.header("content-type", "application/json");
  auto response = client->send(std::move(request), kDingtalkRequestTimeout, clock, stop);
  if (!response) return vintrel::Err(send_error_text(response.error()));
  Answer answer{.status = response->status(), .body = ""};
  auto read = response->read_error_body(kMaxBodyBytes, clock, deadline, stop);
  if (read) answer.body = std::move(*read);
  return answer;
}

// "403 Forbidden".
std::string status_text(std::uint16_t status) {
  namespace beast_http = boost::beast::http;
  const auto reason = beast_http::obsolete_reason(beast_http::int_to_status(status));
  std::string text = std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") text += " " + std::string(reason);
  return text;
}

// Posts one reply to its message's session webhook; the error text on failure.
vintrel::Result<void, std::string> post_reply(const http::HttpClient* client,
                                              const DingtalkEndpoints& endpoints,
                                              const vintrel::Clock& clock,
                                              const vintrel::CancellationToken& stop,
                                              const Inbound& message, std::string_view text) {
  const std::string& webhook = message.reply_context;
  if (!dingtalk::webhook_allowed(webhook, endpoints.webhook_host_suffix)) {
    // The address came with the message: only its host is shown, never its session token.
    const std::string host = dingtalk::https_host(webhook).value_or("非 https 地址");
    return vintrel::Err("回发地址不是钉钉的 https 地址（" + host + "），已拒绝");
  }
  auto answer = post_json(client, webhook, dingtalk::reply_body(text), clock, stop);
  if (!answer) return vintrel::Err("回发消息失败：" + answer.error());
  const Json body = vintrel::json::parse_or_discarded(answer->body);
  if (body.is_object()) {
    const auto code = body.find("errcode");
    if (code != body.end() && code->is_number_integer() && code->get<std::int64_t>() != 0) {
      const auto message_text = body.find("errmsg");
      const std::string errmsg =
          message_text == body.end() ? "null" : vintrel::json::dump(*message_text);
      return vintrel::Err("回发消息失败（errcode " + std::to_string(code->get<std::int64_t>()) +
                          "）：" + errmsg);
    }
  }
  return {};
}

// The worker's way back: the message's session webhook.
class DingtalkReplies final : public ChatChannel {
 public:
  DingtalkReplies(const http::HttpClient* client, const DingtalkEndpoints& endpoints,
                  const vintrel::Clock& clock, vintrel::CancellationToken stop)
      : client_(client), endpoints_(endpoints), clock_(clock), stop_(std::move(stop)) {}

  Channel channel() const override { return Channel::DingTalk; }
  vintrel::Result<void, std::string> send_reply(const Inbound& message,
                                                std::string_view text) override {
    return post_reply(client_, endpoints_, clock_, stop_, message, text);
  }

 private:
  const http::HttpClient* client_;
  const DingtalkEndpoints& endpoints_;
  const vintrel::Clock& clock_;
  std::function<void()> connected_;
  vintrel::CancellationToken stop_;
};

void reply_worker(LockedBridge& bridge, const vintrel::Clock& clock,
                  const DingtalkEndpoints& endpoints, const http::HttpClient* client,
                  vintrel::Receiver<Inbound>& inbound, const vintrel::CancellationToken& stop) {
  DingtalkReplies replies(client, endpoints, clock, stop);
  while (auto message = inbound.receive(stop)) deliver(bridge, replies, *message);
}

class Connection {
 public:
  Connection(const BotRecord& bot, RunContext& run, const DingtalkEndpoints& endpoints,
             std::string secret, vintrel::Sender<Inbound> inbound)
      : bot_(bot), run_(run), endpoints_(endpoints), secret_(std::move(secret)),
        inbound_(std::move(inbound)), clock_(run.clock()), connected_(run.mark_connected()) {}

  vintrel::Result<void, std::string> attempt() {
    // A fresh client per attempt, as a fresh registration deserves fresh connections.
    const auto client = api_client(endpoints_.extra_root_pem);
    auto answer =
        post_json(client.get(), endpoints_.api_base + std::string(dingtalk::kRegistrationPath),
                  dingtalk::registration_body(bot_.credential_id, secret_), clock_, run_.stop());
    if (!answer) return vintrel::Err(t_format(TextKey::DingtalkRegisterFailed, {answer.error()}));
    if (answer->status < 200 || answer->status > 299) {
      return vintrel::Err(
          t_format(TextKey::DingtalkRegisterRefused, {status_text(answer->status), answer->body}));
    }
    auto opened = dingtalk::parse_open_resp(answer->body);
    if (!opened) {
      return vintrel::Err(
          t_format(TextKey::DingtalkRegisterUnreadable, {opened.error(), answer->body}));
    }
    if (opened->endpoint.value_or("").empty())
      return vintrel::Err(std::string(t(TextKey::DingtalkNoEndpoint)));
    if (opened->ticket.value_or("").empty())
      return vintrel::Err(std::string(t(TextKey::DingtalkNoTicket)));

    auto [events_tx, events_rx] = vintrel::Channel<WsEvent>::open();
    websocket::ConnectOptions options{.extra_root_pem = endpoints_.extra_root_pem};
    auto socket = websocket::WebSocket::connect(
        *opened->endpoint + "?ticket=" + *opened->ticket, options, clock_, run_.stop(),
        [events = events_tx](WsEvent event) { (void)events.send(std::move(event)); });
    if (!socket) return vintrel::Err(t_format(TextKey::DingtalkConnectFailed, {socket.error()}));
    connected_();
    return serve(**socket, events_rx);
  }

 private:
  vintrel::Result<void, std::string> serve(websocket::WebSocket& socket,
                                           vintrel::Receiver<WsEvent>& events) {
    for (;;) {
      auto next = events.receive_for(clock_, kDingtalkSilenceLimit, run_.stop());
      if (!next) {
        if (next.error() == vintrel::RecvError::TimedOut) {
          return vintrel::Err(
              t_format(TextKey::DingtalkSilent, {std::to_string(kDingtalkSilenceLimit.count())}));
        }
        return {};
      }
      switch (next->kind) {
      case WsEvent::Kind::End:
      case WsEvent::Kind::Close: return {};
      case WsEvent::Kind::ReadError:
        return vintrel::Err(t_format(TextKey::DingtalkReadFailed, {next->data}));
      case WsEvent::Kind::Text:
        if (!on_text(socket, next->data)) return {};
        break;
      case WsEvent::Kind::Ping:  // the pong went out with it
      case WsEvent::Kind::Pong:
      case WsEvent::Kind::Binary: break;
      }
    }
  }

  // False when the gateway asked to disconnect. A failed answer is ignored: reading goes on. A
  // write's own guard runs in real time, so that moving the loop's clock never expires it.
  bool on_text(websocket::WebSocket& socket, const std::string& text) {
    const std::optional<dingtalk::StreamFrame> frame = dingtalk::parse_frame(text);
    if (!frame) return true;
    if (frame->type == "SYSTEM") {
      if (frame->topic == "ping") {
        (void)socket.send_text(
            dingtalk::response_frame(frame->message_id, frame->data.value_or("{}")),
            vintrel::Clock::real());
      }
      return frame->topic != "disconnect";
    }
    if (frame->topic == dingtalk::kTopicBotMessage && frame->data) {
      if (auto message = dingtalk::parse_message(*frame->data)) {
        (void)inbound_.send(std::move(*message));
      }
    }
    (void)socket.send_text(dingtalk::response_frame(frame->message_id, dingtalk::kNullResponse),
                           vintrel::Clock::real());
    return true;
  }

  const BotRecord& bot_;
  RunContext& run_;
  const DingtalkEndpoints& endpoints_;
  std::string secret_;
  vintrel::Sender<Inbound> inbound_;
  const vintrel::Clock& clock_;
  std::function<void()> connected_;
};

}  // namespace

void dingtalk::run_ws_loop(const BotRecord& bot, RunContext& run, const DingtalkEndpoints& endpoints) {
  std::optional<std::string> secret = resolve_secret(bot, Channel::DingTalk);
  if (!secret) {
    run.set_status(
        {.kind = ConnStatus::Kind::Error, .error = std::string(t(TextKey::DingtalkNoSecret))});
    return;
  }
  std::shared_ptr<LockedBridge> bridge = run.bridge();
  if (!bridge) {
    run.set_status({.kind = ConnStatus::Kind::Error, .error = std::string(kNoBridges)});
    return;
  }
  const std::shared_ptr<const http::HttpClient> replies_client =
      api_client(endpoints.extra_root_pem);
  auto inbound = vintrel::Channel<Inbound>::open();
  auto worker_inbox = std::make_shared<vintrel::Receiver<Inbound>>(std::move(inbound.second));
  // The worker lives for the whole run, across reconnections; stopping the run stops it.
  AbortOnDrop worker = AbortOnDrop::spawn("dingtalk-reply", run.stop(),
                                          [bridge, &clock = run.clock(), &endpoints, replies_client,
                                           worker_inbox](const vintrel::CancellationToken& stop) {
                                            reply_worker(*bridge, clock, endpoints,
                                                         replies_client.get(), *worker_inbox, stop);
                                          });
  Connection connection(bot, run, endpoints, std::move(*secret), std::move(inbound.first));
  run_attempts(run, kDingtalkFailurePause, [&] { return connection.attempt(); });
}

}  // namespace kelvane::bot
