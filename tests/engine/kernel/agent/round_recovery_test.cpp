/*
 * Checks the decisions of round recovery as plain functions, without a session or a clock. Each
 * test walks a table of inputs and expected results. The first two pin the texts shown when a
 * request is too large or replies stay empty; the other two pin how a provider error is read and
 * how long to wait before the next try. Elapsed time is passed in as a value, so nothing here
 * waits.
 */
#include "engine/kernel/agent/round_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/kernel/provider_error.h"

namespace vintrel::kernel {
namespace {

using namespace std::chrono_literals;

// The notice starts at the budget itself: 99999 of 100000 gives none, 158616 of 158616 gives one.
// Token counts are cut to whole thousands, so 158616 reads 158K. A window of 0 means unknown and
// gives no notice, although 500000 is above the budget of 0.
TEST(RoundRecoveryTest, TheWindowAdvisoryAppearsOnlyAtTheBudget) {
  struct Case {
    std::string_view name;
    std::uint64_t estimate;
    std::uint32_t window;
    std::uint64_t budget;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"below the budget", 99999, 200000, 100000, std::nullopt},
      {"at the budget", 158616, 200000, 158616,
       "请求约 158K tokens 接近当前模型可用上限（窗口约 200K，需为回复预留空间）：请精简输入或"
       "换用更大窗口的模型。"},
      {"an unknown window", 500000, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(over_window_advisory(c.estimate, c.window, c.budget), c.expected);
  }
}

// Unparsable chunks decide the text first, even at 190000 of 200000 tokens. Otherwise the estimate
// counts: for a window of 200000 the line lies at 180000, as 179999 is still far, and an unknown
// window is treated as far too. Near the window, an advisory already given is referred to instead
// of repeating the figures.
TEST(RoundRecoveryTest, TheEmptyReplyErrorSaysWhatTheRepliesLikelyMean) {
  struct Case {
    std::string_view name;
    bool unparsable;
    std::uint64_t estimate;
    std::uint32_t window;
    bool advisory_given;
    std::string expected;
  };
  const Case cases[] = {
      {"unparsable chunks", true, 190000, 200000, true,
       "模型连续 5 次返回无法解析的响应（上游偶发）。可直接重试，或稍后再试。"},
      {"far from the window", false, 179999, 200000, false,
       "模型连续 5 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。"},
      {"no window", false, 190000, 0, false,
       "模型连续 5 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。"},
      {"near the window after the advisory", false, 180000, 200000, true,
       "模型连续 5 次返回空响应。如开头所述，本次请求已超过模型上下文窗口——请精简输入或 "
       "/compact 后重试。"},
      {"near the window", false, 185500, 200000, false,
       "模型连续 5 次返回空响应。当前请求约 185K tokens，已接近或超过模型上下文窗口（约 200K），"
       "很可能是请求过大所致。建议 /compact 或精简输入后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(empty_exhaustion_message(c.unparsable, c.estimate, c.window, 5, c.advisory_given),
              c.expected);
  }
}

TEST(RoundRecoveryTest, AFailureIsReadForItsReasonRetryAfterAndQuota) {
  struct Case {
    std::string_view name;
    ProviderError error;
    // Taken from the status field, the code or the text. A 429 that appears only in the text
    // doesn't count as a rate limit here.
    std::string reason;
    // In seconds. The error's own field beats the text, 3 against 20. Without it, the number after
    // "try again in" is used, in any letter case; missing digits, or more than 64 bits can hold,
    // give no value.
    std::optional<std::uint64_t> retry_after;
    // Set for a spent quota or balance. Letter case is ignored, but a code must match as a whole.
    bool terminal;
    // The text without its "HTTP 429: " style prefix and outer blanks; there is no value if
    // nothing remains.
    std::optional<std::string> server_message;
  };
  const Case cases[] = {
      {"an unavailable service",
       {.message = "HTTP 529: overloaded", .http_status = 529},
       "上游服务暂时不可用",
       std::nullopt,
       false,
       "overloaded"},
      {"a rate limit with a hint in the text",
       {.message = "HTTP 429: Rate limited. Please TRY AGAIN IN 20s.", .http_status = 429},
       "请求过于频繁或额度已用尽",
       20,
       false,
       "Rate limited. Please TRY AGAIN IN 20s."},
      {"the error's own retry-after wins",
       {.message = "try again in 20s", .http_status = 429, .retry_after = 3},
       "请求过于频繁或额度已用尽",
       3,
       false,
       "try again in 20s"},
      {"no digits after the phrase",
       {.message = "try again in a while"},
       "网络连接失败",
       std::nullopt,
       false,
       "try again in a while"},
      {"digits that overflow",
       {.message = "try again in 99999999999999999999999s"},
       "网络连接失败",
       std::nullopt,
       false,
       "try again in 99999999999999999999999s"},
      {"an opening time-out",
       {.message = "no answer", .code = "open_timeout"},
       "模型响应超时",
       std::nullopt,
       false,
       "no answer"},
      {"a time-out in the text",
       {.message = "Read Timed Out"},
       "模型响应超时",
       std::nullopt,
       false,
       "Read Timed Out"},
      {"a spent quota by code",
       {.message = "HTTP 429: no", .code = "Insufficient_Quota", .http_status = 429},
       "请求过于频繁或额度已用尽",
       std::nullopt,
       true,
       "no"},
      {"a spent quota by text",
       {.message = "HTTP 429: You exceeded your INSUFFICIENT quota", .http_status = 429},
       "请求过于频繁或额度已用尽",
       std::nullopt,
       true,
       "You exceeded your INSUFFICIENT quota"},
      {"a spent balance in Chinese",
       {.message = "HTTP 429: 账户余额不足", .http_status = 429},
       "请求过于频繁或额度已用尽",
       std::nullopt,
       true,
       "账户余额不足"},
      {"a code that only contains a terminal one",
       {.message = "x", .code = "11130"},
       "网络连接失败",
       std::nullopt,
       false,
       "x"},
      {"without a status the prefix is taken as 429's",
       {.message = "HTTP 429:   busy  "},
       "网络连接失败",
       std::nullopt,
       false,
       "busy"},
      {"nothing after the prefix",
       {.message = "HTTP 429: ", .http_status = 429},
       "请求过于频繁或额度已用尽",
       std::nullopt,
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_reason(c.error), c.reason);
    EXPECT_EQ(effective_retry_after(c.error), c.retry_after);
    EXPECT_EQ(is_terminal_rate_limit(c.error), c.terminal);
    EXPECT_EQ(rate_limit_server_message(c.error), c.server_message);
  }
}

// Without a hint the delay doubles from 3 s: 3, 6, 12, 24, then 30 instead of 48. It must still be
// 30 after 40 retries, so the doubling may not overflow. A hint replaces the back-off and is held
// between 1 and 60 s: 0 becomes 1, 90 becomes 60, and 7 stays 7 despite two earlier retries.
TEST(RoundRecoveryTest, RetryDelaysBackOffAndTheBudgetCutsThem) {
  struct DelayCase {
    std::optional<std::uint64_t> retry_after;
    std::uint32_t retries_before;
    Duration expected;
  };
  const DelayCase delays[] = {
      {std::nullopt, 0, 3s},
      {std::nullopt, 1, 6s},
      {std::nullopt, 2, 12s},
      {std::nullopt, 3, 24s},
      {std::nullopt, 4, 30s},
      {std::nullopt, 40, 30s},
      {0, 0, 1s},
      {90, 0, 60s},
      {7, 2, 7s},
  };
  for (const DelayCase& c : delays) {
    SCOPED_TRACE(c.retries_before);
    const ProviderError error{.message = "x", .retry_after = c.retry_after, .retryable = true};
    EXPECT_EQ(round_retry_delay(error, c.retries_before), c.expected);
  }
  // The arguments are the delay, the time already spent and the budget. With 590 of 600 s spent,
  // 30 s is cut to 10. A used-up budget gives no value, which is distinct from a delay of zero.
  EXPECT_EQ(clamp_to_budget(30s, 590s, 600s), std::optional<Duration>(10s));
  EXPECT_EQ(clamp_to_budget(5s, 0s, 600s), std::optional<Duration>(5s));
  EXPECT_EQ(clamp_to_budget(30s, 600s, 600s), std::nullopt);
}

}  // namespace
}  // namespace vintrel::kernel
