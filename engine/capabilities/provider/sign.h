// RequestSigner: the hook through which the host authenticates each model request itself.
//
// A signer computes per-request authentication over the exact body bytes: signature headers, and
// optionally a bearer credential that replaces the configured API key. After an HTTP 401 answer
// the provider may give the signer one chance to refresh its signing material. One signer serves
// every request of a provider, concurrently.
//
//   auto auth = signer->sign(body);
//   if (!auth) return Err(signing_failure(auth.error()));
//   request = apply_signed_auth(std::move(request), *auth, api_key);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/http/http_client.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/result.h"

namespace vintrel::provider {

// The authentication of one request.
struct SignedAuth {
  // Added to the request in this order; never shown in a message, a log line or a dump.
  std::vector<std::pair<std::string, std::string>> headers;
  // Replaces the configured API key as the bearer credential.
  std::optional<std::string> bearer;
  // Kept with the request and handed back to `recover_unauthorized`; the provider never reads it.
  std::optional<std::string> opaque;

  friend bool operator==(const SignedAuth&, const SignedAuth&) = default;
};

// Why signing (or recovering) failed, in the order of their codes.
enum class SigningErrorKind : std::uint8_t {
  AuthenticationUnavailable,       // "authentication_unavailable"
  RequestSigningFailed,            // "request_signing_failed"
  AuthenticationRefreshTransient,  // "authentication_refresh_transient"
  AuthenticationExpired,           // "authentication_expired"
};

struct RequestSigningError {
  SigningErrorKind kind = SigningErrorKind::RequestSigningFailed;
  std::string message;  // shown unchanged

  [[nodiscard]] std::string_view code() const;

  friend bool operator==(const RequestSigningError&, const RequestSigningError&) = default;
};

enum class UnauthorizedRecovery : std::uint8_t { Recovered, NotRecovered };

class RequestSigner {
 public:
  virtual ~RequestSigner() = default;

  // The authentication for a request whose body is exactly `body`.
  [[nodiscard]] virtual Result<SignedAuth, RequestSigningError> sign(std::string_view body) = 0;

  // Called after the request signed with `auth` was answered 401; may block until `cancel`
  // fires. Default: not recovered, at once.
  [[nodiscard]] virtual Result<UnauthorizedRecovery, RequestSigningError>
  recover_unauthorized(const SignedAuth& auth, const CancellationToken& cancel);
};

// Adds the authorization of a signed request: the signer's bearer, else `api_key`, then every
// signature header, all as sensitive values.
[[nodiscard]] http::HttpRequest apply_signed_auth(http::HttpRequest request, const SignedAuth& auth,
                                                  std::string_view api_key);

}  // namespace vintrel::provider
