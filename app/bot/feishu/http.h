// The HTTP side of a Feishu/Lark bot: clients with a whole-request time-out and one request read
// to its whole body as text.
//
// clang-format off
//   FeishuHttp http{.client = feishu_http_client(), .timeout = kApiTimeout, .clock = clock, .cancel = stop};
//   auto reply = http.send(HttpRequest::post(base + "/callback/ws/endpoint", body));
//   if (!reply) return reply.error();           // the transport error's text
// clang-format on
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "engine/capabilities/http/http_client.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::bot::feishu {

// The whole-request limit of the open-platform requests.
inline constexpr vintrel::Duration kApiTimeout = std::chrono::seconds(30);
// The whole-request limit of the app-registration requests.
inline constexpr vintrel::Duration kLoginTimeout = std::chrono::seconds(15);

// A client with the machine's proxy policy; a client with default settings when that cannot be
// built (null only when neither can).
[[nodiscard]] vintrel::http::SharedHttpClient feishu_http_client();

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;  // invalid UTF-8 replaced
};

// `text` with every non-empty secret replaced by "***", for an error text that quotes a body.
[[nodiscard]] std::string masked(std::string text, std::initializer_list<std::string_view> secrets);

// What a bot's requests are sent with.
struct FeishuHttp {
  vintrel::http::SharedHttpClient client;
  vintrel::Duration timeout = kApiTimeout;
  std::shared_ptr<const vintrel::Clock> clock;
  vintrel::CancellationToken cancel = vintrel::CancellationToken::never();

  // Sends the request and reads its whole body by the time-out; the transport error's text when
  // no answer arrives (a body cut short counts as read so far).
  [[nodiscard]] vintrel::Result<HttpReply, std::string>
  send(vintrel::http::HttpRequest request) const;
};

}  // namespace kelvane::bot::feishu
