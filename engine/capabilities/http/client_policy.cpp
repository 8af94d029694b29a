/*
 * Copies two environment settings into a client builder and can only switch a restriction on: a
 * builder that arrives with proxies off or TLS capped stays so when the variables are unset.
 */
#include "engine/capabilities/http/client_policy.h"

#include <cstdlib>
#include <string_view>

#include "engine/config/tls.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::http {
namespace {

constexpr const char* kProxyModeVariable = "VINTREL_PROXY_MODE";

}  // namespace

bool proxy_mode_is_no_proxy() {
  const char* raw = std::getenv(kProxyModeVariable);
  return raw != nullptr && utf8::is_valid(raw) && std::string_view(raw) == "no_proxy";
}

HttpClientBuilder apply_http_client_policy(HttpClientBuilder builder) {
  if (proxy_mode_is_no_proxy()) builder.proxies_off = true;
  if (config::env_forces_tls12()) builder.max_tls_1_2 = true;
  return builder;
}

}  // namespace vintrel::http
