/*
 * Decides whether and after what wait a failed provider request may be tried again, words the
 * errors of opening and reading, and puts time limits on both. `bounded_open` runs one open under
 * a budget, and `next_chunk` reads the body under a limit that depends on whether data has come
 * yet. A failure arrives as an `HttpError` with a chain of links; the tests for stale connections
 * and TLS corruption search that chain, and retry decisions, messages and codes build on them.
 * Waits come from `compute_backoff` or `parse_retry_after`, and `sleep_saturating` sits them out.
 * Nothing is kept between calls: clock and cancellation token are passed in, and time sums
 * saturate instead of overflowing.
 */
#include "engine/capabilities/provider/retry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "engine/capabilities/http/proxy.h"
#include "engine/capabilities/provider/diagnostics.h"
#include "engine/capabilities/provider/error_diagnosis.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/oneshot.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::provider {

using http::ChunkRead;
using http::ErrorLink;
using http::HttpClient;
using http::HttpError;
using http::HttpHeaders;
using http::HttpResponse;
using http::IoErrorKind;

namespace {

using text::ascii_lower;
using text::replace_all;

// The largest double below 1, so that the jitter never reaches the top of its range.
constexpr double kMaxJitterFraction = 0.9999999999999998;
// Limits the growth factor to 65536, which also keeps the shift in `compute_backoff` within 64
// bits.
constexpr std::uint32_t kMaxBackoffShift = 16;
constexpr std::string_view kCancelledText = "request cancelled";

// Searched for with exact case in the text of each link, so the spelling has to match the error
// text.
constexpr std::array<std::string_view, 3> kTlsCorruptionMarkers = {"BadRecordMac", "DecryptError",
                                                                   "cannot decrypt peer's message"};

// Compared with the text as it came; the list below is compared with a lowered copy, so its
// entries have to be in lower case.
constexpr std::array<std::string_view, 6> kQuotaTexts = {"额度已用完", "额度已耗尽", "额度耗尽",
                                                         "配额已用完", "配额已耗尽", "配额耗尽"};
constexpr std::array<std::string_view, 5> kQuotaTextsLower = {"insufficient_quota",
                                                              "quota exhausted", "quota exceeded",
                                                              "allocated quota", "balance too low"};

// The order is the precedence: the first variable with a value that is not blank is the one shown.
constexpr std::array<const char*, 4> kProxyVariables = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                                        "all_proxy"};

// Values past the range of `Duration` become its maximum. The comparison comes first because
// converting such a value would overflow.
Duration saturating_from_millis(std::uint64_t ms) {
  constexpr auto kMaxMillis = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
  if (ms >= kMaxMillis) return Duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

Duration saturating_from_seconds(std::uint64_t seconds) {
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count());
  if (seconds >= kMaxSeconds) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::optional<TimePoint> deadline_after(const Clock& clock, Duration timeout) {
  const TimePoint now = clock.now();
  // Subtracts instead of adding, since `now + timeout` could overflow. No deadline means a wait
  // without a time limit, which is what `Duration::max()` leads to.
  if (timeout > TimePoint::max() - now) return std::nullopt;
  return now + timeout;
}

// ---- HTTP dates ----

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Reads exactly `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // Here and in the helpers below, `pos` moves only over characters that matched, so it never
  // passes the end of the text and `substr` cannot throw.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool literal(std::string_view text, std::size_t& pos, std::string_view expected) {
  if (text.substr(pos, expected.size()) != expected) return false;
  pos += expected.size();
  return true;
}

std::optional<int> month(std::string_view text, std::size_t& pos) {
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    // The match is case-sensitive, and the result counts from 1.
    if (text.substr(pos, 3) == kMonths[i]) {
      pos += 3;
      return static_cast<int>(i) + 1;
    }
  }
  return std::nullopt;
}

bool day_name(std::string_view text, std::size_t& pos, bool long_form) {
  for (std::size_t i = 0; i < 7; ++i) {
    // Only the spelling of the weekday is checked; the name is then dropped and not compared with
    // the date.
    if (literal(text, pos, long_form ? kLongDays[i] : kShortDays[i])) return true;
  }
  return false;
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool read_time(std::string_view text, std::size_t& pos, Civil& c) {
  const auto h = digits(text, pos, 2);
  if (!h || !literal(text, pos, ":")) return false;
  const auto m = digits(text, pos, 2);
  if (!m || !literal(text, pos, ":")) return false;
  const auto s = digits(text, pos, 2);
  if (!s) return false;
  // The fields are written only after all three numbers were read, so a failed read leaves `c` as
  // it was.
  c.hour = *h;
  c.minute = *m;
  c.second = *s;
  return true;
}

bool is_leap(int year) {
  // 2000 is a leap year, 1900 is not.
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool valid(const Civil& c) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (c.month < 1 || c.month > 12 || c.day < 1) return false;
  const int days = kDays[static_cast<std::size_t>(c.month - 1)] + (c.month == 2 && is_leap(c.year));
  // A leap second such as 23:59:60 is refused.
  return c.day <= days && c.hour < 24 && c.minute < 60 && c.second < 60;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Civil> imf_fixdate(std::string_view t) {
  std::size_t p = 0;
  Civil c;
  if (!day_name(t, p, false) || !literal(t, p, ", ")) return std::nullopt;
  const auto day = digits(t, p, 2);
  if (!day || !literal(t, p, " ")) return std::nullopt;
  const auto mon = month(t, p);
  if (!mon || !literal(t, p, " ")) return std::nullopt;
  const auto year = digits(t, p, 4);
  if (!year || !literal(t, p, " ") || !read_time(t, p, c)) return std::nullopt;
  // The text has to end right after the zone; trailing characters make it no date of this form.
  if (!literal(t, p, " GMT") || p != t.size()) return std::nullopt;
  c.year = *year;
  c.month = *mon;
  c.day = *day;
  return c;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Civil> rfc850_date(std::string_view t) {
  std::size_t p = 0;
  Civil c;
  if (!day_name(t, p, true) || !literal(t, p, ", ")) return std::nullopt;
  const auto day = digits(t, p, 2);
  if (!day || !literal(t, p, "-")) return std::nullopt;
  const auto mon = month(t, p);
  if (!mon || !literal(t, p, "-")) return std::nullopt;
  const auto year = digits(t, p, 2);
  if (!year || !literal(t, p, " ") || !read_time(t, p, c)) return std::nullopt;
  if (!literal(t, p, " GMT") || p != t.size()) return std::nullopt;
  // A two-digit year is placed in the span 1970 to 2069: 94 reads as 1994, 69 as 2069.
  c.year = *year < 70 ? 2000 + *year : 1900 + *year;
  c.month = *mon;
  c.day = *day;
  return c;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Civil> asctime_date(std::string_view t) {
  std::size_t p = 0;
  Civil c;
  if (!day_name(t, p, false) || !literal(t, p, " ")) return std::nullopt;
  const auto mon = month(t, p);
  if (!mon || !literal(t, p, " ")) return std::nullopt;
  std::optional<int> day;
  // A day below ten is padded with a space: in "Nov  6" the first space was the separator, and the
  // second one says that a single digit follows. "Nov 16" has no second space and reads two
  // digits.
  if (literal(t, p, " ")) {
    day = digits(t, p, 1);
  } else {
    day = digits(t, p, 2);
  }
  if (!day || !literal(t, p, " ") || !read_time(t, p, c) || !literal(t, p, " ")) {
    return std::nullopt;
  }
  const auto year = digits(t, p, 4);
  if (!year || p != t.size()) return std::nullopt;
  c.year = *year;
  c.month = *mon;
  c.day = *day;
  return c;
}

// Seconds since the Unix epoch of a UTC civil time (days from civil, proleptic Gregorian).
std::int64_t epoch_seconds(const Civil& c) {
  // Counts years from March, so that a leap day is the last day of its year and the month lengths
  // follow one formula.
  const int y = c.year - (c.month <= 2 ? 1 : 0);
  // Rounds down for negative years as well: January of year 0 gives y = -1 and era -1, where plain
  // division would give 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (c.month + 9) % 12;
  // Days since 1 March. For 6 November mp is 8, so (153 * 8 + 2) / 5 = 245 days lie before the
  // month, and the day of the year is 250.
  const int doy = (153 * mp + 2) / 5 + c.day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, and 719468 the days from 1 March of year 0 to 1 January 1970.
  // For 6 Nov 1994, era 4 and doe 144155 give day 9075; with 08:49:37 the result is 784111777.
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::optional<Civil> civil = imf_fixdate(text);
  if (!civil) civil = rfc850_date(text);
  if (!civil) civil = asctime_date(text);
  // The forms are tried from the start of the text, and the ranges are checked once for whichever
  // form matched. 31 February has a readable form but ends here.
  if (!civil || !valid(*civil)) return std::nullopt;
  return epoch_seconds(*civil);
}

// ---- URLs and proxies in messages ----

// The proxy named by the environment, as shown in a failure text.
std::optional<std::string> failure_proxy_display() {
  for (const char* name : kProxyVariables) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) continue;
    const std::string_view value = utf8::trim(raw);
    // A variable that is set but blank does not hide the ones after it.
    if (value.empty()) continue;
    return http::proxy_display(value);
  }
  return std::nullopt;
}

bool is_interrupting_kind(IoErrorKind kind) {
  return kind != IoErrorKind::Other;
}

// Shares the code "open_timeout" with `first_byte_timeout_error`, but sets neither `attempts` nor
// `retryable`, which keep the defaults of `ProviderError`.
ProviderError open_budget_error(Duration budget) {
  diag::event(diag::Level::Warn, "provider open retry budget exhausted",
              {{"phase", "response_headers"}, {"budget_ms", std::to_string(whole_millis(budget))}});
  return ProviderError{.message = i18n::t_format(i18n::TextKey::ProviderOpenBudget,
                                                 {std::to_string(whole_seconds(budget))}),
                       .code = "open_timeout"};
}

}  // namespace

bool sleep_saturating(const Clock& clock, Duration wait, const CancellationToken& cancel) {
  const TimePoint now = clock.now();
  // A wait that would run past the last time point ends at that point instead of wrapping into the
  // past, where it would be over at once.
  const TimePoint deadline = wait > TimePoint::max() - now ? TimePoint::max() : now + wait;
  return clock.sleep_until(deadline, cancel);
}

std::uint64_t whole_seconds(Duration d) {
  // Rounds down, so 1999 ms counts as 1 second, and a negative duration counts as 0.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t whole_millis(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

JitterSource clock_jitter(const Clock& clock) {
  // Holds a reference to the clock, so the clock has to outlive the returned function.
  return [&clock] {
    const auto since_epoch = clock.wall_now().time_since_epoch();
    if (since_epoch.count() < 0) return 0.0;
    // The part of the current second that has passed, from 0 up to but not including 1: a wall
    // time ending in .25 s gives 0.25.
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    return static_cast<double>(nanos) / 1e9;
  };
}

// Looks at the status alone, so 429 counts as retryable even for a used-up quota;
// `is_non_retryable_rate_limit` tells that case by its text.
bool is_retryable_status(std::uint16_t status) {
  switch (status) {
  case 408:
  case 425:
  case 429:
  case 500:
  case 502:
  case 503:
  case 504:
  case 529: return true;
  default: return false;
  }
}

Duration compute_backoff(std::uint32_t attempt, const RetryConfig& config,
                         const JitterSource& jitter) {
  // Attempts 0 and 1 both wait the base delay, and each later attempt doubles it. With a base of 1
  // s, attempt 3 gives n = 2, factor 4 and 4 s before jitter.
  const std::uint32_t n = attempt == 0 ? 0 : attempt - 1;
  const std::uint32_t shift = std::min(n, kMaxBackoffShift);
  const std::int64_t factor = std::int64_t{1} << shift;
  // Tests by division, since the product itself could overflow.
  Duration exp = config.base_delay.count() > Duration::max().count() / factor
                     ? Duration::max()
                     : config.base_delay * factor;
  // The cap comes before the jitter, so the final wait can lie up to a quarter above `max_delay`.
  exp = std::min(exp, config.max_delay);
  const std::uint64_t ms = whole_millis(exp);

  double frac = jitter ? jitter() : 0.0;
  if (!(frac >= 0.0)) frac = 0.0;  // also NaN
  frac = std::min(frac, kMaxJitterFraction);
  // The jitter spans half the delay. For 4000 ms and a fraction of 0.5 it is 1000 ms, which on a
  // floor of 3000 ms makes 4000 ms again; over all fractions the wait runs from 3000 to 4999 ms.
  const double spread = std::floor(static_cast<double>(ms / 2) * frac);
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, and the literal rounds
  // to exactly 2^64.
  const std::uint64_t jitter_ms = spread >= 18446744073709551615.0
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : static_cast<std::uint64_t>(spread);
  // Three quarters of the delay, written so that no product can overflow.
  const std::uint64_t floor_ms = ms - ms / 4;
  const std::uint64_t total = jitter_ms > std::numeric_limits<std::uint64_t>::max() - floor_ms
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : floor_ms + jitter_ms;
  return saturating_from_millis(total);
}

std::optional<Duration> parse_retry_after(const HttpHeaders& headers, WallTime now) {
  const std::optional<std::string_view> raw = headers.get("retry-after");
  if (!raw) return std::nullopt;
  // One byte other than a tab or printable ASCII makes the whole header count as absent.
  for (const char c : *raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
  }
  std::string_view value = *raw;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);

  std::string_view number = value;
  if (number.starts_with('+')) number.remove_prefix(1);
  // "+5" reads as 5. "-5", "1.5" and an empty value are no plain number; they go on to the date
  // parser, which refuses them.
  if (!number.empty() &&
      std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    bool overflow = false;
    for (const char c : number) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying. With 1844674407370955161 read so far, a next digit 5 just
      // reaches the 64-bit maximum and passes, while a 6 overflows.
      if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
        break;
      }
      seconds = seconds * 10 + digit;
    }
    // A number too large for 64 bits is no number; it is no date either.
    if (overflow) return std::nullopt;
    // A number that fits 64 bits but not `Duration` becomes the longest wait, unlike an
    // overflowing one, which gives no result.
    return saturating_from_seconds(seconds);
  }

  const std::optional<std::int64_t> date = parse_http_date(value);
  if (!date) return std::nullopt;
  const WallTime when{std::chrono::seconds(*date)};
  // A date in the past asks for no wait at all, which differs from the empty result of a missing
  // or unreadable header.
  if (when <= now) return Duration::zero();
  return std::chrono::duration_cast<Duration>(when - now);
}

bool is_stale_connection_error(const HttpError& error) {
  // One link anywhere in the chain is enough: a message that ended early, or an I/O error of a
  // kind other than `Other`.
  return std::any_of(error.chain.begin(), error.chain.end(), [](const ErrorLink& link) {
    return link.incomplete_message || (link.io_kind && is_interrupting_kind(*link.io_kind));
  });
}

bool chain_has_tls_corruption(const HttpError& error) {
  return std::any_of(error.chain.begin(), error.chain.end(), [](const ErrorLink& link) {
    return std::any_of(
        kTlsCorruptionMarkers.begin(), kTlsCorruptionMarkers.end(),
        [&](std::string_view marker) { return link.text.find(marker) != std::string::npos; });
  });
}

bool is_retryable_transport_error(const HttpError& error) {
  // Any one of the four signs is enough. The error flags do not depend on the chain, so a timeout
  // with an empty chain is retryable too.
  return error.timeout || error.connect || is_stale_connection_error(error) ||
         chain_has_tls_corruption(error);
}

bool is_non_retryable_rate_limit(std::string_view text) {
  for (const std::string_view quota : kQuotaTexts) {
    if (text.find(quota) != std::string_view::npos) return true;
  }
  // Lowered only after the first list found nothing. "Insufficient_Quota" matches here.
  const std::string lower = ascii_lower(text);
  for (const std::string_view quota : kQuotaTextsLower) {
    if (lower.find(quota) != std::string::npos) return true;
  }
  return false;
}

std::string err_chain(const HttpError& error) {
  std::string text;
  for (const ErrorLink& link : error.chain) {
    if (!text.empty()) text += ": ";
    text += link.text;
  }
  // Runs after the whole text is joined, so that a URL carried by one link is also replaced where
  // the text of another link quotes it.
  for (const ErrorLink& link : error.chain) {
    if (!link.url) continue;
    const std::string cleaned = display_endpoint(*link.url);
    if (cleaned != *link.url) replace_all(text, *link.url, cleaned);
  }
  return text;
}

std::string open_error_message(const HttpError& error) {
  const std::string chain = err_chain(error);
  if (!error.proxy) return "open failed: " + chain;
  // The error only says that a proxy was involved; its name is read from the environment at this
  // moment. When no variable names one, or its display form is empty, a general wording is used.
  const std::optional<std::string> proxy = failure_proxy_display();
  const std::string hint = proxy && !proxy->empty()
                               ? i18n::t_format(i18n::TextKey::ProxyNamed, {*proxy})
                               : std::string(i18n::t(i18n::TextKey::ProxyConfigured));
  const std::string detail = i18n::t_format(i18n::TextKey::ProxyUnreachable, {hint});
  return "open failed: " + chain + std::string(i18n::t(i18n::TextKey::DetailsLabel)) + detail;
}

ProviderError open_error(const HttpError& error, std::uint32_t attempts) {
  return ProviderError{.message = open_error_message(error),
                       .attempts = attempts,
                       .retryable = is_retryable_transport_error(error)};
}

std::string stream_read_error_message(const HttpError& error, bool delivered,
                                      std::uint32_t reconnects) {
  const std::string chain = err_chain(error);
  // Other failures, TLS corruption without a stale link among them, get the plain wording, without
  // the notes on kept text or reconnects.
  if (!is_stale_connection_error(error)) return "stream read error: " + chain;
  std::string text;
  // Once output was delivered the message speaks of what was kept; otherwise it gives the number
  // of reconnects that were tried.
  if (delivered) {
    text = i18n::t(i18n::TextKey::StreamInterruptedKept);
  } else {
    text = i18n::t_format(i18n::TextKey::StreamReconnectFailed, {std::to_string(reconnects)});
  }
  const bool windows_reset =
      std::any_of(error.chain.begin(), error.chain.end(), [](const ErrorLink& link) {
        // 10054 is the Windows socket error for a connection reset by the peer, which gets an
        // extra note.
        return link.text.find("os error 10054") != std::string::npos;
      });
  if (windows_reset) text += i18n::t(i18n::TextKey::StreamWindowsReset);
  return text + std::string(i18n::t(i18n::TextKey::DetailsLabel)) + chain;
}

std::optional<std::string> transport_interruption_code(const HttpError& error) {
  // The same test picks the wording in `stream_read_error_message`, so the code and the
  // interruption text go together.
  if (!is_stale_connection_error(error)) return std::nullopt;
  return "stream_transport_interrupted";
}

ProviderError stream_idle_timeout_error() {
  return ProviderError{.message = "stream idle timeout", .code = "stream_idle_timeout"};
}

ProviderError cancelled_error() {
  return ProviderError{.message = std::string(kCancelledText)};
}

// Marked retryable whatever the caller's attempt count is. The seconds shown are rounded down, so
// a timeout of 1500 ms reads as 1.
ProviderError first_byte_timeout_error(Duration header_timeout, std::uint32_t attempts) {
  return ProviderError{.message = "open failed: " +
                                  i18n::t_format(i18n::TextKey::FirstByteTimeout,
                                                 {std::to_string(whole_seconds(header_timeout))}),
                       .code = "open_timeout",
                       .attempts = attempts,
                       .retryable = true};
}

ChunkRead next_chunk(HttpResponse& body, Duration first_chunk_timeout, Duration idle_timeout,
                     bool& received, const Clock& clock, const CancellationToken& cancel) {
  // `received` belongs to the caller and has to be kept from call to call. With limits of 60 s and
  // 10 s, reads wait up to 60 s until the first chunk came and up to 10 s each from then on.
  const Duration limit = received ? idle_timeout : first_chunk_timeout;
  ChunkRead read = body.read_chunk(clock, deadline_after(clock, limit), cancel);
  // An end, an error or a timeout leaves the flag alone, so only real data switches to the idle
  // limit.
  if (read.is<ChunkRead::Chunk>()) received = true;
  return read;
}

Result<HttpResponse, ProviderError> bounded_open(Duration header_timeout, const OpenFunction& open,
                                                 const Clock& clock,
                                                 const CancellationToken& cancel) {
  // Twice the header timeout, so 30 s gives 60 s for all that `open` does, its own retries
  // included. Halving the maximum first keeps the doubling from overflowing.
  const Duration budget =
      header_timeout > Duration::max() / 2 ? Duration::max() : header_timeout * 2;
  const std::optional<TimePoint> deadline = deadline_after(clock, budget);

  auto [reply, result] = OneShot<Result<HttpResponse, ProviderError>>::open();
  // The open runs on a task of its own so that this thread can wait for it under the budget. It
  // gets a token of its own rather than the task's: the transfer of the response it returns is
  // tied to that token and must go on after the task is gone. Only the budget and the caller's
  // token, while the open runs, stop it.
  const CancellationToken open_token;
  // Passes the caller's cancellation on to the open. The registration is a local, so the link ends
  // when this function returns, and a response handed out is no longer cancelled through it.
  const CancelRegistration forward = cancel.on_cancel([open_token] { open_token.cancel(); });
  // The task uses `open` by reference, so the function object must stay alive for as long as the
  // task runs.
  Task attempt = Task::spawn(
      "provider-open",
      [&open, open_token, reply = std::make_shared<decltype(reply)>(std::move(reply))](
          const CancellationToken&) mutable { (void)std::move(*reply).send(open(open_token)); });

  // Ends with the first of three: the reply, the deadline if there is one, or the caller's
  // cancellation.
  auto outcome = deadline ? result.receive_until(clock, *deadline, cancel) : result.receive(cancel);
  // The reply is passed on unchanged, whether it is a response or the error of the open itself.
  if (outcome) return std::move(*outcome);
  // Nobody will take the reply any more, so the open is told to stop, after a timeout as well as
  // after a cancellation.
  open_token.cancel();
  // Only a timeout is reported as a used-up budget; every other failure to receive counts as
  // cancelled.
  if (outcome.error() == RecvError::TimedOut) return Err(open_budget_error(budget));
  return Err(cancelled_error());
}

}  // namespace vintrel::provider
