// Reading a non-2xx answer of a model service, the same for every provider: its status, its
// Retry-After, its body (bounded) and, where the provider's rule says so, whether it says a quota
// is used up, and the final `ProviderError` built from them. What differs between providers is
// how the body's message and code are read, which each provider passes in as a small reader, and
// whether a used-up quota makes a 429 final.
//
//   FailedAnswer answer = read_failed_answer(response, clock, std::nullopt, cancel,
//                                            RateLimitReading::QuotaIsFinal);
//   ProviderError error = failed_answer_error(answer, {.message = friendly_http_error(...),
//                                                      .code = code}, attempts, secrets);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/capabilities/http/http_client.h"
#include "engine/capabilities/provider/secret_list.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/provider_error.h"

namespace vintrel::provider {

// How a provider judges a 429.
enum class RateLimitReading : std::uint8_t {
  // A body or message that says a quota or balance is used up makes it final: no retry mends it,
  // and it carries no status that would make the caller retry it (OpenAI-compatible, Anthropic).
  QuotaIsFinal,
  // The status alone decides: every 429 is a passing limit, retried and reported as retryable
  // whatever its body says (Ollama).
  StatusOnly,
};

// What a non-2xx answer says, read from its headers and body.
struct FailedAnswer {
  std::uint16_t status = 0;
  std::optional<Duration> retry_after{};
  // At most kMaxErrorBodyBytes; empty when reading failed.
  std::string body{};
  RateLimitReading reading = RateLimitReading::QuotaIsFinal;
  // The body or its message says a quota or balance is used up and `reading` makes that final: a
  // 429 that no retry mends.
  bool final_rate_limit = false;
};

// What a provider read from a failed answer's body.
struct FailedAnswerText {
  std::string message{};
  std::optional<std::string> code{};
};

// Reads the answer's status, Retry-After (capped at `max_retry_after` when given) and body, the
// body until `deadline` when one is given, and judges a used-up quota by `reading`.
[[nodiscard]] FailedAnswer read_failed_answer(http::HttpResponse& response, const Clock& clock,
                                              std::optional<TimePoint> deadline,
                                              const CancellationToken& cancel,
                                              RateLimitReading reading,
                                              std::optional<Duration> max_retry_after = {});

// Whether the answer is worth another attempt of the same open.
[[nodiscard]] bool failed_answer_retryable(const FailedAnswer& answer,
                                           bool leave_rate_limits_to_caller);

// The final error: the provider's text with every secret hidden, the status (none for a final
// rate limit, which the caller must not retry either), the Retry-After in whole seconds.
[[nodiscard]] kernel::ProviderError failed_answer_error(const FailedAnswer& answer,
                                                        FailedAnswerText text,
                                                        std::uint32_t attempts,
                                                        const SecretList* secrets);

}  // namespace vintrel::provider
