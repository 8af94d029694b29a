/*
 * Adapts the callback-driven WebSocket client to the pull-style transport of the run loop. Each
 * connect call opens a new queue: the client's callback puts events in, and `receive` takes them
 * out and translates them. The last event closes the queue after it has been sent, so the reader
 * drains what is left before it sees the end.
 */
#include "app/bot/feishu/websocket_gateway.h"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "app/websocket/websocket.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/clock.h"

namespace kelvane::bot::feishu {
namespace {

using websocket::WsEvent;

class WebSocketTransport final : public GatewayTransport {
 public:
  WebSocketTransport(std::unique_ptr<websocket::WebSocket> socket,
                     vintrel::Receiver<WsEvent> events)
      : socket_(std::move(socket)), events_(std::move(events)) {}

  vintrel::Result<void, std::string> send_binary(std::string_view bytes) override {
    return socket_->send_binary(std::string(bytes), vintrel::Clock::real());
  }

  vintrel::Result<void, std::string> send_pong(std::string_view) override { return {}; }

  vintrel::Result<std::optional<GatewayMessage>, std::string>
  receive(const vintrel::Clock& clock, vintrel::TimePoint deadline,
          const vintrel::CancellationToken& stop) override {
    // Three outcomes are kept apart: a message, an empty optional when the deadline passes or
    // `stop` fires, and an error for a failed read. The caller must look at `stop` itself to tell
    // the two empty cases apart.
    auto next = events_.receive_until(clock, deadline, stop);
    if (!next) {
      // The queue closes only with the connection, whose last event came first.
      if (next.error() == vintrel::RecvError::Closed) {
        return std::optional<GatewayMessage>(GatewayMessage{GatewayMessage::Kind::End, {}});
      }
      return std::optional<GatewayMessage>{};
    }
    WsEvent& event = *next;
    using Kind = GatewayMessage::Kind;
    switch (event.kind) {
    case WsEvent::Kind::Binary:
      return std::optional(GatewayMessage{Kind::Binary, std::move(event.data)});
    case WsEvent::Kind::Text:
      return std::optional(GatewayMessage{Kind::Text, std::move(event.data)});
    case WsEvent::Kind::Ping:
      return std::optional(GatewayMessage{Kind::Ping, std::move(event.data)});
    case WsEvent::Kind::Pong:
      return std::optional(GatewayMessage{Kind::Pong, std::move(event.data)});
    case WsEvent::Kind::Close:
      return std::optional(GatewayMessage{Kind::Close, std::move(event.data)});
    case WsEvent::Kind::End: return std::optional(GatewayMessage{Kind::End, {}});
    // The one listed event kind that becomes an error; Close and End are delivered as ordinary
    // messages.
    case WsEvent::Kind::ReadError: return vintrel::Err(std::move(event.data));
    }
    return vintrel::Err(std::string("unknown WebSocket event"));
  }

 private:
  // Members are destroyed in reverse order, so the receiver goes before the socket. An event sent
  // in between has no reader left, and the callback ignores the result of its send.
  std::unique_ptr<websocket::WebSocket> socket_;
  vintrel::Receiver<WsEvent> events_;
};

}  // namespace

GatewayConnect websocket_gateway(const vintrel::Clock& clock, std::string extra_root_pem) {
  // The clock is held by reference and must outlive the returned function. The certificate is
  // owned by the function and copied for each call, so reconnecting can use it again.
  return [&clock, root = std::move(extra_root_pem)](const std::string& url,
                                                    const vintrel::CancellationToken& stop)
             -> vintrel::Result<std::unique_ptr<GatewayTransport>, std::string> {
    auto [sender, receiver] = vintrel::Channel<WsEvent>::open();
    websocket::ConnectOptions options{.extra_root_pem = root};
    auto opened = websocket::WebSocket::connect(url, options, clock, stop,
                                                [sender = std::move(sender)](WsEvent event) {
                                                  // Read before the event is moved into the queue,
                                                  // since the moved-from event must not be asked
                                                  // afterwards.
                                                  const bool last = event.is_last();
                                                  (void)sender.send(std::move(event));
                                                  if (last) sender.close();
                                                });
    if (!opened) return vintrel::Err(std::move(opened).error());
    return std::unique_ptr<GatewayTransport>(
        std::make_unique<WebSocketTransport>(std::move(*opened), std::move(receiver)));
  };
}

}  // namespace kelvane::bot::feishu
