/*
 * Reads a failed response once into a `FailedAnswer`, from which the later steps work without
 * touching the response again. The retry decision and the final error both take their verdict from
 * its status and `final_rate_limit`. The error builder repeats the quota check on the provider's
 * own message, since that text exists only once the provider has read the body.
 */
#include "engine/capabilities/provider/failed_answer.h"

#include <utility>

#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/capabilities/provider/retry.h"

namespace vintrel::provider {

FailedAnswer read_failed_answer(http::HttpResponse& response, const Clock& clock,
                                std::optional<TimePoint> deadline, const CancellationToken& cancel,
                                RateLimitReading reading, std::optional<Duration> max_retry_after) {
  FailedAnswer answer;
  answer.status = response.status();
  answer.reading = reading;
  answer.retry_after = parse_retry_after(response.headers(), clock.wall_now());
  // The cap only shortens a wait that was sent: 120 s under a cap of 30 s becomes 30 s, while an
  // absent header stays absent.
  if (answer.retry_after && max_retry_after && *answer.retry_after > *max_retry_after) {
    answer.retry_after = max_retry_after;
  }
  auto read = response.read_error_body(kMaxErrorBodyBytes, clock, deadline, cancel);
  // A failed read leaves the body empty but keeps the status and the wait.
  if (read) answer.body = std::move(*read);
  if (reading == RateLimitReading::StatusOnly) return answer;
  // The body's own message too: a JSON body may escape the words that say the quota is gone.
  answer.final_rate_limit = is_non_retryable_rate_limit(answer.body) ||
                            is_non_retryable_rate_limit(extract_error_detail(answer.body));
  return answer;
}

bool failed_answer_retryable(const FailedAnswer& answer, bool leave_rate_limits_to_caller) {
  // The flag affects only this decision; `failed_answer_error` does not know it, so a 429 refused
  // here can still be reported as retryable.
  return is_retryable_status(answer.status) && !answer.final_rate_limit &&
         !(answer.status == 429 && leave_rate_limits_to_caller);
}

kernel::ProviderError failed_answer_error(const FailedAnswer& answer, FailedAnswerText text,
                                          std::uint32_t attempts, const SecretList* secrets) {
  // Must run before `text.message` is moved from below.
  const bool final_rate_limit =
      answer.final_rate_limit || (answer.reading == RateLimitReading::QuotaIsFinal &&
                                  is_non_retryable_rate_limit(text.message));
  std::optional<std::uint64_t> retry_after;
  if (answer.retry_after) retry_after = whole_seconds(*answer.retry_after);
  std::string message = secrets != nullptr ? secrets->hide(std::move(text.message))
                                           : hide_bearer_tokens(std::move(text.message));
  return kernel::ProviderError{
      .message = std::move(message),
      .code = std::move(text.code),
      .http_status = final_rate_limit ? std::nullopt : std::optional<std::uint16_t>(answer.status),
      .retry_after = retry_after,
      .attempts = attempts,
      .retryable = is_retryable_status(answer.status) && !final_rate_limit,
  };
}

}  // namespace vintrel::provider
