// The one open-and-retry loop of the model providers, shared by every provider.
//
// An open sends the provider's request until a 2xx answer or a final failure: a retryable
// transport failure, header time-out or temporary answer is tried again after the back-off (or
// the server's Retry-After, in full unless the provider caps it); the HTTP client is rebuilt once
// per open after a header time-out (a gateway that swallowed the request often sits on a pooled
// connection that died silently) and, where the provider's `ClientPolicy` says so, after a stale
// connection or broken TLS; every final failure becomes a readable `ProviderError` whose secrets
// are hidden. With a header limit the whole open runs under a budget of twice that limit
// (`bounded_open`) and each attempt writes its diagnostics. What differs between providers is
// given as hooks: the request of each attempt (with its signing), the one recovery of a 401
// answer, how a failed answer's body is read, how a 429 is judged, and the client policy.
//
// clang-format off
//   OpenSetup setup = watched_open_setup(args, kAnthropicClientPolicy);
//   setup.make_attempt = [&]() -> Result<OpenAttempt, ProviderError> {
//     return OpenAttempt{.request = build_request(args)};
//   };
//   setup.read_failure = [](const FailedAnswer& answer) { return FailedAnswerText{...}; };
//   auto response = open_with_retries(setup, cancel);
//   if (!response) return Err(response.error());  // e.g. code "open_timeout"
// clang-format on
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/provider/failed_answer.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/capabilities/provider/secret_list.h"
#include "engine/capabilities/provider/sign.h"
#include "engine/capabilities/provider/swappable_client.h"
#include "engine/kernel/provider_error.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::provider {

// When a provider's HTTP client is rebuilt beyond the rebuild after a header time-out, and
// whether the managed service's TLS 1.2 fallback (engine/config/tls.h) applies to it.
struct ClientPolicy {
  // A stale connection or broken TLS rebuilds the client before the next attempt, and before a
  // stream's reconnect.
  bool rebuild_after_broken_connection = false;
  // Rebuilds ask for the cap when `config::should_cap_url` says so for the endpoint; a failed
  // connection or broken TLS to a managed endpoint sends the next attempt over a client capped at
  // TLS 1.2, and an answer through such a client raises the process-wide fallback. Without it the
  // open never asks for a cap (the client policy's environment cap still applies).
  bool managed_tls12_fallback = false;
};

// The request of one attempt, and what a 401 answer to it may do.
struct OpenAttempt {
  http::HttpRequest request;
  // One chance per open to mend a 401 answer to this request (a signer that refreshes its
  // material): Recovered sends the request again, built afresh and not counted as an attempt;
  // NotRecovered reads the 401 as any other answer; an error ends the open with it. Empty: a 401
  // is read as any other answer.
  std::function<Result<UnauthorizedRecovery, ProviderError>(const CancellationToken&)>
      recover_unauthorized{};
};

// What one open sends and how it retries. The hooks may refer to the caller's data: the setup is
// used only while `open_with_retries` runs.
struct OpenSetup {
  std::shared_ptr<SwappableClient> client;
  // Where the request goes; the TLS fallback judges it.
  std::string endpoint;
  // The longest wait for the response headers of one attempt; none: no limit, no open budget and
  // no diagnostics of the header phase.
  std::optional<Duration> header_timeout{};
  RetryConfig retry{};
  // An HTTP 429 answer ends the open instead of being retried.
  bool leave_rate_limits_to_caller = false;
  // Whether a 429 that says a quota is used up is final.
  RateLimitReading rate_limits = RateLimitReading::QuotaIsFinal;
  // A Retry-After beyond this is cut to it, for the wait and in the error; none: taken as it is.
  std::optional<Duration> max_retry_after{};
  // The longest wait for the body of a non-2xx answer; none: no limit.
  std::optional<Duration> error_body_timeout{};
  ClientPolicy client_policy{};
  std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>();
  // Hidden in every error message built from a failed answer; none: bearer tokens only.
  std::shared_ptr<const SecretList> secrets{};
  // The request of one attempt, built afresh each time (sending consumes it); an error ends the
  // open at once, before anything is sent (a signer that failed).
  std::function<Result<OpenAttempt, ProviderError>()> make_attempt{};
  // The message and code of a final non-2xx answer, as the provider's service writes them.
  std::function<FailedAnswerText(const FailedAnswer&)> read_failure{};
};

// The setup of an open from a provider's open arguments of the common shape (the fields
// `response_header_timeout`, `client`, `endpoint`, `retry`, `leave_rate_limits_to_caller`,
// `clock` and `secrets`), with `policy`; the hooks are left for the provider to give.
template <typename OpenArguments>
[[nodiscard]] OpenSetup watched_open_setup(const OpenArguments& args, ClientPolicy policy) {
  return OpenSetup{.client = args.client,
                   .endpoint = args.endpoint,
                   .header_timeout = args.response_header_timeout,
                   .retry = args.retry,
                   .leave_rate_limits_to_caller = args.leave_rate_limits_to_caller,
                   .client_policy = policy,
                   .clock = args.clock,
                   .secrets = args.secrets};
}

// The attempts of one open up to a 2xx response or the final failure, under the budget of twice
// the header limit when there is one.
[[nodiscard]] Result<http::HttpResponse, ProviderError>
open_with_retries(const OpenSetup& setup, const CancellationToken& cancel);

// What a stream runs before it opens its request again (`StreamReaderSetup::before_reopen`): the
// rebuild that `policy` asks for after a broken connection; empty when it asks for none.
[[nodiscard]] std::function<std::optional<ProviderError>(const http::HttpError&)>
reconnect_rebuild(std::shared_ptr<SwappableClient> client, std::string endpoint,
                  ClientPolicy policy);

}  // namespace vintrel::provider
