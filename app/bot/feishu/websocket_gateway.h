// The Feishu/Lark long connection's transport on the WebSocket client: `websocket_gateway` opens
// the gateway URL the endpoint request answered and hands the run loop a `GatewayTransport`
// whose messages arrive, in order, through a queue the connection's thread fills.
//
// The WebSocket layer answers the gateway's pings itself, so `send_pong` has nothing left to
// send. Writes are bounded on the real clock, so that a test moving the loop's clock never
// expires a write still under way; the opening is bounded on the loop's clock.
//
//   feishu::FeishuServices services{.connect = feishu::websocket_gateway(run.clock())};
//   feishu::run_ws_loop(bot, run, services);
#pragma once

#include <string>

#include "app/bot/feishu/long_connection.h"

namespace vintrel {
class Clock;
}

namespace kelvane::bot::feishu {

// `extra_root_pem`: a certificate trusted beside the system's roots, set by tests only.
[[nodiscard]] GatewayConnect websocket_gateway(const vintrel::Clock& clock,
                                               std::string extra_root_pem = {});

}  // namespace kelvane::bot::feishu
