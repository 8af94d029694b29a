#include "engine/capabilities/provider/openai_compat_open.h"

#include <optional>
#include <utility>

#include "engine/capabilities/provider/diagnostics.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/gateway.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/config/endpoints.h"
#include "engine/config/tls.h"
#include "engine/kernel/json.h"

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

// What a non-2xx answer says, read from its headers and body.
struct FailedAnswer {
  std::uint16_t status = 0;
  std::optional<Duration> retry_after;
  std::string detail;
  std::optional<std::string> code;
  bool final_rate_limit = false;
};

FailedAnswer read_failed_answer(HttpResponse& response, const Clock& clock,
                                const CancellationToken& cancel) {
  FailedAnswer answer;
  answer.status = response.status();
  answer.retry_after = parse_retry_after(response.headers(), clock.wall_now());
  auto read = response.read_error_body(kMaxErrorBodyBytes, clock, std::nullopt, cancel);
  const std::string body = read ? std::move(*read) : std::string();
  answer.detail = extract_error_detail(body);
  const Json parsed = json::parse_or_discarded(body);
  if (!parsed.is_discarded()) answer.code = provider_error_code(parsed);
  answer.final_rate_limit =
      is_non_retryable_rate_limit(body) || is_non_retryable_rate_limit(answer.detail);
  return answer;
}

std::string failed_answer_message(const FailedAnswer& answer, std::string_view endpoint) {
  const std::uint16_t status = answer.status;
  if (status != 404 && status != 405) return friendly_http_error(status, answer.detail);
  const std::optional<std::string_view> code =
      answer.code ? std::optional<std::string_view>(*answer.code) : std::nullopt;
  if (!names_a_missing_model(answer.detail, code)) {
    return endpoint_not_found_message(status, endpoint, answer.detail);
  }
  if (status == 404 && no_endpoint_for_the_model(answer.detail)) {
    return model_unavailable_message(status, answer.detail);
  }
  return friendly_http_error(status, answer.detail);
}

ProviderError failed_answer_error(const FailedAnswer& answer, std::string_view endpoint,
                                  std::uint32_t attempts) {
  std::optional<std::uint64_t> retry_after;
  if (answer.retry_after) retry_after = whole_seconds(*answer.retry_after);
  return ProviderError{
      .message = failed_answer_message(answer, endpoint),
      .code = answer.code,
      .http_status =
          answer.final_rate_limit ? std::nullopt : std::optional<std::uint16_t>(answer.status),
      .retry_after = retry_after,
      .attempts = attempts,
      .retryable = is_retryable_status(answer.status) && !answer.final_rate_limit,
  };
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

    const FailedAnswer answer = read_failed_answer(response, clock, cancel);
    const bool retry = is_retryable_status(status) && !answer.final_rate_limit &&
                       !(status == 429 && args.leave_rate_limits_to_caller) && attempts_left;
    if (!retry) return Err(failed_answer_error(answer, args.endpoint, attempt));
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
