/*
 * Maps signing failures to stable codes, supplies the default answer to a 401, and puts a signer's
 * result on the outgoing request.
 */
#include "engine/capabilities/provider/sign.h"

namespace vintrel::provider {

using http::HttpRequest;

std::string_view RequestSigningError::code() const {
  switch (kind) {
  case SigningErrorKind::AuthenticationUnavailable: return "authentication_unavailable";
  case SigningErrorKind::RequestSigningFailed: return "request_signing_failed";
  case SigningErrorKind::AuthenticationRefreshTransient: return "authentication_refresh_transient";
  case SigningErrorKind::AuthenticationExpired: return "authentication_expired";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "request_signing_failed";
}

Result<UnauthorizedRecovery, RequestSigningError>
RequestSigner::recover_unauthorized(const SignedAuth&, const CancellationToken&) {
  return UnauthorizedRecovery::NotRecovered;
}

HttpRequest apply_signed_auth(HttpRequest request, const SignedAuth& auth,
                              std::string_view api_key) {
  // Only an absent bearer falls back to `api_key`; one that is present but empty still replaces
  // it.
  request.bearer_auth(auth.bearer ? std::string_view(*auth.bearer) : api_key);
  for (const auto& [name, value] : auth.headers) request.sensitive_header(name, value);
  return request;
}

}  // namespace vintrel::provider
