#include "engine/capabilities/provider/anthropic_open.h"

#include <optional>
#include <utility>

#include "engine/capabilities/provider/anthropic.h"
#include "engine/capabilities/provider/diagnostics.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/failed_answer.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/toolkit/json.h"

namespace vintrel::provider::anthropic {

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

// The error of a final failed answer: the message and type of the body's `error` object; a
// body of another shape (an `error` text from a gateway in front of the service, a `detail`, a
// plain page) is read as for any provider, so that its message is not lost.
ProviderError anthropic_failed_answer_error(const FailedAnswer& answer,
                                            const AnthropicOpenArgs& args, std::uint32_t attempts) {
  FailedAnswerText text;
  const Json parsed = json::parse_or_discarded(answer.body);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    text.message = parse_error_obj(parsed["error"]);
    text.code = error_type(parsed["error"]);
  } else {
    text.message = extract_error_detail(answer.body);
  }
  text.message = friendly_http_error(answer.status, text.message);
  return failed_answer_error(answer, std::move(text), attempts, args.secrets.get());
}

}  // namespace

HttpRequest build_request(const AnthropicOpenArgs& args) {
  HttpRequest request = HttpRequest::post(args.endpoint, args.body);
  request.sensitive_header("x-api-key", args.api_key);
  request.header("anthropic-version", args.anthropic_version);
  request.header("Content-Type", "application/json");
  return with_session_headers(std::move(request), args.endpoint, args.session_id);
}

Result<HttpResponse, ProviderError> open_stream_attempts(const AnthropicOpenArgs& args,
                                                         const JitterSource& jitter,
                                                         const CancellationToken& cancel) {
  const Clock& clock = *args.clock;
  bool pool_refreshed = false;

  for (std::uint32_t attempt = 1;; ++attempt) {
    const SharedHttpClient client = args.client->get();
    const bool attempts_left = attempt < args.retry.max_attempts;
    auto sent = client->send(build_request(args), args.response_header_timeout, clock, cancel);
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
          auto rebuilt = args.client->rebuild(/*cap_tls=*/false);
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
        continue;
      }

      const HttpError& error = sent.error().get_if<SendError::Transport>()->error;
      if (!is_retryable_transport_error(error) || !attempts_left) {
        return Err(open_error(error, attempt));
      }
      if (!sleep_saturating(clock, compute_backoff(attempt, args.retry, jitter), cancel)) {
        return Err(cancelled_error());
      }
      continue;
    }

    HttpResponse& response = *sent;
    const std::uint16_t status = response.status();
    diag::event(diag::Level::Info, "provider response headers received",
                {{"phase", std::string(kPhase)},
                 {"attempt", std::to_string(attempt)},
                 {"pool_refreshed", bool_text(pool_refreshed)},
                 {"status", std::to_string(status)}});
    if (is_success_status(status)) return std::move(response);

    const FailedAnswer answer =
        read_failed_answer(response, clock, std::nullopt, cancel, RateLimitReading::QuotaIsFinal);
    const bool retry =
        failed_answer_retryable(answer, args.leave_rate_limits_to_caller) && attempts_left;
    if (!retry) return Err(anthropic_failed_answer_error(answer, args, attempt));
    // The answer is dropped before the wait, so that its connection is not held.
    sent = Err(SendError{SendError::Cancelled{}});
    const Duration wait =
        answer.retry_after ? *answer.retry_after : compute_backoff(attempt, args.retry, jitter);
    if (!sleep_saturating(clock, wait, cancel)) return Err(cancelled_error());
  }
}

Result<HttpResponse, ProviderError> open_stream(const AnthropicOpenArgs& args,
                                                const CancellationToken& cancel) {
  const JitterSource jitter = clock_jitter(*args.clock);
  return bounded_open(
      args.response_header_timeout,
      [&](const CancellationToken& token) { return open_stream_attempts(args, jitter, token); },
      *args.clock, cancel);
}

}  // namespace vintrel::provider::anthropic
