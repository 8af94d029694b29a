#include "engine/capabilities/provider/open_loop.h"

#include <string_view>
#include <utility>

#include "engine/capabilities/provider/diagnostics.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/config/endpoints.h"
#include "engine/config/tls.h"

namespace vintrel::provider {

using http::HttpError;
using http::HttpResponse;
using http::SendError;
using http::SharedHttpClient;

namespace {

constexpr std::string_view kPhase = "response_headers";

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

// The cap of a client built now for the endpoint, before anything of this open asked for one.
bool endpoint_cap(const ClientPolicy& policy, std::string_view endpoint) {
  return policy.managed_tls12_fallback && config::should_cap_url(endpoint);
}

// Reads and drops the rest of an answer that is not used, so that its connection is released.
void drain(HttpResponse& response, const Clock& clock, const CancellationToken& cancel) {
  (void)response.read_error_body(kMaxErrorBodyBytes, clock, std::nullopt, cancel);
}

std::optional<TimePoint> body_deadline(const OpenSetup& setup) {
  if (!setup.error_body_timeout) return std::nullopt;
  const TimePoint now = setup.clock->now();
  if (*setup.error_body_timeout > TimePoint::max() - now) return std::nullopt;
  return now + *setup.error_body_timeout;
}

// The attempts of one open, without the overall budget.
Result<HttpResponse, ProviderError>
open_attempts(const OpenSetup& setup, const JitterSource& jitter, const CancellationToken& cancel) {
  const Clock& clock = *setup.clock;
  const ClientPolicy& policy = setup.client_policy;
  // The diagnostics belong to the watch on the response headers.
  const bool watched = setup.header_timeout.has_value();
  bool pool_refreshed = false;
  bool tls_cap_wanted = false;
  bool recovery_tried = false;

  for (std::uint32_t attempt = 1;;) {
    const SharedHttpClient client = setup.client->get();
    auto built = setup.make_attempt();
    if (!built) return Err(std::move(built).error());
    const bool capped = tls_cap_wanted || endpoint_cap(policy, setup.endpoint);
    const bool attempts_left = attempt < setup.retry.max_attempts;

    auto sent = client->send(std::move(built->request), setup.header_timeout, clock, cancel);
    if (!sent) {
      if (sent.error().is<SendError::Cancelled>()) return Err(cancelled_error());

      if (sent.error().is<SendError::HeadersTimedOut>()) {
        const Duration limit = *setup.header_timeout;
        diag::event(diag::Level::Warn, "provider response headers timed out",
                    {{"phase", std::string(kPhase)},
                     {"attempt", std::to_string(attempt)},
                     {"timeout_ms", std::to_string(whole_millis(limit))},
                     {"pool_refreshed", bool_text(pool_refreshed)}});
        if (!attempts_left) return Err(first_byte_timeout_error(limit, attempt));
        // A gateway that swallowed the request often sits on a pooled connection that died
        // silently: the next attempt gets fresh connections, once per open.
        if (!pool_refreshed) {
          auto rebuilt = setup.client->rebuild(capped);
          if (!rebuilt) return Err(std::move(rebuilt).error());
          pool_refreshed = true;
          diag::event(diag::Level::Info, "provider connection pool rebuilt",
                      {{"phase", std::string(kPhase)},
                       {"attempt", std::to_string(attempt)},
                       {"reason", "silent_timeout"}});
        }
        if (!sleep_saturating(clock, compute_backoff(attempt, setup.retry, jitter), cancel)) {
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
      const bool force_cap = policy.managed_tls12_fallback && !capped &&
                             (error.connect || tls_broken) &&
                             config::is_managed_https_url(setup.endpoint);
      if (!sleep_saturating(clock, compute_backoff(attempt, setup.retry, jitter), cancel)) {
        return Err(cancelled_error());
      }
      const bool broken = policy.rebuild_after_broken_connection &&
                          (is_stale_connection_error(error) || tls_broken);
      if (force_cap || broken) {
        const bool cap = force_cap || capped;
        auto rebuilt = setup.client->rebuild(cap);
        if (!rebuilt) return Err(std::move(rebuilt).error());
        tls_cap_wanted = cap;
      }
      ++attempt;
      continue;
    }

    HttpResponse& response = *sent;
    const std::uint16_t status = response.status();
    if (watched) {
      diag::event(diag::Level::Info, "provider response headers received",
                  {{"phase", std::string(kPhase)},
                   {"attempt", std::to_string(attempt)},
                   {"pool_refreshed", bool_text(pool_refreshed)},
                   {"status", std::to_string(status)}});
    }
    if (tls_cap_wanted) {
      // The capped client got through: later clients for managed endpoints start capped.
      config::set_tls12_fallback();
      tls_cap_wanted = false;
    }
    if (is_success_status(status)) return std::move(response);

    if (status == 401 && built->recover_unauthorized && !recovery_tried) {
      recovery_tried = true;
      auto recovery = built->recover_unauthorized(cancel);
      if (!recovery) {
        drain(response, clock, cancel);
        return Err(std::move(recovery).error());
      }
      if (*recovery == UnauthorizedRecovery::Recovered) {
        // Sent again with fresh material; the resend is not counted as an attempt.
        drain(response, clock, cancel);
        continue;
      }
    }

    const FailedAnswer answer = read_failed_answer(response, clock, body_deadline(setup), cancel,
                                                   setup.rate_limits, setup.max_retry_after);
    const bool retry =
        failed_answer_retryable(answer, setup.leave_rate_limits_to_caller) && attempts_left;
    if (!retry) {
      return Err(
          failed_answer_error(answer, setup.read_failure(answer), attempt, setup.secrets.get()));
    }
    // The answer is dropped before the wait, so that its connection is not held.
    sent = Err(SendError{SendError::Cancelled{}});
    const Duration wait =
        answer.retry_after ? *answer.retry_after : compute_backoff(attempt, setup.retry, jitter);
    if (!sleep_saturating(clock, wait, cancel)) return Err(cancelled_error());
    ++attempt;
  }
}

}  // namespace

Result<HttpResponse, ProviderError> open_with_retries(const OpenSetup& setup,
                                                      const CancellationToken& cancel) {
  const JitterSource jitter = clock_jitter(*setup.clock);
  if (!setup.header_timeout) return open_attempts(setup, jitter, cancel);
  return bounded_open(
      *setup.header_timeout,
      [&](const CancellationToken& token) { return open_attempts(setup, jitter, token); },
      *setup.clock, cancel);
}

std::function<std::optional<ProviderError>(const HttpError&)>
reconnect_rebuild(std::shared_ptr<SwappableClient> client, std::string endpoint,
                  ClientPolicy policy) {
  if (!policy.rebuild_after_broken_connection) return {};
  return [client = std::move(client), endpoint = std::move(endpoint),
          policy](const HttpError& error) -> std::optional<ProviderError> {
    if (!is_stale_connection_error(error) && !chain_has_tls_corruption(error)) return std::nullopt;
    auto rebuilt = client->rebuild(endpoint_cap(policy, endpoint));
    if (!rebuilt) return std::move(rebuilt).error();
    return std::nullopt;
  };
}

}  // namespace vintrel::provider
