// Round recovery through a whole session: retried failures, rate limits and empty replies.
#include "engine/kernel/agent/round_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/scoped_locale.h"

#include "tests/engine/kernel/agent/round_recovery_support.h"
#include "tests/engine/kernel/agent/session_harness.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ScriptedReply;
using namespace std::chrono_literals;
using testing::all_of;
using testing::configured;
using testing::expect_wait_and_pass;
using testing::kinds;
using testing::kSlowDown;
using testing::kUnavailable;
using testing::SessionHarness;
using testing::text_reply;
using testing::warnings;

// The waits double from 3 s to 6 s and 12 s. With three retries after the first attempt, the
// fourth failure is final.
TEST(RoundRecoveryTest, ARetryableFailureIsRetriedThreeTimesThenEndsTheTurn) {
  SessionHarness session;
  for (int i = 0; i < 4; ++i) session.provider().push(ScriptedReply::fail(kUnavailable));
  session.send(AgentCommand::SendMessage{"hi", {}});
  // Each wait has to be seen and passed before the next request can fail, so the order of these
  // durations is part of the check.
  for (Duration wait : {3s, 6s, 12s}) expect_wait_and_pass(session, wait);
  const auto turn = session.until_turn_complete();

  const std::string reason = "上游服务暂时不可用";
  EXPECT_EQ(all_of<AgentEvent::RetryScheduled>(turn),
            (std::vector<AgentEvent::RetryScheduled>{
                {reason, 3, 1, 3}, {reason, 6, 2, 3}, {reason, 12, 3, 3}}));
  // The first number is the attempt about to start, and the last is the budget left before the
  // wait is taken off: 600, then 600 - 3 = 597, then 597 - 6 = 591.
  EXPECT_EQ(all_of<AgentEvent::RoundRetrying>(turn),
            (std::vector<AgentEvent::RoundRetrying>{
                {2, reason, 3, 600}, {3, reason, 6, 597}, {4, reason, 12, 591}}));
  ASSERT_GE(turn.size(), 2u);
  // The error comes just before TurnComplete and still says it is retryable, although the retries
  // are used up.
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{"HTTP 503: busy", std::nullopt, 503, true, true}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::ProviderError}));
  // The hooks hear of the error once, at the end, and not for each failed attempt.
  EXPECT_EQ(session.hooks().errors(), (std::vector<std::string>{"HTTP 503: busy"}));
  // A retried round keeps its number.
  for (const RoundContext& round : session.hooks().rounds()) EXPECT_EQ(round.round, 1u);
  EXPECT_EQ(session.provider().request_count(), 4u);
}

// The third wait would be 12 s, but 10 - 3 - 6 leaves 1 s, so it is cut to that. The next failure
// finds the budget empty and ends the turn.
TEST(RoundRecoveryTest, TheRetryBudgetCutsTheLastWaitAndThenEndsTheTurn) {
  SessionHarness session(configured([](AgentBuilder builder) {
    builder.retry_budget = 10s;
    // Set well above the three retries that happen, so that the budget and not the count is what
    // stops them.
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
  // Each value is taken before its own wait: 10, 10 - 3 = 7 and 7 - 6 = 1.
  EXPECT_EQ(left, (std::vector<std::uint64_t>{10, 7, 1}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::ProviderError}));
  EXPECT_EQ(session.provider().request_count(), 4u);
}

// Compaction takes the place of waiting here: the clock is never moved, and each retry follows
// directly on a compaction.
TEST(RoundRecoveryTest, AContextOverflowIsCompactedThreeTimesThenEndsTheTurn) {
  SessionHarness session;
  // No error code is set, so the overflow has to be recognised from the status and the message.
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
  // The triggers count from zero, matching the attempt numbers in the warnings, so the three
  // compactions carry 0, 1 and 2.
  EXPECT_EQ(triggers, (std::vector<CompactionTrigger>{CompactionTrigger::Overflow{0},
                                                      CompactionTrigger::Overflow{1},
                                                      CompactionTrigger::Overflow{2}}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::ProviderError}));
  EXPECT_EQ(session.provider().request_count(), 4u);
}

// Without a hint from the provider, the first limit costs a fixed 1 s and sends no event. Only
// from the second on is the wait longer, varied and announced.
TEST(RoundRecoveryTest, AFirstRateLimitPausesSilentlyAndTheSecondBacksOffAndSaysSo) {
  SessionHarness session;
  session.provider().push(ScriptedReply::fail(kSlowDown));
  session.provider().push(ScriptedReply::fail(kSlowDown));
  session.provider().push(text_reply("through"));
  session.send(AgentCommand::SendMessage{"hi", {}});
  expect_wait_and_pass(session, 1s);
  // The event must be awaited before time moves on, because it is the only place where the test
  // can learn the length of the varied wait.
  const auto limited = session.sink().wait_for<AgentEvent::RateLimited>();
  ASSERT_TRUE(limited);
  ASSERT_TRUE(limited->secs_until_reset);
  const std::uint64_t secs = *limited->secs_until_reset;
  // 6 s nominal, give or take a quarter.
  EXPECT_GE(secs, 4u);
  // A quarter of 6 s is 1.5 s, so the wait lies between 4.5 s and 7.5 s; the bounds of 4 and 8
  // leave room for rounding to whole seconds.
  EXPECT_LE(secs, 8u);
  expect_wait_and_pass(session, std::chrono::seconds(secs));
  const auto turn = session.until_turn_complete();

  // Exactly one event in the whole turn proves that the first pause was silent.
  EXPECT_EQ(all_of<AgentEvent::RateLimited>(turn),
            (std::vector<AgentEvent::RateLimited>{{secs, "", "", std::nullopt, true}}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  // The hooks are consulted for both limits, even the silent one, and see the count in a row rise
  // from 1 to 2.
  EXPECT_EQ(session.hooks().pauses(), (std::vector<RateLimitPause>{{std::nullopt, 429, 1, false},
                                                                   {std::nullopt, 429, 2, false}}));
  // Rate-limit waits are not retries of the round.
  EXPECT_TRUE(all_of<AgentEvent::RetryScheduled>(turn).empty());
}

TEST(RoundRecoveryTest, TheSixthRateLimitWaitInARowStopsTheTurn) {
  SessionHarness session;
  ProviderError limited = kSlowDown;
  // A hint replaces the varied backoff, so all five waits last exactly 2 s and the first one is
  // announced as well.
  limited.retry_after = 2;
  for (int i = 0; i < 6; ++i) session.provider().push(ScriptedReply::fail(limited));
  session.send(AgentCommand::SendMessage{"hi", {}});
  for (int i = 0; i < 5; ++i) expect_wait_and_pass(session, 2s);
  const auto turn = session.until_turn_complete();
  std::vector<AgentEvent::RateLimited> expected(5, {2, "", "", std::nullopt, true});
  // The last event differs from the five before it: it names no waiting time, carries the
  // provider's message and has its final flag false because nothing more is waited for.
  expected.push_back({std::nullopt, "", "", "slow down", false});
  EXPECT_EQ(all_of<AgentEvent::RateLimited>(turn), expected);
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::RateLimited}));
  // The RateLimited event already explains the end, so no separate Error event is sent.
  EXPECT_TRUE(all_of<AgentEvent::Error>(turn).empty());
}

// None of these cases moves the clock, so the turn has to end without waiting.
TEST(RoundRecoveryTest, RateLimitsThatCannotBeWaitedOutEndTheTurnAtOnce) {
  struct Case {
    std::string_view name;
    ProviderError error;
    // Chooses how the error arrives: inside a stream after some text, or as a request that fails
    // outright.
    bool after_partial_output;
    // An empty value leaves the decision to the engine's own rules.
    std::optional<RateLimitDecision> hook_decision;
    AgentEvent::RateLimited expected;
    std::size_t hook_asked;
  };
  const RateLimitDecision hook_stop = RateLimitDecision::Stop{3600, "15:00", "resets at"};
  ProviderError wait_two = kSlowDown;
  wait_two.retry_after = 2;
  // A spent quota is recognised before the hooks are asked, hence the count of 0. The 600 s reset
  // is over the limit of 120 s, yet the event still reports it. The 2 s hint would normally be
  // waited out, but here text has already been streamed.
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
    // The reference to the case stays valid, since the session lives only inside this pass of the
    // loop.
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
    // The user's message is always stored; the text that arrived before the limit adds an
    // assistant message after it.
    ASSERT_EQ(messages.size(), c.after_partial_output ? 2u : 1u);
    if (c.after_partial_output) {
      EXPECT_EQ(messages[1], Message::assistant("partial", {}));
    }
  }
}

// As long as nothing has been streamed, a limit reported inside the stream is treated like a
// refused request, and the same round can start again.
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
    // The request itself succeeds and the limit is the stream's first event, unlike a scripted
    // fail().
    session.provider().push(ScriptedReply::events({StreamEvent::Error{limited}}));
    session.provider().push(text_reply("through"));
    session.send(AgentCommand::SendMessage{"hi", {}});
    expect_wait_and_pass(session, c.expected_wait);
    const auto turn = session.until_turn_complete();

    EXPECT_EQ(all_of<AgentEvent::RateLimited>(turn), c.expected_events);
    EXPECT_TRUE(all_of<AgentEvent::Error>(turn).empty());
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
    // The hooks receive the hint just as the provider gave it, or an empty value where there was
    // none.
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

// Time spent in a stall counts against the retry budget along with the waits. With 45.1 s, the
// first stall leaves 0.1 s for the wait before one retry; with 45 s, nothing is left and no retry
// follows.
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
    // The sending ends are held until the case is over, so that the streams stay open but silent
    // and run into the idle timeout instead of ending.
    std::vector<Sender<StreamEvent>> feeds;
    // The bound is inclusive because the first attempt needs a stream as well as each retry.
    for (std::size_t i = 0; i <= c.expected_retries.size(); ++i) {
      auto [feed, reply] = ScriptedReply::live();
      feeds.push_back(std::move(feed));
      session.provider().push(std::move(reply));
    }
    session.send(AgentCommand::SendMessage{"hi", {}});
    expect_wait_and_pass(session, 45s);
    if (!c.expected_retries.empty()) {
      // The cut wait of 100 ms comes first, and then the second stream stalls for the full 45 s.
      expect_wait_and_pass(session, 100ms);
      expect_wait_and_pass(session, 45s);
    }
    const auto turn = session.until_turn_complete();

    EXPECT_EQ(all_of<AgentEvent::RoundRetrying>(turn), c.expected_retries);
    ASSERT_GE(turn.size(), 2u);
    EXPECT_EQ(turn[turn.size() - 2],
              AgentEvent(AgentEvent::Error{"stream timeout after automatic reconnects",
                                           std::nullopt, std::nullopt, true, std::nullopt}));
    // A stall ends the turn as Timeout, while repeated failures and empty replies end it as
    // ProviderError.
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Timeout}));
    EXPECT_EQ(session.provider().request_count(), c.expected_retries.size() + 1);
  }
}

// The waits of 1 s, 1 s and 1 s use up the 3 s budget, so the fourth empty reply ends the turn
// although the count would allow five retries.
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

  // The third notice gives the wait as cut to the budget, 1 s, and not the 2 s it would otherwise
  // be.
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
  // Declared before the session so that it is still in force while the session runs and is torn
  // down. The tests without it expect the Chinese texts.
  const kelvane::testing::ScopedLocale english(vintrel::i18n::Locale::English);
  SessionHarness session(configured([](AgentBuilder builder) {
    // Two waits of 1 s spend this budget, which keeps the script down to three empty replies.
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

// The waits grow slowly, 1, 1, 2, 2 and 3 s, and their sum of 9 s stays far below the default
// budget of 600 s, so here the count is the limit.
TEST(RoundRecoveryTest, EmptyRepliesAreRetriedFiveTimesThenEndTheTurn) {
  SessionHarness session;
  // An unparsable stream gets its own wording but shares the counter with empty replies: it takes
  // 1/5 and the next empty reply 2/5.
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
  // The first request and five retries make six.
  EXPECT_EQ(session.provider().request_count(), 6u);
}

TEST(RoundRecoveryTest, CancellingDuringARetryWaitCancelsTheTurn) {
  SessionHarness session;
  session.provider().push(ScriptedReply::fail(kUnavailable));
  session.send(AgentCommand::SendMessage{"hi", {}});
  // The cancel must arrive during the wait, so the test first makes sure that the wait has begun.
  // The clock is never moved, so only the cancel can end it.
  ASSERT_TRUE(session.clock().wait_for_pending(1));
  session.send(AgentCommand::Cancel{});
  const auto turn = session.until_turn_complete();
  const auto names = kinds(turn);
  // The order matters: the cancellation is announced first, and TurnComplete remains the last
  // event of the turn.
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
            (std::vector<std::string>{"TurnCancelled", "TurnComplete"}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));
  // A count of one shows that the pending retry was dropped and not sent early.
  EXPECT_EQ(session.provider().request_count(), 1u);
}

}  // namespace
}  // namespace vintrel::kernel
