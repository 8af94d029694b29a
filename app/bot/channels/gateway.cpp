#include "app/bot/channels/gateway.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/bot/channels/json_members.h"
#include "app/bot/core/chat_channel.h"
#include "app/bot/lifecycle/connections.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"

namespace kelvane::bot {
namespace {

using vintrel::Err;
using vintrel::json::Json;
using vintrel::text::fill_text;
using websocket::WsEvent;

std::optional<std::int64_t> signed_64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto wide = value.get<std::uint64_t>();
    if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(wide);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<GatewayPayload> parse_gateway_payload(std::string_view text) {
  auto parsed = vintrel::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* op = member(&*parsed, "op");
  if (op == nullptr || !op->is_number_unsigned() || op->get<std::uint64_t>() > 255) {
    return std::nullopt;
  }
  GatewayPayload payload;
  payload.op = static_cast<std::uint8_t>(op->get<std::uint64_t>());
  if (const Json* s = member(&*parsed, "s"); s != nullptr && !s->is_null()) {
    payload.s = signed_64(*s);
    if (!payload.s) return std::nullopt;
  }
  if (const Json* t = member(&*parsed, "t"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return std::nullopt;
    payload.t = t->get<std::string>();
  }
  if (const Json* d = member(&*parsed, "d"); d != nullptr && !d->is_null()) {
    payload.d = std::make_shared<const Json>(*d);
  }
  return payload;
}

std::chrono::milliseconds hello_interval(const Json* data, std::chrono::milliseconds fallback) {
  const Json* value = member(data, "heartbeat_interval");
  if (value == nullptr || !value->is_number_unsigned()) return fallback;
  const auto wanted = value->get<std::uint64_t>();
  const auto floor = static_cast<std::uint64_t>(kMinHeartbeat.count());
  // Far beyond any real interval; keeps the sum with the clock's instant finite.
  constexpr std::uint64_t kLongest = 24ULL * 3600 * 1000;
  return std::chrono::milliseconds(std::min(std::max(wanted, floor), kLongest));
}

std::string heartbeat_text(std::optional<std::int64_t> sequence) {
  Json frame = Json::object();
  frame["op"] = 1;
  frame["d"] = sequence ? Json(*sequence) : Json(nullptr);
  return vintrel::json::dump(frame);
}

vintrel::Result<void, std::string> run_gateway_once(const GatewayRules& rules,
                                                    const vintrel::Clock& clock,
                                                    const vintrel::CancellationToken& stop) {
  auto [inbox_sender, inbox] = vintrel::Channel<WsEvent>::open();
  auto opened = websocket::WebSocket::connect(
      rules.url, rules.options, clock, stop,
      [sender = inbox_sender](WsEvent event) { (void)sender.send(std::move(event)); });
  if (!opened) {
    if (stop.is_cancelled()) return {};
    return Err(fill_text(kGatewayConnectFailed, {opened.error()}));
  }
  websocket::WebSocket& socket = **opened;

  std::optional<std::int64_t> last_sequence;
  std::chrono::milliseconds interval{0};
  vintrel::TimePoint deadline = clock.now() + kNoHeartbeatYet;
  for (;;) {
    auto next = inbox.receive_until(clock, deadline, stop);
    if (stop.is_cancelled()) return {};
    if (!next) {
      if (next.error() != vintrel::RecvError::TimedOut) return {};
      if (interval.count() == 0) {
        deadline = clock.now() + kNoHeartbeatYet;
        continue;
      }
      if (auto sent = socket.send_text(heartbeat_text(last_sequence), clock); !sent) {
        return Err(fill_text(kGatewayHeartbeatFailed, {sent.error()}));
      }
      deadline = clock.now() + interval;
      continue;
    }
    WsEvent& event = *next;
    switch (event.kind) {
    case WsEvent::Kind::End: return {};
    case WsEvent::Kind::ReadError: return Err(fill_text(kGatewayReadFailed, {event.data}));
    case WsEvent::Kind::Close: {
      if (!rules.on_close) return {};
      const std::optional<std::uint16_t> code =
          event.close_code == 0 ? std::nullopt : std::optional<std::uint16_t>(event.close_code);
      if (std::optional<std::string> error = rules.on_close(code, event.data)) return Err(*error);
      return {};
    }
    // The socket answers pings itself.
    case WsEvent::Kind::Ping:
    case WsEvent::Kind::Pong:
    case WsEvent::Kind::Binary: continue;
    case WsEvent::Kind::Text: break;
    }
    std::optional<GatewayPayload> payload = parse_gateway_payload(event.data);
    if (!payload) continue;
    if (payload->s) last_sequence = payload->s;
    switch (payload->op) {
    case 10: {
      const std::chrono::milliseconds asked =
          hello_interval(payload->d.get(), rules.default_interval);
      if (auto sent = socket.send_text(rules.identify(), clock); !sent) {
        return Err(fill_text(kGatewayIdentifyFailed, {sent.error()}));
      }
      interval = asked;
      deadline = clock.now() + interval;
      break;
    }
    case 0:
      if (rules.on_dispatch) rules.on_dispatch(*payload);
      break;
    case 7:
    case 9: return {};
    default: break;
    }
  }
}

InboundQueue open_inbound_queue() {
  return vintrel::Channel<Inbound>::open();
}

AbortOnDrop spawn_reply_worker(std::string_view name, const vintrel::CancellationToken& stop,
                               vintrel::Receiver<Inbound> queue,
                               std::shared_ptr<LockedBridge> bridge,
                               std::shared_ptr<ChatChannel> replies) {
  auto shared_queue = std::make_shared<vintrel::Receiver<Inbound>>(std::move(queue));
  return AbortOnDrop::spawn(
      name, stop,
      [shared_queue, bridge = std::move(bridge),
       replies = std::move(replies)](const vintrel::CancellationToken& cancel) {
        for (;;) {
          auto next = shared_queue->receive(cancel);
          if (!next || cancel.is_cancelled()) return;
          deliver(*bridge, *replies, *next);
        }
      });
}

}  // namespace kelvane::bot
