// The long connection of a Feishu/Lark bot: `run_ws_loop` is its run loop.
//
// Once per run it resolves the app secret, builds the open-platform client and starts the reply
// worker; then, for ever, it asks the open platform for a gateway address, opens the gateway's
// WebSocket through the transport factory, pings on the interval the platform names, passes data
// frames through reassembly, hands each text message to the worker and acknowledges each event
// frame. A clean end of the connection is followed by a 2-second pause, a failure by 5 seconds.
//
// The WebSocket itself lies behind `GatewayTransport`: one connection that sends binary messages
// and Pongs and receives the next message by a deadline on the run's clock.
//
// clang-format off
//   FeishuServices services{.sites = kFeishuSites, .connect = connect_websocket};
//   loops[Channel::Feishu] = feishu_run_loop(services);
// clang-format on
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/bot/config/bot_record.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::bot {
class RunContext;
}  // namespace kelvane::bot

namespace kelvane::bot::feishu {

inline constexpr vintrel::i18n::UiText kMissingSecret{vintrel::i18n::TextKey::BotNoAppSecret};
inline constexpr vintrel::Duration kDefaultPingInterval = std::chrono::seconds(120);
inline constexpr vintrel::Duration kCleanEndPause = std::chrono::seconds(2);
inline constexpr vintrel::Duration kFailurePause = std::chrono::seconds(5);
// The acknowledgement payload of an event frame.
inline constexpr std::string_view kAckPayload = R"({"code":200,"headers":{},"data":[]})";

// One message received on the gateway WebSocket.
struct GatewayMessage {
  enum class Kind { Binary, Text, Ping, Pong, Close, End };
  Kind kind = Kind::Binary;
  std::string bytes;
};

// One open WebSocket to the gateway; used by the connection's thread alone.
class GatewayTransport {
 public:
  virtual ~GatewayTransport() = default;
  [[nodiscard]] virtual vintrel::Result<void, std::string> send_binary(std::string_view bytes) = 0;
  [[nodiscard]] virtual vintrel::Result<void, std::string> send_pong(std::string_view bytes) = 0;
  // The next message; none when `deadline` passes on `clock` first or `stop` fires; the error
  // text of a failed read.
  [[nodiscard]] virtual vintrel::Result<std::optional<GatewayMessage>, std::string>
  receive(const vintrel::Clock& clock, vintrel::TimePoint deadline,
          const vintrel::CancellationToken& stop) = 0;
};

// Opens a WebSocket to the gateway URL; the error text when the handshake fails.
using GatewayConnect =
    std::function<vintrel::Result<std::unique_ptr<GatewayTransport>, std::string>(
        const std::string& url, const vintrel::CancellationToken& stop)>;

// The HTTPS origins of the two sites' open platforms and accounts services.
struct FeishuSites {
  std::string feishu_open = "https://open.feishu.cn";
  std::string lark_open = "https://open.larksuite.com";
  std::string feishu_accounts = "https://accounts.feishu.cn";
  std::string lark_accounts = "https://accounts.larksuite.com";
};

struct FeishuServices {
  FeishuSites sites{};
  GatewayConnect connect{};
};

// The open-platform origin of the bot's site: Lark for `domain` 1, Feishu otherwise.
[[nodiscard]] const std::string& open_base(const FeishuSites& sites, const BotRecord& bot);

// The run loop of one Feishu/Lark bot (see above); returns when the run is stopped or no secret
// resolves.
void run_ws_loop(const BotRecord& bot, RunContext& run, const FeishuServices& services);

}  // namespace kelvane::bot::feishu
