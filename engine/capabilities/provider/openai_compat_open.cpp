#include "engine/capabilities/provider/openai_compat_open.h"

#include <optional>
#include <utility>

#include "engine/capabilities/provider/diagnostics.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/failed_answer.h"
#include "engine/capabilities/provider/gateway.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/config/endpoints.h"
#include "engine/config/tls.h"
#include "engine/toolkit/json.h"

namespace vintrel::provider {

using http::HttpError;
using http::HttpRequest;
using http::HttpResponse;
using http::SendError;
using http::SharedHttpClient;

namespace {

using json::Json;

constexpr std::string_view kPhase = "response_headers";

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

// The request of one attempt, with the authentication it was signed with (none without a signer).
struct Attempt {
  HttpRequest request;
  std::optional<SignedAuth> auth;
};

Result<Attempt, ProviderError> build_attempt(const OpenArgs& args) {
  HttpRequest request = HttpRequest::post(args.endpoint, args.body);
  request.header("Content-Type", "application/json");
  std::optional<SignedAuth> auth;
  if (args.signer) {
    auto signed_auth = args.signer->sign(args.body);
    if (!signed_auth) return Err(signing_failure(signed_auth.error()));
    if (args.secrets) {
      if (signed_auth->bearer) args.secrets->add(*signed_auth->bearer);
      for (const auto& [name, value] : signed_auth->headers) args.secrets->add(value);
    }
    request = apply_signed_auth(std::move(request), *signed_auth, args.api_key);
    auth = std::move(*signed_auth);
  } else {
    request.bearer_auth(args.api_key);
  }
  if (!args.session_id.empty()) request.header(std::string(kSessionIdHeader), args.session_id);
  request = apply_opencode_session(std::move(request), args.endpoint, args.session_id);
  request = apply_openrouter_attribution(args.endpoint, std::move(request));
  return Attempt{std::move(request), std::move(auth)};
}

// Reads and drops the rest of an answer that is not used, so that its connection is released.
void drain(HttpResponse& response, const Clock& clock, const CancellationToken& cancel) {
  (void)response.read_error_body(kMaxErrorBodyBytes, clock, std::nullopt, cancel);
}

// The detail and code of a failed answer's body, as this API writes them.
FailedAnswerText read_compat_failure(const FailedAnswer& answer) {
  FailedAnswerText failure{.message = extract_error_detail(answer.body)};
  const Json parsed = json::parse_or_discarded(answer.body);
  if (!parsed.is_discarded()) failure.code = provider_error_code(parsed);
  return failure;
}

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

ProviderError compat_failed_answer_error(const FailedAnswer& answer, const OpenArgs& args,
                                         std::uint32_t attempts) {
  FailedAnswerText failure = read_compat_failure(answer);
  failure.message = failed_answer_message(answer.status, failure, args.endpoint);
  return failed_answer_error(answer, std::move(failure), attempts, args.secrets.get());
}

}  // namespace

ProviderError signing_failure(const RequestSigningError& error) {
  return ProviderError{.message = error.message,
                       .code = std::string(error.code()),
                       .attempts = 0,
                       .retryable = false};
}

Result<HttpResponse, ProviderError> open_stream_attempts(const OpenArgs& args,
                                                         const JitterSource& jitter,
                                                         const CancellationToken& cancel) {
  const Clock& clock = *args.clock;
  bool pool_refreshed = false;
  bool tls_cap_wanted = false;
  bool recovery_tried = false;

  for (std::uint32_t attempt = 1;;) {
    const SharedHttpClient client = args.client->get();
    auto built = build_attempt(args);
    if (!built) return Err(std::move(built).error());
    const bool capped = tls_cap_wanted || config::should_cap_url(args.endpoint);
    const bool attempts_left = attempt < args.retry.max_attempts;

    auto sent =
        client->send(std::move(built->request), args.response_header_timeout, clock, cancel);
    if (!sent) {
      if (sent.error().is<SendError::Cancelled>()) return Err(cancelled_error());

      if (sent.error().is<SendError::HeadersTimedOut>()) {
        diag::event(diag::Level::Warn, "provider response headers timed out",
                    {{"phase", std::string(kPhase)},
                     {"attempt", std::to_string(attempt)},
                     {"timeout_ms", std::to_string(whole_millis(args.response_header_timeout))},
                     {"pool_refreshed", bool_text(pool_refreshed)}});
        if (!attempts_left) {
          return Err(first_byte_timeout_error(args.response_header_timeout, attempt));
        }
        // A gateway that swallowed the request often sits on a pooled connection that died
        // silently: the next attempt gets fresh connections, once per open.
        if (!pool_refreshed) {
          auto rebuilt = args.client->rebuild(capped);
          if (!rebuilt) return Err(std::move(rebuilt).error());
          pool_refreshed = true;
          diag::event(diag::Level::Info, "provider connection pool rebuilt",
                      {{"phase", std::string(kPhase)},
                       {"attempt", std::to_string(attempt)},
                       {"reason", "silent_timeout"}});
        }
        if (!sleep_saturating(clock, compute_backoff(attempt, args.retry, jitter), cancel)) {
          return Err(cancelled_error());
        }
        ++attempt;
        continue;
      }

      const HttpError& error = sent.error().get_if<SendError::Transport>()->error;
      if (!is_retryable_transport_error(error) || !attempts_left) {
        return Err(open_error(error, attempt));
      }
      const bool tls_broken = chain_has_tls_corruption(error);
      // Some networks in front of the managed service break TLS 1.3; such endpoints are tried
      // once more with TLS 1.2 as the highest version.
      const bool force_cap =
          !capped && (error.connect || tls_broken) && config::is_managed_https_url(args.endpoint);
      if (!sleep_saturating(clock, compute_backoff(attempt, args.retry, jitter), cancel)) {
        return Err(cancelled_error());
      }
      if (force_cap || is_stale_connection_error(error) || tls_broken) {
        const bool cap = force_cap || capped;
        auto rebuilt = args.client->rebuild(cap);
        if (!rebuilt) return Err(std::move(rebuilt).error());
        tls_cap_wanted = cap;
      }
      ++attempt;
      continue;
    }

    HttpResponse& response = *sent;
    const std::uint16_t status = response.status();
    diag::event(diag::Level::Info, "provider response headers received",
                {{"phase", std::string(kPhase)},
                 {"attempt", std::to_string(attempt)},
                 {"pool_refreshed", bool_text(pool_refreshed)},
                 {"status", std::to_string(status)}});
    if (tls_cap_wanted) {
      // The capped client got through: later clients for managed endpoints start capped.
      config::set_tls12_fallback();
      tls_cap_wanted = false;
    }
    if (is_success_status(status)) return std::move(response);

    if (status == 401 && built->auth && args.signer && !recovery_tried) {
      recovery_tried = true;
      auto recovery = args.signer->recover_unauthorized(*built->auth, cancel);
      if (!recovery) {
        drain(response, clock, cancel);
        if (recovery.error().kind == SigningErrorKind::AuthenticationExpired) {
          return Err(authentication_expired_error(401));
        }
        return Err(signing_failure(recovery.error()));
      }
      if (*recovery == UnauthorizedRecovery::Recovered) {
        // Sent again with fresh signing material; the resend is not counted as an attempt.
        drain(response, clock, cancel);
        continue;
      }
    }

    const FailedAnswer answer =
        read_failed_answer(response, clock, std::nullopt, cancel, RateLimitReading::QuotaIsFinal);
    const bool retry =
        failed_answer_retryable(answer, args.leave_rate_limits_to_caller) && attempts_left;
    if (!retry) return Err(compat_failed_answer_error(answer, args, attempt));
    // The answer is dropped before the wait, so that its connection is not held.
    sent = Err(SendError{SendError::Cancelled{}});
    const Duration wait =
        answer.retry_after ? *answer.retry_after : compute_backoff(attempt, args.retry, jitter);
    if (!sleep_saturating(clock, wait, cancel)) return Err(cancelled_error());
    ++attempt;
  }
}

Result<HttpResponse, ProviderError> open_stream(const OpenArgs& args,
                                                const CancellationToken& cancel) {
  const JitterSource jitter = clock_jitter(*args.clock);
  return bounded_open(
      args.response_header_timeout,
      [&](const CancellationToken& token) { return open_stream_attempts(args, jitter, token); },
      *args.clock, cancel);
}

}  // namespace vintrel::provider
