// One connection to a chat platform's JSON gateway over a secure WebSocket, as Discord's and
// QQ's bots keep it: hello, identify, heartbeats at the interval the hello gives, dispatches
// handed to the channel, and the end of the connection told apart as "reconnect soon" (success)
// or an error text.
//
// Heartbeats carry the last sequence number seen on this connection (JSON null before any);
// acknowledgements are not tracked. A connection is never resumed: each one identifies anew.
// The waits for frames and heartbeat deadlines run on the caller's clock and end with its stop.
//
// clang-format off
//   GatewayRules rules{.url = "wss://gateway.example/?v=10", .default_interval = 41250ms,
//                      .identify = [&] { return identify_text; },
//                      .on_dispatch = [&](const GatewayPayload& p) { ... }};
//   auto ended = run_gateway_once(rules, clock, stop);   // success: reconnect after 2 s
// clang-format on
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/websocket/websocket.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/channel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::bot {

struct Inbound;
struct LockedBridge;
class ChatChannel;
class AbortOnDrop;

// How a connection ended, as the bot's status in the settings shows it: in the interface
// language of the moment the status is set.
inline constexpr vintrel::i18n::UiText kGatewayConnectFailed{
    vintrel::i18n::TextKey::GatewayConnectFailed};
inline constexpr vintrel::i18n::UiText kGatewayHeartbeatFailed{
    vintrel::i18n::TextKey::BotHeartbeatFailed};
inline constexpr vintrel::i18n::UiText kGatewayReadFailed{
    vintrel::i18n::TextKey::GatewayReadFailed};
inline constexpr vintrel::i18n::UiText kGatewayIdentifyFailed{
    vintrel::i18n::TextKey::GatewayIdentifyFailed};
// The shortest heartbeat interval a hello may ask for.
inline constexpr std::chrono::milliseconds kMinHeartbeat{5000};
// The deadline of a connection that has no heartbeat interval yet.
inline constexpr std::chrono::seconds kNoHeartbeatYet{3600};

// One gateway message of a text frame.
struct GatewayPayload {
  std::uint8_t op = 0;
  std::optional<std::int64_t> s;
  std::optional<std::string> t;
  std::shared_ptr<const vintrel::json::Json> d;  // null when absent or JSON null
};

// The payload of a text frame; none when it is no JSON object with an 8-bit "op".
[[nodiscard]] std::optional<GatewayPayload> parse_gateway_payload(std::string_view text);

// The heartbeat interval a hello's data asks for: a non-negative integer "heartbeat_interval"
// raised to at least `kMinHeartbeat`; otherwise `fallback`.
[[nodiscard]] std::chrono::milliseconds hello_interval(const vintrel::json::Json* data,
                                                       std::chrono::milliseconds fallback);

// {"op":1,"d":sequence}, with JSON null for no sequence.
[[nodiscard]] std::string heartbeat_text(std::optional<std::int64_t> sequence);

struct GatewayRules {
  std::string url;
  websocket::ConnectOptions options{};
  std::chrono::milliseconds default_interval{};
  // The identify payload's text, asked at every hello.
  std::function<std::string()> identify;
  // A dispatch (op 0); the channel reads its event name and data.
  std::function<void(const GatewayPayload&)> on_dispatch;
  // How a close frame ends the connection: none for a quick reconnect, else the error text. It
  // gets the frame's status code (none when the frame had no code) and the peer's close reason;
  // absent: every close is a quick reconnect.
  std::function<std::optional<std::string>(std::optional<std::uint16_t> code,
                                           std::string_view reason)>
      on_close;
};

// One connection by `rules`, until it ends or `stop` fires (then success).
[[nodiscard]] vintrel::Result<void, std::string>
run_gateway_once(const GatewayRules& rules, const vintrel::Clock& clock,
                 const vintrel::CancellationToken& stop);

// The queue from a gateway connection to its reply worker.
using InboundQueue = std::pair<vintrel::Sender<Inbound>, vintrel::Receiver<Inbound>>;
[[nodiscard]] InboundQueue open_inbound_queue();

// The reply worker of a gateway channel: hands each queued message, in arrival order, to
// `bridge` and sends the answer through `replies`; ends when the queue closes or `stop` fires.
[[nodiscard]] AbortOnDrop spawn_reply_worker(std::string_view name,
                                             const vintrel::CancellationToken& stop,
                                             vintrel::Receiver<Inbound> queue,
                                             std::shared_ptr<LockedBridge> bridge,
                                             std::shared_ptr<ChatChannel> replies);

}  // namespace kelvane::bot
