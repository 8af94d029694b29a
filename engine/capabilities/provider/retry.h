// Retries, back-off and transport errors shared by the model providers.
//
// Inside one `chat_stream` call a provider retries transport failures and retryable statuses with
// back-off, and turns what finally failed into a `ProviderError` with a readable text. These are
// the pieces: which statuses and transport errors deserve another attempt, how long to wait, the
// server's Retry-After, final rate limits, error chains without credentials, the texts of a failed
// open and of a broken stream, the chunk wait of the stream readers and the overall open budget.
// The attempt loop that uses them is open_loop.h.
//
//   RetryConfig retry;  // 0.5 s, 8 s, 3 attempts
//   JitterSource jitter = clock_jitter(clock);
//   Duration wait = compute_backoff(attempt, retry, jitter);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/http/http_client.h"
#include "engine/kernel/provider_error.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace vintrel::provider {

using kernel::ProviderError;

// Attempts and back-off of one open (and of a stream's reconnects).
struct RetryConfig {
  Duration base_delay = std::chrono::milliseconds(500);
  Duration max_delay = std::chrono::seconds(8);
  std::uint32_t max_attempts = 3;  // attempts, not retries: 3 sends the request at most 3 times

  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

// Sleeps for `wait` by `clock`, also when it reaches past the end of the clock's range; false
// when `cancel` fired first.
[[nodiscard]] bool sleep_saturating(const Clock& clock, Duration wait,
                                    const CancellationToken& cancel);

// Whole seconds and milliseconds of a duration, for messages and diagnostics (0 when negative).
[[nodiscard]] std::uint64_t whole_seconds(Duration d);
[[nodiscard]] std::uint64_t whole_millis(Duration d);

// A number in [0, 1) that spreads the back-off waits.
using JitterSource = std::function<double()>;

// The jitter of production code: the sub-second part of `clock`'s calendar time (0 before the
// epoch). The clock must outlive the source.
[[nodiscard]] JitterSource clock_jitter(const Clock& clock);

// True for the 2xx statuses.
[[nodiscard]] inline bool is_success_status(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// True for 408, 425, 429, 500, 502, 503, 504 and 529.
[[nodiscard]] bool is_retryable_status(std::uint16_t status);

// The wait after the 1-based `attempt` failed: base × 2^(attempt−1), capped at `max_delay`, then
// spread over [0.75, 1.25) of that.
[[nodiscard]] Duration compute_backoff(std::uint32_t attempt, const RetryConfig& config,
                                       const JitterSource& jitter);

// The `retry-after` header as a wait: whole seconds, or the time from `now` until an HTTP date
// (zero for a date in the past); none when absent or unreadable.
[[nodiscard]] std::optional<Duration> parse_retry_after(const http::HttpHeaders& headers,
                                                        WallTime now);

// The chain shows a connection that broke or closed: reset, aborted, not connected, broken pipe,
// timed out, unexpected end of file, or a message cut short.
[[nodiscard]] bool is_stale_connection_error(const http::HttpError& error);
// An error of the chain speaks of a TLS record that failed to decrypt.
[[nodiscard]] bool chain_has_tls_corruption(const http::HttpError& error);
// A failure without a response deserves another attempt.
[[nodiscard]] bool is_retryable_transport_error(const http::HttpError& error);

// The text of a rate-limit answer says a quota or balance is used up, not a temporary limit.
[[nodiscard]] bool is_non_retryable_rate_limit(std::string_view text);

// The chain joined with ": ", every request URL shown without user, password, query or fragment.
[[nodiscard]] std::string err_chain(const http::HttpError& error);

// The text for a request that was never answered, with a proxy hint when a proxy failed.
[[nodiscard]] std::string open_error_message(const http::HttpError& error);
[[nodiscard]] ProviderError open_error(const http::HttpError& error, std::uint32_t attempts);

// The text for a stream that broke while being read.
[[nodiscard]] std::string stream_read_error_message(const http::HttpError& error, bool delivered,
                                                    std::uint32_t reconnects);
// "stream_transport_interrupted" when the chain shows an interrupted transport.
[[nodiscard]] std::optional<std::string> transport_interruption_code(const http::HttpError& error);
// "stream idle timeout", code "stream_idle_timeout", not retryable.
[[nodiscard]] ProviderError stream_idle_timeout_error();

// "request cancelled": what an open reports when its token fired first.
[[nodiscard]] ProviderError cancelled_error();

// The failure of an attempt whose response headers did not come within `header_timeout`.
[[nodiscard]] ProviderError first_byte_timeout_error(Duration header_timeout,
                                                     std::uint32_t attempts);

// Waits for the next body chunk: at most `first_chunk_timeout` while `received` is false, at most
// `idle_timeout` once it is true; a chunk sets `received`. A time-out of either kind is TimedOut.
[[nodiscard]] http::ChunkRead next_chunk(http::HttpResponse& body, Duration first_chunk_timeout,
                                         Duration idle_timeout, bool& received, const Clock& clock,
                                         const CancellationToken& cancel);

// One whole open (attempts and waits), given the token it must stop at.
using OpenFunction =
    std::function<Result<http::HttpResponse, ProviderError>(const CancellationToken& cancel)>;

// Runs `open` under a budget of twice `header_timeout`. When the budget runs out first the open
// is cancelled and the result is "等待响应头超时：..." with code "open_timeout".
[[nodiscard]] Result<http::HttpResponse, ProviderError>
bounded_open(Duration header_timeout, const OpenFunction& open, const Clock& clock,
             const CancellationToken& cancel);

}  // namespace vintrel::provider
