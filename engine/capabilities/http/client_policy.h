// The process-wide policy that every HTTP client of the engine is built under.
//
// Two settings of the environment hold for all clients alike, whoever builds them: the proxy mode
// (`VINTREL_PROXY_MODE=no_proxy` turns every proxy off, also the ones the environment names) and
// the TLS cap (`VINTREL_TLS_MAX` asks for TLS 1.2 at most). A builder starts from them and then
// sets what is its own.
//
//   HttpClientBuilder builder = apply_http_client_policy(HttpClientBuilder{});
//   builder.user_agent = "vintrel";
//   auto client = builder.build();
#pragma once

#include "engine/capabilities/http/http_client.h"

namespace vintrel::http {

// True only when `VINTREL_PROXY_MODE` is exactly "no_proxy".
[[nodiscard]] bool proxy_mode_is_no_proxy();

// Turns every proxy off in "no_proxy" mode and caps TLS at 1.2 when `VINTREL_TLS_MAX` asks.
[[nodiscard]] HttpClientBuilder apply_http_client_policy(HttpClientBuilder builder);

}  // namespace vintrel::http
