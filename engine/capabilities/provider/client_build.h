// How the model providers build their HTTP clients, over the process-wide client policy
// (`http::apply_http_client_policy`).
//
// The OpenAI-compatible provider builds with `build_http_client`, which adds the operating-system
// and `SSL_CERT_FILE` roots (`http::load_os_trust_roots`, its notices logged as provider
// diagnostics) and falls back to the TLS layer's own roots when that richer build fails; the
// Anthropic and Ollama providers build once over the TLS layer's roots
// (`build_anthropic_http_client`).
//
//   HttpClientSettings settings{.user_agent = std::nullopt, .connect_timeout = 30s};
//   auto client = build_http_client(settings, config::should_cap_url(endpoint));
//   if (!client) return Err(client.error());  // "http client build failed: ..."
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/http/http_client.h"
#include "engine/kernel/provider_error.h"
#include "engine/toolkit/result.h"

namespace vintrel::provider {

using kernel::ProviderError;

// Pooled connections idle for longer are closed instead of being reused.
inline constexpr std::chrono::seconds kPoolIdleTimeout{15};
inline constexpr std::string_view kDefaultUserAgent = "vintrel";

// The part of a provider's configuration that its HTTP client is built from.
struct HttpClientSettings {
  std::optional<std::string> user_agent;  // "vintrel" when absent
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};

  friend bool operator==(const HttpClientSettings&, const HttpClientSettings&) = default;
};

// One build of the OpenAI-compatible provider's client.
[[nodiscard]] Result<http::SharedHttpClient, ProviderError>
build_http_client_attempt(const HttpClientSettings& settings, bool cap_tls, bool os_roots);

// The OpenAI-compatible provider's build: with the extra roots, and once more without them when
// that fails.
[[nodiscard]] Result<http::SharedHttpClient, ProviderError>
build_http_client(const HttpClientSettings& settings, bool cap_tls);

// The Anthropic (and Ollama) provider's build: the policy, the time-outs and the user agent over
// the TLS layer's own roots.
[[nodiscard]] Result<http::SharedHttpClient, ProviderError>
build_anthropic_http_client(const HttpClientSettings& settings);

namespace detail {
// The fallback of `build_http_client` over any attempt function (given whether to add the
// operating-system roots).
[[nodiscard]] Result<http::SharedHttpClient, ProviderError> build_with_root_fallback(
    const std::function<Result<http::SharedHttpClient, ProviderError>(bool os_roots)>& attempt);
}  // namespace detail

}  // namespace vintrel::provider
