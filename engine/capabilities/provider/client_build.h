// How the engine builds its HTTP clients: the process-wide client policy (proxy mode, TLS cap),
// the trust roots from the operating system and `SSL_CERT_FILE`, and the model providers' builds.
//
// Every engine client builder goes through `apply_http_client_policy`. The OpenAI-compatible
// provider builds with `build_http_client`, which adds the operating-system and `SSL_CERT_FILE`
// roots and falls back to the TLS layer's own roots when that richer build fails; the Anthropic and
// Ollama providers build once over the TLS layer's roots (`build_anthropic_http_client`).
//
//   HttpClientSettings settings{.user_agent = std::nullopt, .connect_timeout = 30s};
//   auto client = build_http_client(settings, config::should_cap_url(endpoint));
//   if (!client) return Err(client.error());  // "http client build failed: ..."
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/provider/http_client.h"
#include "engine/kernel/provider_error.h"
#include "engine/kernel/result.h"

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

// True only when `VINTREL_PROXY_MODE` is exactly "no_proxy".
[[nodiscard]] bool proxy_mode_is_no_proxy();

// Turns every proxy off in "no_proxy" mode and caps TLS at 1.2 when `VINTREL_TLS_MAX` asks.
[[nodiscard]] HttpClientBuilder apply_http_client_policy(HttpClientBuilder builder);

// Adds the operating system's trusted roots (each one the TLS layer accepts) and the certificates
// of the PEM bundle that `SSL_CERT_FILE` names. Problems are logged and leave the builder usable.
[[nodiscard]] HttpClientBuilder add_os_trust_roots(HttpClientBuilder builder);

// The certificates of a PEM text, and how many of its certificate sections failed to parse.
struct PemCertificates {
  std::vector<RootCertificate> certificates;
  std::size_t errors = 0;
  std::string first_error;  // why the first failing section failed
};
[[nodiscard]] PemCertificates parse_pem_certificates(std::string_view pem);

// `add_os_trust_roots` over a given operating-system bundle (the PEM text of the system's trusted
// roots, or none when it could not be read) instead of the system's own.
[[nodiscard]] HttpClientBuilder add_trust_roots(HttpClientBuilder builder,
                                                std::optional<std::string_view> os_roots_pem);

// One build of the OpenAI-compatible provider's client.
[[nodiscard]] Result<SharedHttpClient, ProviderError>
build_http_client_attempt(const HttpClientSettings& settings, bool cap_tls, bool os_roots);

// The OpenAI-compatible provider's build: with the extra roots, and once more without them when
// that fails.
[[nodiscard]] Result<SharedHttpClient, ProviderError>
build_http_client(const HttpClientSettings& settings, bool cap_tls);

// The Anthropic (and Ollama) provider's build: the policy, the time-outs and the user agent over
// the TLS layer's own roots.
[[nodiscard]] Result<SharedHttpClient, ProviderError>
build_anthropic_http_client(const HttpClientSettings& settings);

namespace detail {
// The fallback of `build_http_client` over any attempt function (given whether to add the
// operating-system roots).
[[nodiscard]] Result<SharedHttpClient, ProviderError> build_with_root_fallback(
    const std::function<Result<SharedHttpClient, ProviderError>(bool os_roots)>& attempt);
}  // namespace detail

}  // namespace vintrel::provider
