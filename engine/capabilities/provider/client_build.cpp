/*
 * Builds HTTP clients in two ways over one base of policy, time-outs and user agent.
 * build_http_client passes build_http_client_attempt to detail::build_with_root_fallback, which
 * tries it with the operating-system roots and, on failure, once without them.
 * build_anthropic_http_client makes a single build with no extra roots. Either way a build error
 * comes back as a ProviderError whose message starts with "http client build failed: ".
 */
#include "engine/capabilities/provider/client_build.h"

#include <utility>

#include "engine/capabilities/http/client_policy.h"
#include "engine/capabilities/http/trust_roots.h"
#include "engine/capabilities/provider/diagnostics.h"
#include "engine/capabilities/provider/retry.h"

namespace vintrel::provider {

using http::HttpClientBuilder;
using http::HttpError;
using http::SharedHttpClient;

namespace {

// The policy is applied first, so the settings assigned after it win over any value it gave the
// same fields. An empty user_agent string is kept as it is, because only an absent one becomes
// kDefaultUserAgent.
HttpClientBuilder base_builder(const HttpClientSettings& settings) {
  HttpClientBuilder builder = http::apply_http_client_policy(HttpClientBuilder{});
  builder.connect_timeout = settings.connect_timeout;
  builder.pool_idle_timeout = kPoolIdleTimeout;
  builder.user_agent = settings.user_agent.value_or(std::string(kDefaultUserAgent));
  return builder;
}

// The operating-system and `SSL_CERT_FILE` roots added to `builder`; what the loading found to
// tell becomes provider diagnostics, since a root that was left out explains a failed handshake.
HttpClientBuilder with_os_trust_roots(HttpClientBuilder builder) {
  http::TrustRoots roots = http::load_os_trust_roots();
  for (const http::TrustRootNotice& notice : roots.notices) {
    diag::event(notice.level == http::TrustRootNotice::Level::Warn ? diag::Level::Warn
                                                                   : diag::Level::Info,
                notice.text);
  }
  for (http::RootCertificate& root : roots.certificates) {
    builder.extra_roots.push_back(std::move(root));
  }
  return builder;
}

}  // namespace

Result<SharedHttpClient, ProviderError>
build_http_client_attempt(const HttpClientSettings& settings, bool cap_tls, bool os_roots) {
  HttpClientBuilder builder = base_builder(settings);
  // A false cap_tls does not lift a cap; it leaves whatever the policy chose.
  if (cap_tls) builder.max_tls_1_2 = true;
  if (os_roots) builder = with_os_trust_roots(std::move(builder));
  auto client = builder.build();
  if (!client) {
    return Err(ProviderError{.message = "http client build failed: " + err_chain(client.error())});
  }
  return std::move(*client);
}

namespace detail {

// Calls attempt at most twice. When both calls fail, the caller gets the second error, and the
// first one survives only in the logged warning.
Result<SharedHttpClient, ProviderError> build_with_root_fallback(
    const std::function<Result<SharedHttpClient, ProviderError>(bool os_roots)>& attempt) {
  auto first = attempt(true);
  if (first) return first;
  diag::event(
      diag::Level::Warn,
      "building the HTTP client with the operating-system and SSL_CERT_FILE roots failed (" +
          first.error().message +
          "); retrying with the built-in base roots only, so a custom or corporate root "
          "certificate may be ignored");
  return attempt(false);
}

}  // namespace detail

Result<SharedHttpClient, ProviderError> build_http_client(const HttpClientSettings& settings,
                                                          bool cap_tls) {
  // Capturing by reference works because the lambda is only called before this function returns.
  // Both attempts use the same cap_tls.
  return detail::build_with_root_fallback(
      [&](bool os_roots) { return build_http_client_attempt(settings, cap_tls, os_roots); });
}

Result<SharedHttpClient, ProviderError>
build_anthropic_http_client(const HttpClientSettings& settings) {
  auto client = base_builder(settings).build();
  if (!client) {
    const HttpError& error = client.error();
    // Only the first entry of the error chain is shown here, while build_http_client_attempt
    // formats the error with err_chain. The empty check keeps front() from being called on an
    // empty chain.
    const std::string top = error.chain.empty() ? std::string() : error.chain.front().text;
    return Err(ProviderError{.message = "http client build failed: " + top});
  }
  return std::move(*client);
}

}  // namespace vintrel::provider
