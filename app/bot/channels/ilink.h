// The WeChat iLink bot HTTP API as the WeChat channel and its QR binding speak it: JSON over
// HTTPS, every request with its "AuthorizationType" and a fresh "X-WECHAT-UIN" header, and the
// bot token as a bearer token once the bot is bound.
//
// A token goes only to an https base URL whose host is the service's own (`kIlinkHostSuffix`, or
// the site's suffix given to the client): a client with a token refuses any other base before it
// connects, so a tampered bots file cannot send the account's token elsewhere. Every request is
// bounded by `kIlinkRequestTimeout`.
//
// clang-format off
//   IlinkClient client(auth.base_url, site);
//   client.token = auth.bot_token;
//   auto batch = client.get_updates(cursor, clock, cancel);   // GetUpdates, or the error text
//   for (const Json& element : batch->msgs)
//     if (auto message = parse_inbound(element)) ...
// clang-format on
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::http {
class HttpClient;
class HttpRequest;
}  // namespace vintrel::http

namespace kelvane::bot {

inline constexpr std::string_view kIlinkDefaultBase = "https://ilinkai.weixin.qq.com";
inline constexpr std::string_view kIlinkHostSuffix = "weixin.qq.com";
// Above the service's own hold of a long poll.
inline constexpr std::chrono::seconds kIlinkRequestTimeout{60};
inline constexpr std::string_view kChannelVersion = "1.0.2";

// A failed request as the QR binding's window shows it, in the interface language of the moment
// (the bot's own loop only logs it).
inline constexpr vintrel::i18n::UiText kIlinkTransportFailed{
    vintrel::i18n::TextKey::IlinkTransportFailed};
inline constexpr std::string_view kIlinkHttpStatus = "iLink {} HTTP {}";
inline constexpr vintrel::i18n::UiText kIlinkUnreadable{vintrel::i18n::TextKey::IlinkUnreadable};
inline constexpr std::string_view kIlinkUntrustedBase =
    "iLink {} 拒绝发送 token：{} 不是 https://*.{}";
inline constexpr std::string_view kGetUpdatesUnparsable = "getupdates 解析失败：{}";

// Where the iLink service lives: the API base of binding, and the host suffix a bound bot's base
// URL must have before its token is sent there.
struct IlinkSite {
  std::string default_base = std::string(kIlinkDefaultBase);
  std::string host_suffix = std::string(kIlinkHostSuffix);
};

// True when `base_url` is https and its host is `host_suffix` or ends with "." + `host_suffix`
// (ASCII case aside).
[[nodiscard]] bool token_base_allowed(std::string_view base_url, std::string_view host_suffix);

// The getupdates response.
struct GetUpdates {
  std::optional<std::string> get_updates_buf;  // none: the cursor stays
  std::vector<vintrel::json::Json> msgs;
};

// The get_bot_qrcode response.
struct BotQrcode {
  std::optional<std::string> qrcode;  // the poll id
  std::optional<std::string> qrcode_img_content;
  std::optional<std::string> url;
};

// The get_qrcode_status response.
struct QrcodeStatus {
  std::optional<std::string> status;  // "confirmed" ends the wait
  std::optional<std::string> bot_token;
  std::optional<std::string> baseurl;
};

// Conversions of a response value; the error names the field.
[[nodiscard]] vintrel::Result<GetUpdates, std::string>
read_get_updates(const vintrel::json::Json& value);
[[nodiscard]] vintrel::Result<BotQrcode, std::string>
read_bot_qrcode(const vintrel::json::Json& value);
[[nodiscard]] vintrel::Result<QrcodeStatus, std::string>
read_qrcode_status(const vintrel::json::Json& value);

// One inbound text message.
struct IlinkInbound {
  std::string sender_id;  // "from_user_id"; empty when missing
  std::string text;
  std::string context_token;  // returned unchanged with the reply

  friend bool operator==(const IlinkInbound&, const IlinkInbound&) = default;
};

// A message of "message_type" 1 whose first item of "type" 1 with a "text_item" text supplies
// the text; none for anything else.
[[nodiscard]] std::optional<IlinkInbound> parse_inbound(const vintrel::json::Json& element);

// Milliseconds since the Unix epoch by `clock`'s calendar time; 0 before the epoch.
[[nodiscard]] std::uint64_t now_ms(const vintrel::Clock& clock);
// "openclaw-weixin:{ms}-{8 lower-case hex digits}".
[[nodiscard]] std::string gen_client_id(const vintrel::Clock& clock);
// A fresh "X-WECHAT-UIN" value: the Base64 of a 32-bit number in decimal.
[[nodiscard]] std::string fresh_uin(const vintrel::Clock& clock);

class IlinkClient {
 public:
  // A client without token for `base_url`; `host_suffix` is where a token may go.
  explicit IlinkClient(std::string base_url,
                       std::string host_suffix = std::string(kIlinkHostSuffix));

  // The request for `path` (relative, may carry a query) with its headers.
  [[nodiscard]] vintrel::http::HttpRequest req(std::string_view method, std::string_view path,
                                               const vintrel::Clock& clock,
                                               std::string body = {}) const;
  [[nodiscard]] vintrel::Result<vintrel::json::Json, std::string>
  get(std::string_view path, const vintrel::Clock& clock,
      const vintrel::CancellationToken& cancel) const;
  [[nodiscard]] vintrel::Result<vintrel::json::Json, std::string>
  post(std::string_view path, const vintrel::json::Json& body, const vintrel::Clock& clock,
       const vintrel::CancellationToken& cancel) const;

  [[nodiscard]] vintrel::Result<vintrel::json::Json, std::string>
  notify_start(const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) const;
  [[nodiscard]] vintrel::Result<void, std::string>
  notify_stop(const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) const;
  [[nodiscard]] vintrel::Result<GetUpdates, std::string>
  get_updates(std::string_view cursor, const vintrel::Clock& clock,
              const vintrel::CancellationToken& cancel) const;
  [[nodiscard]] vintrel::Result<vintrel::json::Json, std::string>
  send_text(std::string_view recipient, std::string_view context_token, std::string_view text,
            const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) const;
  [[nodiscard]] vintrel::Result<BotQrcode, std::string>
  get_bot_qrcode(const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) const;
  [[nodiscard]] vintrel::Result<QrcodeStatus, std::string>
  get_qrcode_status(std::string_view poll_id, const vintrel::Clock& clock,
                    const vintrel::CancellationToken& cancel) const;

  std::optional<std::string> token;

 private:
  [[nodiscard]] vintrel::Result<vintrel::json::Json, std::string>
  send(std::string_view method, std::string_view path, std::string body,
       const vintrel::Clock& clock, const vintrel::CancellationToken& cancel) const;

  std::string base_url_;
  std::string host_suffix_;
  std::shared_ptr<const vintrel::http::HttpClient> http_;
};

}  // namespace kelvane::bot
