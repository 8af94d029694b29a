// The goal's evaluator against a scripted model on the manual clock: the request it sends, the
// tokens it counts, how a stalled, failing, cancelled or silent model ends an evaluation, the
// verdict line it reads and the provider errors that end a goal.
#include "app/kernel_host/goal/evaluator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/scripted_provider.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::goal {
namespace {

using session_store::GoalReasonCode;
using testing::ScriptedProvider;
using testing::ScriptedReply;
using vintrel::kernel::Role;
using vintrel::kernel::StreamEvent;

constexpr std::string_view kVerdictLine = "Verdict: no Code: tests_failing Reason: 2 tests fail";

class EvaluatorTest : public ::testing::Test {
 protected:
  GoalEvaluator evaluator() { return GoalEvaluator(provider_, clock_); }

  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<vintrel::ManualClock> clock_ = std::make_shared<vintrel::ManualClock>();
};

TEST_F(EvaluatorTest, SendsTheInstructionAndTheGoalWithItsEvidence) {
  EXPECT_EQ(kEvaluatorInstruction.size(), 1227u);
  provider_->push(ScriptedReply::events(
      {StreamEvent::TextDelta{"Looked at it.\n"}, StreamEvent::TextDelta{std::string(kVerdictLine)},
       StreamEvent::Usage{{.prompt = 900, .completion = 40}},
       StreamEvent::Usage{{.prompt = 1000, .completion = 30}}, StreamEvent::Done{}}));
  const EvalMsg result = evaluator().evaluate("修好 \"登录\"", R"({"touched_files":["a"]})", {});

  const auto requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].messages.size(), 2u);
  EXPECT_EQ(requests[0].messages[0].role, Role::System);
  EXPECT_EQ(requests[0].messages[0].text, kEvaluatorInstruction);
  EXPECT_EQ(requests[0].messages[1].role, Role::User);
  EXPECT_EQ(requests[0].messages[1].text,
            R"({"goal":"修好 \"登录\"","evidence":{"touched_files":["a"]}})");
  EXPECT_TRUE(requests[0].tools.empty());

  ASSERT_TRUE(std::holds_alternative<EvaluatorVerdict>(result.verdict));
  EXPECT_EQ(std::get<EvaluatorVerdict>(result.verdict),
            (EvaluatorVerdict{"2 tests fail", false, GoalReasonCode::TestsFailing}));
  EXPECT_EQ(result.tokens, 1040u);  // the largest prompt and completion counts seen
  EXPECT_FALSE(result.tokens_estimated);
}

TEST_F(EvaluatorTest, WithoutUsageTheTokensAreEstimated) {
  const std::string reply = "Verdict: yes Code: met Reason: done";
  provider_->push(ScriptedReply::events({StreamEvent::TextDelta{reply}}));
  const EvalMsg result = evaluator().evaluate("g", "{}", {});
  const std::size_t user = std::string_view(R"({"goal":"g","evidence":{}})").size();
  EXPECT_EQ(result.tokens, (user + reply.size() + 1227) / 4);
  EXPECT_TRUE(result.tokens_estimated);
}

TEST_F(EvaluatorTest, AStalledStreamIsJudgedOnWhatArrived) {
  auto [feed, reply] = ScriptedReply::live();
  provider_->push(std::move(reply));
  ASSERT_FALSE(feed.send(StreamEvent::TextDelta{std::string(kVerdictLine)}));
  std::optional<EvalMsg> result;
  std::jthread worker([&] { result = evaluator().evaluate("g", "{}", {}); });
  clock_->wait_for_sleepers(1);
  clock_->advance(kEvaluatorEventLimit);
  worker.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::holds_alternative<EvaluatorVerdict>(result->verdict));
}

TEST_F(EvaluatorTest, FailuresGiveNoVerdictAndNoTokens) {
  provider_->push(ScriptedReply::fail({.message = "HTTP 500", .http_status = 500}));
  const EvalMsg failed = evaluator().evaluate("g", "{}", {});
  EXPECT_EQ(std::get<EvaluatorFailure>(failed.verdict).message, "HTTP 500");
  EXPECT_EQ(failed.tokens, 0u);
  EXPECT_FALSE(failed.tokens_estimated);

  vintrel::CancellationToken cancelled;
  cancelled.cancel();
  const EvalMsg abandoned = evaluator().evaluate("g", "{}", cancelled);
  EXPECT_EQ(std::get<EvaluatorFailure>(abandoned.verdict).message, kEvaluationCancelled);
  EXPECT_EQ(provider_->request_count(), 1u);  // nothing was asked

  // A reply without a verdict line counts its tokens but gives no verdict.
  provider_->push(ScriptedReply::events({StreamEvent::TextDelta{"I think so."}}));
  const EvalMsg unclear = evaluator().evaluate("g", "{}", {});
  EXPECT_EQ(std::get<EvaluatorFailure>(unclear.verdict).message, kNoVerdictLine);
  EXPECT_GT(unclear.tokens, 0u);

  const EvalMsg no_model = GoalEvaluator(nullptr, clock_).evaluate("g", "{}", {});
  EXPECT_EQ(std::get<EvaluatorFailure>(no_model.verdict).message, kNoEvaluatorModel);
}

TEST_F(EvaluatorTest, AStartedEvaluationReportsOnceWithItsGenerationAndId) {
  auto [results, inbox] = vintrel::Channel<EvalMsg>::open();
  GoalEvaluator judge = evaluator();
  provider_->push(ScriptedReply::text(std::string(kVerdictLine)));
  judge.start(
      {.objective = "g", .evidence_json = "{}", .cancel = {}, .generation = 4, .evaluation_id = 2},
      results);
  auto message = inbox.receive_for(vintrel::Clock::real(), kelvane::testing::kRealTimeLimit, {});
  ASSERT_TRUE(message);
  EXPECT_EQ(message->generation, 4u);
  EXPECT_EQ(message->evaluation_id, 2u);
  EXPECT_TRUE(std::holds_alternative<EvaluatorVerdict>(message->verdict));
}

TEST_F(EvaluatorTest, AModelThatNeverAnswersFailsAtTheLimit) {
  auto [results, inbox] = vintrel::Channel<EvalMsg>::open();
  GoalEvaluator judge = evaluator();
  provider_->push(ScriptedReply::hang_until_cancelled());
  judge.start(
      {.objective = "g", .evidence_json = "{}", .cancel = {}, .generation = 1, .evaluation_id = 1},
      results);
  ASSERT_TRUE(provider_->wait_for_requests(1));
  clock_->wait_for_sleepers(1);  // the limit's watch
  clock_->advance(kEvaluationLimit - std::chrono::seconds(1));
  EXPECT_FALSE(inbox.try_receive());
  clock_->advance(std::chrono::seconds(1));
  auto message = inbox.receive_for(vintrel::Clock::real(), kelvane::testing::kRealTimeLimit, {});
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<EvaluatorFailure>(message->verdict).message, kEvaluationTimedOut);
  EXPECT_EQ(message->evaluation_id, 1u);
  // The abandoned request ends and sends nothing more.
  judge = GoalEvaluator(nullptr, clock_);
  EXPECT_FALSE(inbox.try_receive());
}

TEST_F(EvaluatorTest, AnEvaluatorThatGoesSendsNothing) {
  auto [results, inbox] = vintrel::Channel<EvalMsg>::open();
  {
    GoalEvaluator judge = evaluator();
    provider_->push(ScriptedReply::hang_until_cancelled());
    judge.start({.objective = "g", .evidence_json = "{}", .cancel = {}}, results);
    ASSERT_TRUE(provider_->wait_for_requests(1));
  }
  EXPECT_FALSE(inbox.try_receive());
}

TEST(ParseEvaluatorResponseTest, ReadsTheLastNonBlankLine) {
  struct Case {
    std::string_view reply;
    std::optional<EvaluatorVerdict> verdict;
  };
  using enum GoalReasonCode;
  const Case cases[] = {
      {kVerdictLine, EvaluatorVerdict{"2 tests fail", false, TestsFailing}},
      {"VERDICT: YES", EvaluatorVerdict{"", true, Other}},
      {"verdict: nope", std::nullopt},
      {"Verdict:yes", EvaluatorVerdict{"", true, Other}},
      {"Verdict: yesterday", std::nullopt},
      {"Verdict: maybe Code: met", std::nullopt},
      {"Reasoning first.\r\n  Verdict: yes Code: MET Reason: All Green  \r\n\n \n",
       EvaluatorVerdict{"All Green", true, Met}},
      {"Verdict: yes Code: met Reason: done\nThanks!", std::nullopt},
      {"Verdict: no Reason: x Code: met", EvaluatorVerdict{"x Code: met", false, Other}},
      {"Verdict: no Code: evaluator_error Reason: r", EvaluatorVerdict{"r", false, Other}},
      {"Verdict: no Code: validation_missing", EvaluatorVerdict{"", false, ValidationMissing}},
      {"Verdict: no Code: Unfinished_Work Reason: 还差一步",
       EvaluatorVerdict{"还差一步", false, UnfinishedWork}},
      {"Verdict: no code: tool_failed reason: grep broke",
       EvaluatorVerdict{"grep broke", false, ToolFailed}},
      {"The verdict: yes", std::nullopt},
      {"", std::nullopt},
      {"\n \n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reply));
    EXPECT_EQ(parse_evaluator_response(c.reply), c.verdict);
  }
}

TEST(UnrecoverableProviderErrorTest, RefusedKeysMissingModelsAndSpentQuotas) {
  struct Case {
    std::string_view message;
    std::optional<std::uint16_t> status;
    std::optional<std::string_view> code;
    bool unrecoverable;
  };
  const Case cases[] = {
      {"unauthorised", 401, std::nullopt, true},
      {"forbidden", 403, std::nullopt, true},
      {"no such model", 404, std::nullopt, true},
      {"payment required", 402, std::nullopt, false},
      {"insufficient_quota: top up", 402, std::nullopt, true},
      {"Monthly Quota Exceeded", std::nullopt, std::nullopt, true},
      {"your balance too low", std::nullopt, std::nullopt, true},
      {"本月额度已耗尽", std::nullopt, std::nullopt, true},
      {"配额用完了", std::nullopt, std::nullopt, true},
      {"额度不足", std::nullopt, std::nullopt, false},
      {"HTTP 401 Unauthorized", std::nullopt, std::nullopt, true},
      {"upstream said HTTP 401", std::nullopt, std::nullopt, false},
      {"server overloaded", 529, std::nullopt, false},
      {"rate limited", 429, "rate_limit_exceeded", false},
      {"bad", 400, "Invalid_API_Key", true},
      {"bad", 400, "model_not_found", true},
      {"bad", 400, "permission_denied_for_org", true},
      {"timed out", std::nullopt, "timeout", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    EXPECT_EQ(is_unrecoverable_provider_error(c.message, c.status, c.code), c.unrecoverable);
  }
}

}  // namespace
}  // namespace kelvane::goal
