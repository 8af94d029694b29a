/*
 * Checks one-shot agent runs by comparing the Outcome they hand back. Most tests script a provider
 * with replies for the model requests, go through the shared run helper and end in
 * run_to_completion, while the middleware and tools defined here supply approvals, stops and
 * exceptions. Host requests made on the way are answered by the AutoRespond policy, so no live
 * host is needed. The functions that turn gathered output into a final Outcome are also called
 * directly, for abnormal ends and for timeouts. The time limit test builds its own agent, because
 * it must hold the clock and move it.
 */
#include "engine/kernel/agent/one_shot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using kelvane::testing::WatchedClock;
using testing::AskingTool;

// Asks the host to approve every call and lets it run only on {"decision": "allow"}.
class ApprovalGate final : public ToolMiddleware {
 public:
  BeforeOutcome before(ToolCall& call, const Tool&, const RequestCtx& requests) override {
    const json::Json answer =
        requests.requester().request("approval", json::Json{{"tool", call.name}});
    // The object check comes first because value() looks up a key; an answer of another shape, or
    // one without a decision, counts as a denial.
    if (answer.is_object() && answer.value("decision", "") == "allow")
      return BeforeOutcome::Allow{};
    return BeforeOutcome::deny("the host said no");
  }
};

// Denies every call and ends the turn with a notice.
class StopEverything final : public ToolMiddleware {
 public:
  BeforeOutcome before(ToolCall&, const Tool&, const RequestCtx&) override {
    // The first string becomes the text of the blocked call's result, "blocked: over budget"; the
    // notice with its value 42 travels separately and comes back in Outcome::policy_notice.
    return BeforeOutcome::DenyAndStopWithNotice{"over budget", {"Budget exhausted", 42}};
  }
};

class ThrowingTool final : public Tool {
 public:
  std::string name() const override { return "explode"; }
  std::string description() const override { return "Breaks its contract."; }
  json::Json parameters_schema() const override { return json::Json{{"type", "object"}}; }
  ToolResult execute(std::string_view, const ToolContext&) override {
    // The exception leaves execute() instead of becoming an error result, so it ends the whole run
    // and not just this call.
    throw std::runtime_error("boom");
  }
};

// Builds a one-shot agent over `provider` with `tools` and runs it.
Outcome run(const std::shared_ptr<ScriptedProvider>& provider,
            const std::vector<std::shared_ptr<Tool>>& tools, AutoRespond policy,
            std::shared_ptr<ToolMiddleware> middleware = nullptr) {
  ToolRegistry registry;
  std::vector<std::string> names;
  for (const std::shared_ptr<Tool>& tool : tools) {
    registry.register_tool(tool);
    // Mounting goes by name, so the names are collected while registering and every tool passed in
    // gets mounted.
    names.push_back(tool->name());
  }
  AgentBuilder builder;
  // Nothing here moves this clock on, so a script passed to this helper should not lead to a timed
  // wait, such as the pause before a retry.
  builder.clock = std::make_shared<ManualClock>();
  builder = std::move(builder).provider(provider).tools(registry.mount(names));
  if (middleware) builder = std::move(builder).middleware(std::move(middleware));
  auto agent = std::move(builder).build();
  EXPECT_TRUE(agent);
  return std::move(*agent).run_to_completion("do the task", policy);
}

// The kind of request makes no difference to the answer. That is why a tool asking a question gets
// the same object as an approval gate does.
TEST(OneShotTest, TheAutomaticAnswerIsTheDecisionObjectWhateverIsAsked) {
  const json::Json payload{{"tool", "bash"}};
  for (const std::string_view kind : {"approval", "questions", "round_cap_checkpoint"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(AutoRespond(AutoRespond::Allow).decide(kind, payload),
              (json::Json{{"decision", "allow"}}));
    EXPECT_EQ(AutoRespond(AutoRespond::Deny).decide(kind, payload),
              (json::Json{{"decision", "deny"}}));
  }
}

// The gathered outcome passes through unchanged only if the turn completed and the task ended
// normally; both conditions are broken here in turn.
TEST(OneShotTest, FinishingARunReportsAnAbnormalEndAsAnInternalError) {
  Outcome gathered;
  gathered.text = "partial";
  gathered.stop_reason = StopReason::Stopped;
  Outcome with_error = gathered;
  with_error.error = "x";
  with_error.code = "overloaded";
  with_error.http_status = 503;
  with_error.retryable = true;
  // Keeps what was gathered, such as the text, but replaces the error fields. Status and retryable
  // are cleared because they described the earlier error: 503 and true vanish, and "x" survives
  // only inside the new message.
  const auto failed = [](Outcome outcome, std::string error) {
    outcome.error = std::move(error);
    outcome.code = "internal_error";
    outcome.http_status.reset();
    outcome.retryable.reset();
    outcome.stop_reason = StopReason::InternalError;
    return outcome;
  };
  struct Case {
    std::string_view name;
    Outcome gathered;
    bool completed;
    AgentJoin join;
    Outcome expected;
  };
  // How the task ended outranks the missing TurnComplete: the stopped task has completed set to
  // false, yet its message speaks of the cancellation. A panic likewise counts as a failure
  // although the turn had completed.
  const Case cases[] = {
      {"a completed turn and a normal end", with_error, true, {}, with_error},
      {"no TurnComplete",
       gathered,
       false,
       {},
       failed(gathered, "agent task ended without a TurnComplete event")},
      {"no TurnComplete after an error",
       with_error,
       false,
       {},
       failed(with_error, "agent task ended without a TurnComplete event; previous error: x")},
      {"an uncaught failure",
       gathered,
       true,
       {AgentJoin::Kind::Panicked, "boom"},
       failed(gathered, "agent task panicked: boom")},
      {"a stopped task",
       with_error,
       false,
       {AgentJoin::Kind::Cancelled, "stopped"},
       failed(with_error, "agent task cancelled or aborted: stopped; previous error: x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(finish_one_shot(c.gathered, c.completed, c.join), c.expected);
  }
}

// The run spans two model requests: the first reply calls the tool, the second streams the text in
// three pieces that must be joined in order.
TEST(OneShotTest, ARunCollectsTheTextAndToolResultsOfItsTurnAndEnds) {
  auto provider = std::make_shared<ScriptedProvider>();
  auto tool = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"});
  provider->push(
      ScriptedReply::events({StreamEvent::ToolCall{"c1", "probe", "{}"}, StreamEvent::Done{}}));
  provider->push(ScriptedReply::events({StreamEvent::TextDelta{"a"}, StreamEvent::TextDelta{"b"},
                                        StreamEvent::TextDelta{"c"}, StreamEvent::Done{}}));
  // Deny does not keep the probe from running, since the policy only answers host requests and no
  // middleware makes one here.
  const Outcome outcome = run(provider, {tool}, AutoRespond::Deny);

  Outcome expected;
  expected.text = "abc";
  // Fields not set here must still hold their defaults, so a stray error or notice would fail the
  // comparison too.
  expected.tool_results = {ToolResult{"c1", "ok", {}, false}};
  EXPECT_EQ(outcome, expected);
}

// Under Allow the second call leads to two requests, the gate's approval and then the tool's own
// question. Under Deny the gate blocks it before the tool can ask.
TEST(OneShotTest, HostRequestsAreAnsweredAtOnceByThePolicy) {
  struct Case {
    std::string_view name;
    AutoRespond policy;
    std::vector<ToolResult> expected;
  };
  const Case cases[] = {
      {"deny",
       AutoRespond::Deny,
       {{"c1", "blocked: the host said no", {}, true},
        {"c2", "blocked: the host said no", {}, true}}},
      // The questions tool gets the decision object, which holds no answers.
      {"allow",
       AutoRespond::Allow,
       {{"c1", "ok", {}, false}, {"c2", R"({"decision":"allow"})", {}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(ScriptedReply::events({StreamEvent::ToolCall{"c1", "probe", "{}"},
                                          StreamEvent::ToolCall{"c2", "ask", "which file?"},
                                          StreamEvent::Done{}}));
    provider->push(ScriptedReply::events({StreamEvent::TextDelta{"done"}, StreamEvent::Done{}}));
    auto probe = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"});
    const Outcome outcome = run(provider, {probe, std::make_shared<AskingTool>()}, c.policy,
                                std::make_shared<ApprovalGate>());
    EXPECT_EQ(outcome.tool_results, c.expected);
    // A plain denial does not end the turn: the model is asked again and its second reply arrives
    // under both policies.
    EXPECT_EQ(outcome.text, "done");
    EXPECT_EQ(outcome.stop_reason, StopReason::Stopped);
  }
}

TEST(OneShotTest, AnErrorThatEndsTheTurnKeepsTheTurnsStopReasonAndTheErrorsFields) {
  auto provider = std::make_shared<ScriptedProvider>();
  // The failure is marked as not retryable, so the run ends without a retry wait, which the
  // unmoved clock would never let pass.
  provider->push(ScriptedReply::fail(ProviderError{.message = "HTTP 400: bad request",
                                                   .code = "invalid_request",
                                                   .http_status = 400,
                                                   .retryable = false}));
  const Outcome outcome = run(provider, {}, AutoRespond::Deny);
  EXPECT_EQ(outcome.stop_reason, StopReason::ProviderError);
  EXPECT_EQ(outcome.error, "HTTP 400: bad request");
  EXPECT_EQ(outcome.code, "invalid_request");
  EXPECT_EQ(outcome.http_status, 400);
  EXPECT_EQ(outcome.retryable, false);
}

// One scripted reply is enough, because the stop ends the turn before the model is asked again.
// The Allow policy cannot help, as this middleware denies without asking the host.
TEST(OneShotTest, APolicyStopIsKeptWithItsValue) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(
      ScriptedReply::events({StreamEvent::ToolCall{"c1", "probe", "{}"}, StreamEvent::Done{}}));
  auto probe = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"});
  const Outcome outcome =
      run(provider, {probe}, AutoRespond::Allow, std::make_shared<StopEverything>());
  EXPECT_EQ(outcome.stop_reason, StopReason::PolicyDenied);
  EXPECT_EQ(outcome.policy_notice, (PolicyNotice{"Budget exhausted", 42}));
  EXPECT_EQ(outcome.tool_results,
            (std::vector<ToolResult>{{"c1", "blocked: over budget", {}, true}}));
}

TEST(OneShotTest, AToolThatThrowsEndsTheRunAsAnInternalError) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(
      ScriptedReply::events({StreamEvent::TextDelta{"trying"},
                             StreamEvent::ToolCall{"c1", "explode", "{}"}, StreamEvent::Done{}}));
  const Outcome outcome = run(provider, {std::make_shared<ThrowingTool>()}, AutoRespond::Allow);
  Outcome expected;
  // Text streamed before the throw is kept, while the broken call leaves no entry in the tool
  // results.
  expected.text = "trying";
  expected.error = "agent task panicked: boom";
  expected.code = "internal_error";
  expected.stop_reason = StopReason::InternalError;
  EXPECT_EQ(outcome, expected);
}

TEST(OneShotTest, ATurnStillRunningAtTheTimeLimitIsShutDownAndEndsWithTimeout) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(
      ScriptedReply::events({StreamEvent::TextDelta{"on it"},
                             StreamEvent::ToolCall{"c1", "probe", "{}"}, StreamEvent::Done{}}));
  // The gate stays closed throughout the test, so the call is still running when the time limit is
  // reached.
  auto probe =
      std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe", .gated = true});
  ToolRegistry registry;
  registry.register_tool(probe);
  auto clock = std::make_shared<WatchedClock>();
  AgentBuilder builder;
  builder.clock = clock;
  auto agent = std::move(builder).provider(provider).tools(registry.mount({"probe"})).build();
  ASSERT_TRUE(agent);

  std::optional<Outcome> outcome;
  // The run blocks until the limit, so it needs its own thread. The lambda captures by reference,
  // which works because the agent and the outcome are declared before the thread and outlive it.
  std::jthread run([&] {
    outcome = std::move(*agent).run_to_completion("do the task", AutoRespond::Deny,
                                                  std::chrono::minutes(10));
  });
  // Waiting for the tool to start makes sure the text and the call have been handled before time
  // moves; otherwise "on it" might not have been gathered.
  ASSERT_TRUE(probe->wait_started(1));
  // The run waits for events until a fixed deadline; reaching it ends the run at once.
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(std::chrono::minutes(10));
  run.join();

  // The outcome is written by the other thread, so it may be read only after the join.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stop_reason, StopReason::Timeout);
  EXPECT_EQ(outcome->error, "agent run exceeded its time limit of 600 s");
  EXPECT_EQ(outcome->code, "timeout");
  EXPECT_EQ(outcome->text, "on it");
  ASSERT_EQ(probe->calls().size(), 1u);
  // The running tool is told to stop and not just abandoned.
  EXPECT_TRUE(probe->calls()[0].cancelled);
}

TEST(OneShotTest, ATimeOutKeepsAnEarlierErrorBehindItsOwn) {
  Outcome gathered;
  gathered.error = "HTTP 503";
  gathered.http_status = 503;
  // As with other abnormal ends, the 503 status is cleared and the old error remains only as text
  // after "previous error:".
  const Outcome outcome = finish_timed_out_one_shot(gathered, std::chrono::seconds(90));
  EXPECT_EQ(outcome.error, "agent run exceeded its time limit of 90 s; previous error: HTTP 503");
  EXPECT_EQ(outcome.http_status, std::nullopt);
  EXPECT_EQ(outcome.stop_reason, StopReason::Timeout);
}

}  // namespace
}  // namespace vintrel::kernel
