/*
 * Opens an OpenAI-compatible request by handing the shared retry loop two callbacks: one builds
 * the request for an attempt, the other turns a failed answer's body into an error text and code.
 * A signed attempt also carries a recovery callback that holds the authentication it was sent
 * with; an unsigned one uses the plain API key and leaves that callback empty. Signer failures
 * become provider errors on the way, so the loop handles one error type.
 */
#include "engine/capabilities/provider/openai_compat_open.h"

#include <functional>
#include <optional>
#include <utility>

#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/failed_answer.h"
#include "engine/capabilities/provider/gateway.h"
#include "engine/toolkit/json.h"

namespace vintrel::provider {

using http::HttpRequest;
using http::HttpResponse;

namespace {

using json::Json;

// The error of a signer that could not mend a 401: an expired sign-in as such, any other failure
// as the signer tells it.
ProviderError recovery_failure(const RequestSigningError& error) {
  if (error.kind == SigningErrorKind::AuthenticationExpired) {
    return authentication_expired_error(401);
  }
  return signing_failure(error);
}

// The request of one attempt; a signed one can be mended once after a 401 through the signer,
// with the authentication it was signed with.
Result<OpenAttempt, ProviderError> build_attempt(const OpenArgs& args) {
  HttpRequest request = HttpRequest::post(args.endpoint, args.body);
  request.header("Content-Type", "application/json");
  std::function<Result<UnauthorizedRecovery, ProviderError>(const CancellationToken&)> recovery;
  if (args.signer) {
    auto signed_auth = args.signer->sign(args.body);
    if (!signed_auth) return Err(signing_failure(signed_auth.error()));
    // Credentials are recorded before the request is built, so they are already on the hiding list
    // when a later error text might quote them. Each attempt signs again and may add new ones.
    if (args.secrets) {
      if (signed_auth->bearer) args.secrets->add(*signed_auth->bearer);
      for (const auto& [name, value] : signed_auth->headers) args.secrets->add(value);
    }
    request = apply_signed_auth(std::move(request), *signed_auth, args.api_key);
    // The authentication is moved into the callback, so every other use of it must stay above this
    // line. The captured shared pointer keeps the signer alive as long as the callback.
    recovery = [signer = args.signer, auth = std::move(*signed_auth)](
                   const CancellationToken& cancel) -> Result<UnauthorizedRecovery, ProviderError> {
      auto recovered = signer->recover_unauthorized(auth, cancel);
      if (!recovered) return Err(recovery_failure(recovered.error()));
      return *recovered;
    };
  } else {
    request.bearer_auth(args.api_key);
  }
  if (!args.session_id.empty()) request.header(std::string(kSessionIdHeader), args.session_id);
  request = apply_opencode_session(std::move(request), args.endpoint, args.session_id);
  request = apply_openrouter_attribution(args.endpoint, std::move(request));
  return OpenAttempt{.request = std::move(request), .recover_unauthorized = std::move(recovery)};
}

// The detail and code of a failed answer's body, as this API writes them.
FailedAnswerText read_compat_failure(const FailedAnswer& answer) {
  FailedAnswerText failure{.message = extract_error_detail(answer.body)};
  const Json parsed = json::parse_or_discarded(answer.body);
  // A body that is not JSON leaves the code unset, and the extracted message then stands alone.
  if (!parsed.is_discarded()) failure.code = provider_error_code(parsed);
  return failure;
}

// Only 404 and 405 can yield the wrong-address text, and only when the body names no missing
// model. A 405 that does name one skips the 404-only test below and gets the general text, as a
// 500 would.
std::string failed_answer_message(std::uint16_t status, const FailedAnswerText& failure,
                                  std::string_view endpoint) {
  if (status != 404 && status != 405) return friendly_http_error(status, failure.message);
  const std::optional<std::string_view> code =
      failure.code ? std::optional<std::string_view>(*failure.code) : std::nullopt;
  if (!names_a_missing_model(failure.message, code)) {
    return endpoint_not_found_message(status, endpoint, failure.message);
  }
  if (status == 404 && no_endpoint_for_the_model(failure.message)) {
    return model_unavailable_message(status, failure.message);
  }
  return friendly_http_error(status, failure.message);
}

}  // namespace

ProviderError signing_failure(const RequestSigningError& error) {
  return ProviderError{.message = error.message,
                       .code = std::string(error.code()),
                       .attempts = 0,
                       .retryable = false};
}

Result<HttpResponse, ProviderError> open_stream(const OpenArgs& args,
                                                const CancellationToken& cancel) {
  OpenSetup setup = watched_open_setup(args, kCompatClientPolicy);
  setup.make_attempt = [&args] {
    return build_attempt(args);
  };
  setup.read_failure = [&args](const FailedAnswer& answer) {
    FailedAnswerText failure = read_compat_failure(answer);
    // The final text is built from the extracted detail and then replaces it; the code passes
    // through unchanged.
    failure.message = failed_answer_message(answer.status, failure, args.endpoint);
    return failure;
  };
  return open_with_retries(setup, cancel);
}

}  // namespace vintrel::provider
