#include "engine/kernel/agent/round_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/scoped_locale.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedReply;
using namespace std::chrono_literals;
using testing::all_of;
using testing::kinds;
using testing::SessionHarness;
using testing::text_reply;
using testing::tool_call_reply;

std::vector<std::string> warnings(const std::vector<AgentEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& warning : all_of<AgentEvent::Warning>(events)) texts.push_back(warning.message);
  return texts;
}

// Waits until the session sleeps on a timer, checks how long that timer is, and lets it run out.
void expect_wait_and_pass(SessionHarness& session, Duration expected) {
  ASSERT_TRUE(session.clock().wait_for_pending(1));
  EXPECT_EQ(session.clock().pending().front() - session.clock().now(), expected);
  session.clock().advance(expected);
}

SessionHarness::Options configured(SessionHarness::Configure configure) {
  return SessionHarness::Options{.configure = std::move(configure)};
}

const ProviderError kUnavailable{
    .message = "HTTP 503: busy", .http_status = 503, .attempts = 1, .retryable = true};
const ProviderError kSlowDown{.message = "HTTP 429: slow down", .http_status = 429, .attempts = 1};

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
    std::string reason;
    std::optional<std::uint64_t> retry_after;
    bool terminal;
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
  EXPECT_EQ(clamp_to_budget(30s, 590s, 600s), std::optional<Duration>(10s));
  EXPECT_EQ(clamp_to_budget(5s, 0s, 600s), std::optional<Duration>(5s));
  EXPECT_EQ(clamp_to_budget(30s, 600s, 600s), std::nullopt);
}

TEST(RoundRecoveryTest, ARetryableFailureIsRetriedThreeTimesThenEndsTheTurn) {
  SessionHarness session;
  for (int i = 0; i < 4; ++i) session.provider().push(ScriptedReply::fail(kUnavailable));
  session.send(AgentCommand::SendMessage{"hi", {}});
  for (Duration wait : {3s, 6s, 12s}) expect_wait_and_pass(session, wait);
  const auto turn = session.until_turn_complete();

  const std::string reason = "上游服务暂时不可用";
  EXPECT_EQ(all_of<AgentEvent::RetryScheduled>(turn),
            (std::vector<AgentEvent::RetryScheduled>{
                {reason, 3, 1, 3}, {reason, 6, 2, 3}, {reason, 12, 3, 3}}));
  EXPECT_EQ(all_of<AgentEvent::RoundRetrying>(turn),
            (std::vector<AgentEvent::RoundRetrying>{
                {2, reason, 3, 600}, {3, reason, 6, 597}, {4, reason, 12, 591}}));
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{"HTTP 503: busy", std::nullopt, 503, true, true}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::ProviderError}));
  EXPECT_EQ(session.hooks().errors(), (std::vector<std::string>{"HTTP 503: busy"}));
  // A retried round keeps its number.
  for (const RoundContext& round : session.hooks().rounds()) EXPECT_EQ(round.round, 1u);
  EXPECT_EQ(session.provider().request_count(), 4u);
}

TEST(RoundRecoveryTest, TheRetryBudgetCutsTheLastWaitAndThenEndsTheTurn) {
  SessionHarness session(configured([](AgentBuilder builder) {
    builder.retry_budget = 10s;
    builder.max_round_retries = 10;
    return builder;
  }));
  for (int i = 0; i < 4; ++i) session.provider().push(ScriptedReply::fail(kUnavailable));
  session.send(AgentCommand::SendMessage{"hi", {}});
  for (Duration wait : {3s, 6s, 1s}) expect_wait_and_pass(session, wait);
  const auto turn = session.until_turn_complete();
  std::vector<std::uint64_t> left;
  for (const auto& retrying : all_of<AgentEvent::RoundRetrying>(turn)) {
    left.push_back(retrying.budget_left_secs);
  }
  EXPECT_EQ(left, (std::vector<std::uint64_t>{10, 7, 1}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::ProviderError}));
  EXPECT_EQ(session.provider().request_count(), 4u);
}

TEST(RoundRecoveryTest, AContextOverflowIsCompactedThreeTimesThenEndsTheTurn) {
  SessionHarness session;
  const ProviderError overflow{.message = "HTTP 400: prompt is too long", .http_status = 400};
  for (int i = 0; i < 4; ++i) session.provider().push(ScriptedReply::fail(overflow));
  session.send(AgentCommand::SendMessage{"hi", {}});
  const auto turn = session.until_turn_complete();
  EXPECT_EQ(warnings(turn),
            (std::vector<std::string>{
                "context overflow on round 1 (attempt 0); compacting and retrying",
                "context overflow on round 1 (attempt 1); compacting and retrying",
                "context overflow on round 1 (attempt 2); compacting and retrying"}));
  std::vector<CompactionTrigger> triggers;
  for (const auto& compacted : all_of<AgentEvent::Compacted>(turn)) {
    triggers.push_back(compacted.trigger);
  }
  EXPECT_EQ(triggers, (std::vector<CompactionTrigger>{CompactionTrigger::Overflow{0},
                                                      CompactionTrigger::Overflow{1},
                                                      CompactionTrigger::Overflow{2}}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::ProviderError}));
  EXPECT_EQ(session.provider().request_count(), 4u);
}

TEST(RoundRecoveryTest, AFirstRateLimitPausesSilentlyAndTheSecondBacksOffAndSaysSo) {
  SessionHarness session;
  session.provider().push(ScriptedReply::fail(kSlowDown));
  session.provider().push(ScriptedReply::fail(kSlowDown));
  session.provider().push(text_reply("through"));
  session.send(AgentCommand::SendMessage{"hi", {}});
  expect_wait_and_pass(session, 1s);
  const auto limited = session.sink().wait_for<AgentEvent::RateLimited>();
  ASSERT_TRUE(limited);
  ASSERT_TRUE(limited->secs_until_reset);
  const std::uint64_t secs = *limited->secs_until_reset;
  // 6 s nominal, give or take a quarter.
  EXPECT_GE(secs, 4u);
  EXPECT_LE(secs, 8u);
  expect_wait_and_pass(session, std::chrono::seconds(secs));
  const auto turn = session.until_turn_complete();

  EXPECT_EQ(all_of<AgentEvent::RateLimited>(turn),
            (std::vector<AgentEvent::RateLimited>{{secs, "", "", std::nullopt, true}}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  EXPECT_EQ(session.hooks().pauses(), (std::vector<RateLimitPause>{{std::nullopt, 429, 1, false},
                                                                   {std::nullopt, 429, 2, false}}));
  // Rate-limit waits are not retries of the round.
  EXPECT_TRUE(all_of<AgentEvent::RetryScheduled>(turn).empty());
}

TEST(RoundRecoveryTest, TheSixthRateLimitWaitInARowStopsTheTurn) {
  SessionHarness session;
  ProviderError limited = kSlowDown;
  limited.retry_after = 2;
  for (int i = 0; i < 6; ++i) session.provider().push(ScriptedReply::fail(limited));
  session.send(AgentCommand::SendMessage{"hi", {}});
  for (int i = 0; i < 5; ++i) expect_wait_and_pass(session, 2s);
  const auto turn = session.until_turn_complete();
  std::vector<AgentEvent::RateLimited> expected(5, {2, "", "", std::nullopt, true});
  expected.push_back({std::nullopt, "", "", "slow down", false});
  EXPECT_EQ(all_of<AgentEvent::RateLimited>(turn), expected);
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::RateLimited}));
  EXPECT_TRUE(all_of<AgentEvent::Error>(turn).empty());
}

TEST(RoundRecoveryTest, RateLimitsThatCannotBeWaitedOutEndTheTurnAtOnce) {
  struct Case {
    std::string_view name;
    ProviderError error;
    bool after_partial_output;
    std::optional<RateLimitDecision> hook_decision;
    AgentEvent::RateLimited expected;
    std::size_t hook_asked;
  };
  const RateLimitDecision hook_stop = RateLimitDecision::Stop{3600, "15:00", "resets at"};
  ProviderError wait_two = kSlowDown;
  wait_two.retry_after = 2;
  const Case cases[] = {
      {"a spent quota, without asking the hooks",
       {.message = "HTTP 429: Insufficient Quota", .http_status = 429},
       false,
       std::nullopt,
       {std::nullopt, "", "", "Insufficient Quota", false},
       0},
      {"a hook that stops",
       kSlowDown,
       false,
       hook_stop,
       {3600, "15:00", "resets at", "slow down", false},
       1},
      {"a reset beyond two minutes",
       {.message = "HTTP 429: later", .http_status = 429, .retry_after = 600},
       false,
       std::nullopt,
       {600, "", "", "later", false},
       1},
      {"after partial output, even when it could wait",
       wait_two,
       true,
       std::nullopt,
       {2, "", "", "slow down", false},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session;
    session.hooks().rate_limit = [&c](const RateLimitPause&) {
      return c.hook_decision;
    };
    if (c.after_partial_output) {
      session.provider().push(
          ScriptedReply::events({StreamEvent::TextDelta{"partial"}, StreamEvent::Error{c.error}}));
    } else {
      session.provider().push(ScriptedReply::fail(c.error));
    }
    session.send(AgentCommand::SendMessage{"hi", {}});
    const auto turn = session.until_turn_complete();
    EXPECT_EQ(all_of<AgentEvent::RateLimited>(turn),
              (std::vector<AgentEvent::RateLimited>{c.expected}));
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::RateLimited}));
    EXPECT_EQ(session.hooks().pauses().size(), c.hook_asked);
    const auto messages = session.sync().messages;
    ASSERT_EQ(messages.size(), c.after_partial_output ? 2u : 1u);
    if (c.after_partial_output) {
      EXPECT_EQ(messages[1], Message::assistant("partial", {}));
    }
  }
}

TEST(RoundRecoveryTest, ARateLimitInsideAStreamBeforeAnyOutputIsWaitedOutAndRetried) {
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> retry_after;
    Duration expected_wait;
    std::vector<AgentEvent::RateLimited> expected_events;
  };
  const Case cases[] = {
      {"the first one without a hint pauses silently", std::nullopt, 1s, {}},
      {"a hint is waited for and announced", 2, 2s, {{2, "", "", std::nullopt, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session;
    ProviderError limited = kSlowDown;
    limited.retry_after = c.retry_after;
    session.provider().push(ScriptedReply::events({StreamEvent::Error{limited}}));
    session.provider().push(text_reply("through"));
    session.send(AgentCommand::SendMessage{"hi", {}});
    expect_wait_and_pass(session, c.expected_wait);
    const auto turn = session.until_turn_complete();

    EXPECT_EQ(all_of<AgentEvent::RateLimited>(turn), c.expected_events);
    EXPECT_TRUE(all_of<AgentEvent::Error>(turn).empty());
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
    EXPECT_EQ(session.hooks().pauses(),
              (std::vector<RateLimitPause>{{c.retry_after, 429, 1, false}}));
    EXPECT_EQ(session.provider().request_count(), 2u);
    // Nothing of the refused stream is stored, and the retried round keeps its number.
    const auto messages = session.sync().messages;
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].text, "through");
    EXPECT_EQ(messages[1].meta->round, 1u);
  }
}

TEST(RoundRecoveryTest, StallsBeforeAnyOutputAreRetriedOnlyWhileTheBudgetLasts) {
  struct Case {
    std::string_view name;
    Duration budget;
    std::vector<AgentEvent::RoundRetrying> expected_retries;
  };
  const std::string reason = "模型响应超时";
  const Case cases[] = {
      // The first stall spends 45 s of it; the retry's wait is cut to what is left.
      {"a little is left after the first stall", 45s + 100ms, {{2, reason, 0, 0}}},
      {"the first stall spends all of it", 45s, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(configured([&c](AgentBuilder builder) {
      builder.idle_timeout = 45s;
      builder.retry_budget = c.budget;
      return builder;
    }));
    std::vector<Sender<StreamEvent>> feeds;
    for (std::size_t i = 0; i <= c.expected_retries.size(); ++i) {
      auto [feed, reply] = ScriptedReply::live();
      feeds.push_back(std::move(feed));
      session.provider().push(std::move(reply));
    }
    session.send(AgentCommand::SendMessage{"hi", {}});
    expect_wait_and_pass(session, 45s);
    if (!c.expected_retries.empty()) {
      expect_wait_and_pass(session, 100ms);
      expect_wait_and_pass(session, 45s);
    }
    const auto turn = session.until_turn_complete();

    EXPECT_EQ(all_of<AgentEvent::RoundRetrying>(turn), c.expected_retries);
    ASSERT_GE(turn.size(), 2u);
    EXPECT_EQ(turn[turn.size() - 2],
              AgentEvent(AgentEvent::Error{"stream timeout after automatic reconnects",
                                           std::nullopt, std::nullopt, true, std::nullopt}));
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Timeout}));
    EXPECT_EQ(session.provider().request_count(), c.expected_retries.size() + 1);
  }
}

TEST(RoundRecoveryTest, EmptyRepliesAreRetriedOnlyWhileTheBudgetLasts) {
  SessionHarness session(configured([](AgentBuilder builder) {
    builder.retry_budget = 3s;
    return builder;
  }));
  for (int i = 0; i < 4; ++i) session.provider().push(ScriptedReply::events({StreamEvent::Done{}}));
  session.send(AgentCommand::SendMessage{"hi", {}});
  // The third wait would be 2 s; 1 s is all that is left.
  for (Duration wait : {1s, 1s, 1s}) expect_wait_and_pass(session, wait);
  const auto turn = session.until_turn_complete();

  EXPECT_EQ(warnings(turn), (std::vector<std::string>{
                                "模型返回空响应，1 秒后重试(1/5)...",
                                "模型返回空响应，1 秒后重试(2/5)...",
                                "模型返回空响应，1 秒后重试(3/5)...",
                            }));
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{
                "模型连续 5 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。",
                std::nullopt, std::nullopt, true, std::nullopt}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::ProviderError}));
  EXPECT_EQ(session.provider().request_count(), 4u);
}

TEST(RoundRecoveryTest, TheRetryNoticesAndTheFinalErrorFollowTheInterfaceLanguage) {
  const kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  SessionHarness session(configured([](AgentBuilder builder) {
    builder.retry_budget = 2s;
    return builder;
  }));
  for (int i = 0; i < 3; ++i) session.provider().push(ScriptedReply::events({StreamEvent::Done{}}));
  session.send(AgentCommand::SendMessage{"hi", {}});
  for (Duration wait : {1s, 1s}) expect_wait_and_pass(session, wait);
  const auto turn = session.until_turn_complete();

  EXPECT_EQ(warnings(turn), (std::vector<std::string>{
                                "The model returned an empty response; retrying in 1 s (1/5)...",
                                "The model returned an empty response; retrying in 1 s (2/5)...",
                            }));
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{
                "The model returned an empty response 5 times in a row (an occasional upstream "
                "fault, not the context length). Try again now or a little later.",
                std::nullopt, std::nullopt, true, std::nullopt}));
}

TEST(RoundRecoveryTest, AStallAfterOutputThatLeftNothingToStoreEndsTheTurnWithoutAReplay) {
  struct Case {
    std::string_view name;
    StreamEvent output;
    bool hooks_drop_text;
  };
  const Case cases[] = {
      {"a tool call still streaming", StreamEvent::ToolCallDelta{0, "c1", "write", "{\"pa"}, false},
      {"text the hooks removed", StreamEvent::TextDelta{"secret"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(configured([](AgentBuilder builder) {
      builder.idle_timeout = 30s;
      return builder;
    }));
    std::promise<void> text_dropped;
    if (c.hooks_drop_text) {
      session.hooks().edit_text_delta = [&text_dropped](std::string& text) {
        text.clear();
        text_dropped.set_value();
      };
    }
    auto [feed, reply] = ScriptedReply::live();
    session.provider().push(std::move(reply));
    session.send(AgentCommand::SendMessage{"hi", {}});
    (void)feed.send(c.output);
    // Time moves only once the output was read, so the silence that ends the turn follows it.
    if (c.hooks_drop_text) {
      ASSERT_EQ(text_dropped.get_future().wait_for(kelvane::testing::kRealTimeLimit),
                std::future_status::ready);
    } else {
      ASSERT_TRUE(session.sink().wait_for<AgentEvent::ToolCallStreaming>());
    }
    expect_wait_and_pass(session, 30s);
    const auto turn = session.until_turn_complete();

    ASSERT_GE(turn.size(), 2u);
    EXPECT_EQ(turn[turn.size() - 2],
              AgentEvent(AgentEvent::Error{
                  "stream timeout after partial response; to avoid duplicate output or tool "
                  "execution, the request was not replayed; partial response preserved",
                  std::nullopt, std::nullopt, true, std::nullopt}));
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Timeout}));
    EXPECT_TRUE(all_of<AgentEvent::StreamRecovery>(turn).empty());
    EXPECT_EQ(session.provider().request_count(), 1u);
    EXPECT_EQ(session.sync().messages, (std::vector<Message>{Message::user("hi")}));
  }
}

TEST(RoundRecoveryTest, AStreamSilentFromTheStartIsReopenedFiveTimesThenEndsTheTurn) {
  SessionHarness session(configured([](AgentBuilder builder) {
    builder.idle_timeout = 45s;  // also the first-event limit, none being set
    return builder;
  }));
  std::vector<Sender<StreamEvent>> feeds;
  for (int i = 0; i < 6; ++i) {
    auto [feed, reply] = ScriptedReply::live();
    feeds.push_back(std::move(feed));
    session.provider().push(std::move(reply));
  }
  session.send(AgentCommand::SendMessage{"hi", {}});
  for (int i = 0; i < 6; ++i) {
    expect_wait_and_pass(session, 45s);
    if (i < 5) expect_wait_and_pass(session, 200ms * (1 << i));
  }
  const auto turn = session.until_turn_complete();

  const std::string reason = "模型响应超时";
  EXPECT_EQ(all_of<AgentEvent::RoundRetrying>(turn),
            (std::vector<AgentEvent::RoundRetrying>{{2, reason, 0, 555},
                                                    {3, reason, 0, 509},
                                                    {4, reason, 0, 464},
                                                    {5, reason, 1, 418},
                                                    {6, reason, 3, 372}}));
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{"stream timeout after automatic reconnects", std::nullopt,
                                         std::nullopt, true, std::nullopt}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Timeout}));
  EXPECT_EQ(session.sync().messages, (std::vector<Message>{Message::user("hi")}));
}

TEST(RoundRecoveryTest, AStreamThatStallsAfterTextIsContinuedOnceThenEndsTheTurn) {
  SessionHarness session(configured([](AgentBuilder builder) {
    builder.idle_timeout = 30s;
    return builder;
  }));
  auto [first_feed, first] = ScriptedReply::live();
  auto [second_feed, second] = ScriptedReply::live();
  session.provider().push(std::move(first));
  session.provider().push(std::move(second));
  session.send(AgentCommand::SendMessage{"write it", {}});
  (void)first_feed.send(StreamEvent::TextDelta{"Part one. "});
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::TextDelta>());
  expect_wait_and_pass(session, 30s);
  ASSERT_TRUE(session.provider().wait_for_requests(2));
  (void)second_feed.send(StreamEvent::TextDelta{"Part two."});
  ASSERT_TRUE(session.sink().wait_for(
      [](const AgentEvent& e) { return e == AgentEvent(AgentEvent::TextDelta{"Part two."}); }));
  expect_wait_and_pass(session, 30s);
  const auto turn = session.until_turn_complete();

  EXPECT_EQ(all_of<AgentEvent::StreamRecovery>(turn),
            (std::vector<AgentEvent::StreamRecovery>{{1, 1, false}}));
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{
                "stream timed out again after one safe continuation; current progress was "
                "preserved; send 'continue' to resume",
                std::nullopt, std::nullopt, true, std::nullopt}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Timeout}));
  const Message recovery = Message::synthetic_user(
      "[The previous assistant stream was interrupted. The preserved assistant messages and "
      "paired tool results above are authoritative. Continue from that saved progress. Do not "
      "repeat completed tool calls or restart the task.]");
  EXPECT_EQ(session.sync().messages,
            (std::vector<Message>{Message::user("write it"), Message::assistant("Part one. ", {}),
                                  recovery, Message::assistant("Part two.", {})}));
  // The continuation is a round of its own.
  const auto rounds = session.hooks().rounds();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[1].round, 2u);
}

TEST(RoundRecoveryTest, AnInterruptedStreamIsContinuedOnlyWhereNothingCanRunTwice) {
  struct Case {
    std::string_view name;
    std::vector<StreamEvent> broken;
    std::vector<std::string> expected_tail;
    StopReason expected;
  };
  const ProviderError interrupted{.message = "connection reset",
                                  .code = "stream_transport_interrupted"};
  ProviderError with_status = interrupted;
  with_status.http_status = 502;
  const Case cases[] = {
      {"after visible text",
       {StreamEvent::TextDelta{"Half"}, StreamEvent::Error{interrupted}},
       {"StreamRecovery", "StreamOpened", "TextDelta", "TextDelta", "Usage", "StreamRecovery",
        "TurnComplete"},
       StopReason::Stopped},
      {"with a status from the service",
       {StreamEvent::TextDelta{"Half"}, StreamEvent::Error{with_status}},
       {"TextDelta", "Error", "TurnComplete"},
       StopReason::ProviderError},
      {"before any text",
       {StreamEvent::Error{interrupted}},
       {"StreamOpened", "Error", "TurnComplete"},
       StopReason::ProviderError},
      {"while a tool call streamed",
       {StreamEvent::TextDelta{"Half"}, StreamEvent::ToolCallDelta{0, "c1", "probe", "{"},
        StreamEvent::Error{interrupted}},
       {"ToolCallStreaming", "Error", "TurnComplete"},
       StopReason::ProviderError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session;
    session.provider().push(ScriptedReply::events(c.broken));
    session.provider().push(text_reply("the rest"));
    session.send(AgentCommand::SendMessage{"hi", {}});
    const auto turn = session.until_turn_complete();
    const auto names = kinds(turn);
    ASSERT_GE(names.size(), c.expected_tail.size());
    EXPECT_EQ(std::vector<std::string>(
                  names.end() - static_cast<std::ptrdiff_t>(c.expected_tail.size()), names.end()),
              c.expected_tail);
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{c.expected}));
    if (c.expected == StopReason::Stopped) {
      EXPECT_EQ(all_of<AgentEvent::StreamRecovery>(turn),
                (std::vector<AgentEvent::StreamRecovery>{{1, 1, false}, {1, 1, true}}));
    }
  }
}

TEST(RoundRecoveryTest, AContinuationAfterAConfirmedBatchReplaysItsResultsInsteadOfRunningAgain) {
  auto write = std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = "write", .parallel_safe = false, .result = ToolResult{.output = "written"}});
  SessionHarness session(SessionHarness::Options{.tools = {write}});
  const ProviderError interrupted{.message = "connection reset",
                                  .code = "stream_transport_interrupted"};
  session.provider().push(tool_call_reply("c1", "write", R"({"n":1})"));
  session.provider().push(ScriptedReply::events({StreamEvent::Error{interrupted}}));
  session.provider().push(tool_call_reply("c2", "write", R"({"n": 1})"));
  session.provider().push(text_reply("done"));
  session.send(AgentCommand::SendMessage{"write once", {}});
  const auto turn = session.until_turn_complete();

  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  EXPECT_EQ(write->started(), 1u);
  const auto results = all_of<AgentEvent::ToolCallResult>(turn);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].result.output,
            "[Recovery: confirmed result reused; tool not executed again]\nwritten");
}

TEST(RoundRecoveryTest, EmptyRepliesAreRetriedFiveTimesThenEndTheTurn) {
  SessionHarness session;
  session.provider().push(ScriptedReply::events({StreamEvent::Unparsable{}, StreamEvent::Done{}}));
  for (int i = 0; i < 5; ++i) session.provider().push(ScriptedReply::events({StreamEvent::Done{}}));
  session.send(AgentCommand::SendMessage{"hi", {}});
  for (Duration wait : {1s, 1s, 2s, 2s, 3s}) expect_wait_and_pass(session, wait);
  const auto turn = session.until_turn_complete();

  EXPECT_EQ(warnings(turn), (std::vector<std::string>{
                                "响应格式异常，1 秒后重试(1/5)...",
                                "模型返回空响应，1 秒后重试(2/5)...",
                                "模型返回空响应，2 秒后重试(3/5)...",
                                "模型返回空响应，2 秒后重试(4/5)...",
                                "模型返回空响应，3 秒后重试(5/5)...",
                            }));
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{
                "模型连续 5 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。",
                std::nullopt, std::nullopt, true, std::nullopt}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::ProviderError}));
  EXPECT_EQ(session.provider().request_count(), 6u);
}

TEST(RoundRecoveryTest, CancellingDuringARetryWaitCancelsTheTurn) {
  SessionHarness session;
  session.provider().push(ScriptedReply::fail(kUnavailable));
  session.send(AgentCommand::SendMessage{"hi", {}});
  ASSERT_TRUE(session.clock().wait_for_pending(1));
  session.send(AgentCommand::Cancel{});
  const auto turn = session.until_turn_complete();
  const auto names = kinds(turn);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"TurnCancelled", "TurnComplete"}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));
  EXPECT_EQ(session.provider().request_count(), 1u);
}

}  // namespace
}  // namespace vintrel::kernel
