// The tool batch: planning, the calls side by side within the limit, the results in call order.

#include "engine/kernel/agent/tool_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scoped_env.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::CallTimeline;
using kelvane::testing::ControlledTool;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedReply;
using testing::kinds;
using testing::SessionHarness;
using testing::text_reply;
using namespace std::chrono_literals;

// Given to calls stopped because of another call in the batch, whether they come before or after
// it in call order. The comparisons are on the whole text, so the wording has to match the
// engine's to the byte.
const std::string kBlockedByStop =
    "blocked: another call in this batch terminated the turn by policy";
// Unlike the blocked text, this one goes out with is_error false: a repeated call is answered but
// does not count as a failure, and so never reaches the error hook.
const std::string kDuplicate =
    "[duplicate call — identical tool and arguments to an earlier call this turn; result already "
    "returned above]";

// Decides the calls of one id with a fixed outcome; Continue for the others.
class FixedGate final : public ToolMiddleware {
 public:
  // The id picks one call out of a batch, so a case can deny the first, a middle or the last call
  // and look at what happens to its neighbours.
  FixedGate(std::string id, BeforeOutcome outcome)
      : id_(std::move(id)), outcome_(std::move(outcome)) {}
  BeforeOutcome before(ToolCall& call, const Tool&, const RequestCtx&) override {
    // Returning Continue for other ids leaves their fate to the batch. A neighbour that ends up
    // blocked was therefore blocked by the batch itself and not by this gate.
    if (call.id != id_) return BeforeOutcome::Continue{};
    return outcome_;
  }

 private:
  std::string id_;
  BeforeOutcome outcome_;
};

// Logs what its `after` saw, may rewrite the result and answers a follow-up for some calls.
class AfterProbe final : public ToolMiddleware {
 public:
  // The tag tells two probes apart in their logs, and the suffix makes the order in which they
  // touched a result readable from its text.
  AfterProbe(std::string tag, std::optional<std::string> follow_up, std::string suffix)
      : tag_(std::move(tag)), follow_up_(std::move(follow_up)), suffix_(std::move(suffix)) {}
  BeforeOutcome before(ToolCall&, const Tool&, const RequestCtx&) override {
    return BeforeOutcome::Continue{};
  }
  // The log entry is made before the suffix is added, and a null tool is logged as "none", which
  // is what a call to an unmounted tool gives. The suffix goes on every result, but the follow-up
  // is answered for "c1" only, so that its place between the results of "c1" and "c2" can be
  // checked.
  std::optional<std::string> after(ToolResult& result, const Tool* tool) override {
    std::lock_guard guard(mutex_);
    seen_.push_back(tag_ + ":" + result.call_id + ":" + (tool != nullptr ? tool->name() : "none"));
    result.output += suffix_;
    if (result.call_id == "c1") return follow_up_;
    return std::nullopt;
  }
  // Hands out a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> seen() const {
    std::lock_guard guard(mutex_);
    return seen_;
  }

 private:
  const std::string tag_;
  const std::optional<std::string> follow_up_;
  const std::string suffix_;
  // Mutable because the const reader seen() has to lock it too. It guards seen_ alone; the other
  // members are const and need no lock.
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Keeps the order in which the events were emitted. A comparison with an expected list thus checks
// the order of the results as well as their content, and a call that got no result shows up as a
// shorter list.
std::vector<ToolResult> results(const std::vector<AgentEvent>& events) {
  std::vector<ToolResult> found;
  for (const AgentEvent& event : events) {
    if (const auto* result = event.get_if<AgentEvent::ToolCallResult>()) {
      found.push_back(result->result);
    }
  }
  return found;
}

// Answers a copy of the earliest event of the given form, or nullopt when there is none, so the
// same helper serves to check that an event is absent.
template <class Form>
std::optional<Form> first(const std::vector<AgentEvent>& events) {
  for (const AgentEvent& event : events) {
    if (const auto* form = event.get_if<Form>()) return *form;
  }
  return std::nullopt;
}

// Builds one model reply that asks for all the calls in the given order and then ends. With cut
// set, the closing Done event says that the reply hit the output limit, which makes the batch
// refuse every call in it.
ScriptedReply calls_reply(const std::vector<ToolCall>& calls, bool cut = false) {
  std::vector<StreamEvent> events;
  for (const ToolCall& call : calls) {
    events.push_back(StreamEvent::ToolCall{call.id, call.name, call.arguments});
  }
  events.push_back(StreamEvent::Done{cut});
  return ScriptedReply::events(std::move(events));
}

// The tool messages of the conversation as (call id, text).
std::vector<std::pair<std::string, std::string>> tool_messages(const SessionSnapshot& snapshot) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const Message& message : snapshot.messages) {
    // Reads tool_call_id without checking it, so it relies on every message with the Tool role
    // carrying one.
    if (message.role == Role::Tool) found.emplace_back(*message.tool_call_id, message.text);
  }
  return found;
}

// Two functions are checked in each case: the number read from the environment, and the limit the
// batch uses after the agent's own setting and the bounds are applied. Keeping them apart shows
// where the ceiling acts: "1000" is read as 1000 and only becomes 256 in the batch limit.
TEST(ToolBatchTest, TheParallelLimitComesFromTheAgentOrElseTheEnvironment) {
  struct Case {
    std::string_view name;
    std::optional<std::string> env;
    std::optional<std::size_t> agent_limit;
    std::size_t expected_env;
    std::size_t expected_limit;
  };
  // Text that is not a whole positive number falls back to 4 and is not read in part: "8x" gives
  // 4, not 8. One leading plus sign is accepted, a second is not. An agent limit replaces the
  // environment's number even when it is larger, 6 over 2, and is then held between 1 and 256, so
  // 0 becomes 1 and 1000 becomes 256.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, 4, 4},
      {"zero", "0", std::nullopt, 4, 4},
      {"not a number", "abc", std::nullopt, 4, 4},
      {"a plus sign", "+8", std::nullopt, 8, 8},
      {"two plus signs", "++8", std::nullopt, 4, 4},
      {"a minus sign", "-2", std::nullopt, 4, 4},
      {"white space", " 8", std::nullopt, 4, 4},
      {"trailing text", "8x", std::nullopt, 4, 4},
      {"too large for a number", "99999999999999999999999", std::nullopt, 4, 4},
      {"above the ceiling", "1000", std::nullopt, 1000, 256},
      {"the agent's limit wins", "2", 6, 2, 6},
      {"the agent's limit is capped", std::nullopt, 1000, 4, 256},
      {"an agent limit of zero runs one at a time", "8", 0, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("VINTREL_MAX_PARALLEL_TOOLS", c.env);
    EXPECT_EQ(env_max_parallel_tools(), c.expected_env);
    EXPECT_EQ(batch_parallel_limit(c.agent_limit), c.expected_limit);
  }
}

TEST(ToolBatchTest, ALongResultKeepsItsHeadAndTailAroundTheMarker) {
  const std::string ascii(100000, 'a');
  // "é" is two bytes: with a cap of 9 the cuts at bytes 4 and 20 of "xé…éy" fall inside one.
  const std::string accents = "ééééééééé";  // 18 bytes
  struct Case {
    std::string_view name;
    std::string text;
    std::uint64_t cap;
    std::string expected;
  };
  // The cap is split in two halves, one for the head and one for the tail. With 65536 each half is
  // 32768 bytes, and 100000 - 65536 = 34464 bytes are left out. With 9 each half is 4: the head
  // cut moves back from byte 4 to 3 and the tail cut forward from 20 to 21, so 3 + 3 bytes stay
  // and 24 - 6 = 18 are reported. The marker itself is not counted against the cap.
  const Case cases[] = {
      {"no cap", ascii, 0, ascii},
      {"a text of exactly the cap", "abcdef", 6, "abcdef"},
      {"the default cap on 100000 bytes", ascii, 65536,
       std::string(32768, 'a') + "\n…[truncated: 34464 of 100000 bytes elided by kernel cap]…\n" +
           std::string(32768, 'a')},
      {"a character at both cut points is kept whole", "xé" + accents + "éy", 9,
       "xé\n…[truncated: 18 of 24 bytes elided by kernel cap]…\néy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new result for each case, because cap_tool_result changes the output in place.
    ToolResult result{"c1", c.text, {}, false};
    cap_tool_result(result, c.cap);
    EXPECT_EQ(result.output, c.expected);
  }
}

TEST(ToolBatchTest, TheReplayCacheHoldsAtMost128ResultsAnd8MiB) {
  // Each entry weighs exactly bytes_each: two bytes for the arguments "{}" and the rest as output.
  // The size must be at least 2, since the subtraction is unsigned and would wrap below that.
  const auto results_of = [](std::size_t count, std::size_t bytes_each) {
    std::vector<ConfirmedToolResult> list(count);
    for (ConfirmedToolResult& each : list) {
      each.canonical_arguments = "{}";
      each.result.output = std::string(bytes_each - 2, 'x');
    }
    return list;
  };
  // Both limits are inclusive and apply to the two lists taken together. 100 + 28 = 128 entries
  // fit and 129 do not; 2 x 4194304 = 8388608 bytes is exactly 8 MiB and fits, while one byte more
  // does not.
  EXPECT_TRUE(fits_replay_cache(results_of(100, 10), results_of(28, 10)));
  EXPECT_FALSE(fits_replay_cache(results_of(100, 10), results_of(29, 10)));
  EXPECT_TRUE(fits_replay_cache(results_of(1, 4194304), results_of(1, 4194304)));
  EXPECT_FALSE(fits_replay_cache(results_of(1, 4194304), results_of(1, 4194305)));
}

TEST(ToolBatchTest, CallsThatMustNotRunAreAnsweredWithoutRunning) {
  const std::string truncated =
      "Tool call not executed: the assistant hit its output-token limit (finish_reason=length) "
      "before the arguments finished streaming, so the recorded arguments are truncated and unsafe "
      "to run. Do NOT retry by re-emitting the same large payload — split the work into smaller "
      "calls (for write_file/edit_file: write the first chunk, then append the rest with "
      "successive edit_file calls; for a large file, create it then grow it section by section).";
  // The defaults describe an ordinary turn: nothing ran, no middleware, the turn stopped normally
  // and no batch events were sent. A case names only the fields in which it differs.
  struct Case {
    std::string_view name;
    std::vector<ToolCall> calls;
    bool cut = false;
    std::shared_ptr<ToolMiddleware> middleware{};
    std::vector<ToolResult> expected{};
    // Counts real executions of the tool. It can be lower than the number of expected results,
    // because denied, cut and duplicate calls are answered without running.
    std::size_t expected_runs = 0;
    StopReason expected_reason = StopReason::Stopped;
    std::optional<PolicyNotice> expected_notice{};
    // Follows the number of distinct pairs of tool and arguments, not the number of calls or
    // results. Two identical calls make one pair and no batch events, while a repeated id with
    // other arguments makes two pairs and does send them, although only one result comes back.
    bool expected_batch_events = false;
  };
  // The denial of "c2" that ends the turn also blocks "c1", which comes before it. That is
  // possible only because the middlewares decide on the whole batch before the first call starts;
  // deciding call by call would let "c1" run first.
  const Case cases[] = {
      {.name = "a tool that is not mounted",
       .calls = {{"c1", "missing", "{}"}},
       .expected = {{"c1", "unknown or unmounted tool: missing", {}, true}}},
      {.name = "the calls of a reply cut by the output limit",
       .calls = {{"c1", "probe", "{\"path\":"}, {"c2", "probe", "{}"}},
       .cut = true,
       .expected = {{"c1", truncated, {}, true}, {"c2", truncated, {}, true}},
       .expected_batch_events = true},
      {.name = "a repeated call id gets no result",
       .calls = {{"c1", "probe", "{}"}, {"c1", "probe", "{\"a\":1}"}},
       .expected = {{"c1", "ok", {}, false}},
       .expected_runs = 1,
       .expected_batch_events = true},
      {.name = "identical calls: the second is a duplicate, not an error",
       .calls = {{"c1", "probe", R"({"path":"a"})"}, {"c2", "probe", R"({"path":"a"})"}},
       .expected = {{"c1", "ok", {}, false}, {"c2", kDuplicate, {}, false}},
       .expected_runs = 1},
      {.name = "arguments differing in key order and white space are duplicates",
       .calls = {{"c1", "probe", R"({"a":1,"b":2})"}, {"c2", "probe", "{ \"b\": 2,\n \"a\": 1 }"}},
       .expected = {{"c1", "ok", {}, false}, {"c2", kDuplicate, {}, false}},
       .expected_runs = 1},
      {.name = "arguments that are not JSON are compared as written",
       .calls = {{"c1", "probe", "x y"}, {"c2", "probe", "x  y"}, {"c3", "probe", "x y"}},
       .expected = {{"c1", "ok", {}, false},
                    {"c2", "ok", {}, false},
                    {"c3", kDuplicate, {}, false}},
       .expected_runs = 2,
       .expected_batch_events = true},
      {.name = "a call a middleware denies",
       .calls = {{"c1", "probe", "{\"n\":1}"}, {"c2", "probe", "{\"n\":2}"}},
       .middleware =
           std::make_shared<FixedGate>("c1", BeforeOutcome::deny("outside the workspace")),
       .expected = {{"c1", "blocked: outside the workspace", {}, true}, {"c2", "ok", {}, false}},
       .expected_runs = 1,
       .expected_batch_events = true},
      {.name = "a denial that ends the turn blocks the whole batch",
       .calls = {{"c1", "probe", "{\"n\":1}"},
                 {"c2", "probe", "{\"n\":2}"},
                 {"c3", "probe", "{\"n\":3}"}},
       .middleware = std::make_shared<FixedGate>("c2", BeforeOutcome::DenyAndStop{"rm -rf"}),
       .expected = {{"c1", kBlockedByStop, {}, true},
                    {"c2", "blocked: rm -rf", {}, true},
                    {"c3", kBlockedByStop, {}, true}},
       .expected_reason = StopReason::PolicyDenied,
       .expected_batch_events = true},
      {.name = "a denial with a notice reports the notice",
       .calls = {{"c1", "probe", "{\"n\":1}"}, {"c2", "probe", "{\"n\":2}"}},
       .middleware = std::make_shared<FixedGate>(
           "c1", BeforeOutcome::DenyAndStopWithNotice{"budget spent", {"Budget exhausted", 7}}),
       .expected = {{"c1", "blocked: budget spent", {}, true}, {"c2", kBlockedByStop, {}, true}},
       .expected_reason = StopReason::PolicyDenied,
       .expected_notice = PolicyNotice{"Budget exhausted", 7},
       .expected_batch_events = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool and the session are made anew for each case, so the run count, the request count
    // and the recorded errors start from zero.
    auto tool = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"});
    SessionHarness session(
        SessionHarness::Options{.tools = {tool}, .configure = [&](AgentBuilder builder) {
                                  // The middleware is added only when the case has one, so the
                                  // other cases run with no gate at all. The builder is moved
                                  // through the call and assigned back, as the chained method
                                  // works on an rvalue.
                                  if (c.middleware)
                                    builder = std::move(builder).middleware(c.middleware);
                                  return builder;
                                }});
    session.provider().push(calls_reply(c.calls, c.cut));
    // Queued for the cases in which the results go back to the model. After a policy stop this
    // reply is left unused, which the request count below confirms.
    session.provider().push(text_reply("next"));
    session.send(AgentCommand::SendMessage{"go", {}});
    const auto turn = session.until_turn_complete();
    EXPECT_EQ(results(turn), c.expected);
    EXPECT_EQ(tool->calls().size(), c.expected_runs);
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{c.expected_reason}));
    if (c.expected_notice) {
      // The notice has to come directly before the final TurnComplete, hence the second event from
      // the end and not a search.
      EXPECT_EQ(turn[turn.size() - 2], AgentEvent(AgentEvent::PolicyStop{
                                           c.expected_notice->text, c.expected_notice->value}));
    } else {
      EXPECT_FALSE(first<AgentEvent::PolicyStop>(turn));
    }
    const auto names = kinds(turn);
    // Counted, not just looked for, so that a batch announced twice would fail too.
    EXPECT_EQ(std::count(names.begin(), names.end(), "ToolBatchStarted"),
              c.expected_batch_events ? 1 : 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ToolBatchCompleted"),
              c.expected_batch_events ? 1 : 0);
    // A policy stop ends the turn after the batch: no further request.
    EXPECT_EQ(session.provider().request_count(),
              c.expected_reason == StopReason::PolicyDenied ? 1u : 2u);

    // Every answered call has its result in the conversation, in call order, and every failed
    // one went through the error hook.
    std::vector<std::pair<std::string, std::string>> expected_messages;
    // Filled in call order from the same expected results, so the hook must see each failed output
    // once and in that order. Duplicates are left out because their is_error is false.
    std::vector<std::string> expected_errors;
    for (const ToolResult& result : c.expected) {
      expected_messages.emplace_back(result.call_id, result.output);
      if (result.is_error) expected_errors.push_back(result.output);
    }
    EXPECT_EQ(tool_messages(session.sync()), expected_messages);
    EXPECT_EQ(session.hooks().errors(), expected_errors);
  }
}

TEST(ToolBatchTest, AtMostTheLimitOfParallelSafeCallsOverlapAndResultsKeepCallOrder) {
  struct Case {
    std::string_view name;
    std::optional<std::string> env;
    std::optional<std::size_t> agent_limit;
  };
  const Case cases[] = {
      {"VINTREL_MAX_PARALLEL_TOOLS=2", "2", std::nullopt},
      {"the agent's limit of 2 over the environment's 8", "8", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays in scope until the turn is over, so the value holds both while the session is built
    // and while the batch runs.
    ScopedEnv env("VINTREL_MAX_PARALLEL_TOOLS", c.env);
    auto timeline = std::make_shared<CallTimeline>();
    // Gated calls stay inside the tool until they are released by their arguments. This lets the
    // test choose the order in which they finish and makes the overlap certain instead of a matter
    // of timing.
    auto read = std::make_shared<ControlledTool>(ControlledTool::Options{
        .name = "read", .parallel_safe = true, .gated = true, .timeline = timeline});
    SessionHarness session(
        SessionHarness::Options{.tools = {read}, .configure = [&](AgentBuilder builder) {
                                  // An empty limit leaves the choice to the environment. In the
                                  // second case the agent's 2 must win, since with the
                                  // environment's 8 all four calls would overlap.
                                  builder.max_parallel_tools = c.agent_limit;
                                  return builder;
                                }});
    const std::vector<std::string> args = {R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})"};
    session.provider().push(calls_reply({{"c1", "read", args[0]},
                                         {"c2", "read", args[1]},
                                         {"c3", "read", args[2]},
                                         {"c4", "read", args[3]}}));
    session.provider().push(text_reply("read them"));
    session.send(AgentCommand::SendMessage{"read all", {}});

    // The first two run together; each later one gets in only when one of them returned.
    ASSERT_TRUE(read->wait_started(2));
    // The second call is let go first so that the finishing order differs from the call order: n=2
    // ends and n=3 enters, n=1 ends and n=4 enters, then n=4 ends before n=3. The end order is 2,
    // 1, 4, 3 while the results must still read one, two, three, four.
    read->release_call(args[1], ToolResult{.output = "two"});
    ASSERT_TRUE(read->wait_started(3));
    read->release_call(args[0], ToolResult{.output = "one"});
    ASSERT_TRUE(read->wait_started(4));
    read->release_call(args[3], ToolResult{.output = "four"});
    // Waits until n=4 has really finished before n=3 is let go. Without this both would be free to
    // return at once and the end order checked below could come out either way.
    ASSERT_TRUE(read->wait_finished(3));
    read->release_call(args[2], ToolResult{.output = "three"});
    const auto turn = session.until_turn_complete();

    EXPECT_EQ(timeline->max_overlap(), 2u);
    // The first two got in together, in either order; the later ones in call order.
    std::vector<std::string> starts = timeline->start_order();
    ASSERT_EQ(starts.size(), 4u);
    std::sort(starts.begin(), starts.begin() + 2);
    EXPECT_EQ(starts, (std::vector<std::string>{"read({\"n\":1})", "read({\"n\":2})",
                                                "read({\"n\":3})", "read({\"n\":4})"}));
    EXPECT_EQ(timeline->end_order(),
              (std::vector<std::string>{"read({\"n\":2})", "read({\"n\":1})", "read({\"n\":4})",
                                        "read({\"n\":3})"}));
    // Results and tool messages in call order, whatever order the calls finished in.
    const std::vector<ToolResult> expected = {{"c1", "one", {}, false},
                                              {"c2", "two", {}, false},
                                              {"c3", "three", {}, false},
                                              {"c4", "four", {}, false}};
    EXPECT_EQ(results(turn), expected);
    EXPECT_EQ(tool_messages(session.sync()),
              (std::vector<std::pair<std::string, std::string>>{
                  {"c1", "one"}, {"c2", "two"}, {"c3", "three"}, {"c4", "four"}}));
  }
}

// The two reads may share the batch, the write has to wait for both to leave, and the last read
// has to wait for the write. The four calls run as the groups {1, 2}, {3} and {4}.
TEST(ToolBatchTest, ACallThatIsNotParallelSafeRunsAlone) {
  ScopedEnv env("VINTREL_MAX_PARALLEL_TOOLS", std::nullopt);  // 4 at once
  auto timeline = std::make_shared<CallTimeline>();
  auto read = std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = "read", .parallel_safe = true, .gated = true, .timeline = timeline});
  auto write = std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = "write", .parallel_safe = false, .gated = true, .timeline = timeline});
  SessionHarness session(SessionHarness::Options{.tools = {read, write}});
  session.provider().push(calls_reply({{"c1", "read", R"({"n":1})"},
                                       {"c2", "read", R"({"n":2})"},
                                       {"c3", "write", R"({"n":3})"},
                                       {"c4", "read", R"({"n":4})"}}));
  session.provider().push(text_reply("done"));
  session.send(AgentCommand::SendMessage{"go", {}});

  ASSERT_TRUE(read->wait_started(2));
  // Both reads must be released before the wait for the write: while either is still inside its
  // gate, a call that runs alone cannot begin.
  read->release_call(R"({"n":1})");
  read->release_call(R"({"n":2})");
  ASSERT_TRUE(write->wait_started(1));
  write->release();
  // The count covers all calls made to this tool so far, so 3 stands for the read after the write,
  // not for three running together.
  ASSERT_TRUE(read->wait_started(3));
  read->release_call(R"({"n":4})");
  const auto turn = session.until_turn_complete();

  EXPECT_TRUE(timeline->ran_alone("write", R"({"n":3})"));
  EXPECT_FALSE(timeline->ran_alone("read", R"({"n":1})"));
  // Three reads would fit under the limit of 4, so an overlap of only 2 shows that the last read
  // did not slip in ahead of the write.
  EXPECT_EQ(timeline->max_overlap(), 2u);
  std::vector<std::string> starts = timeline->start_order();
  ASSERT_EQ(starts.size(), 4u);
  std::sort(starts.begin(), starts.begin() + 2);  // the two reads got in together
  EXPECT_EQ(starts, (std::vector<std::string>{"read({\"n\":1})", "read({\"n\":2})",
                                              "write({\"n\":3})", "read({\"n\":4})"}));
  std::vector<std::string> ids;
  for (const ToolResult& result : results(turn)) ids.push_back(result.call_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2", "c3", "c4"}));
}

TEST(ToolBatchTest, ABatchOfDistinctCallsIsAnnouncedAndClosedWithItsCounts) {
  auto read = std::make_shared<ControlledTool>(
      ControlledTool::Options{.name = "read", .read_only = true, .gated = true});
  SessionHarness session(SessionHarness::Options{.tools = {read}});
  session.provider().push(
      calls_reply({{"c1", "read", R"({"path":"a"})"}, {"c2", "missing", "{}"}}));
  session.provider().push(text_reply("done"));
  session.send(AgentCommand::SendMessage{"go", {}});
  ASSERT_TRUE(read->wait_started(1));
  // The clock moves while the read is held in its gate, that is, after the batch began and before
  // it can end. The whole 1500 ms therefore falls within the batch; moved earlier or later, it
  // would not count in the duration.
  session.clock().advance(1500ms);
  read->release();
  const auto turn = session.until_turn_complete();

  // An unmounted tool is part of the batch as well. It is listed in the announcement with its flag
  // false, while the read-only tool has true.
  EXPECT_EQ(
      first<AgentEvent::ToolBatchStarted>(turn),
      (AgentEvent::ToolBatchStarted{
          "batch_1_1", {{"c1", "read", R"({"path":"a"})", true}, {"c2", "missing", "{}", false}}}));
  // Both counts are 2 although the second call is answered with an error, so an error result is
  // counted like the other.
  EXPECT_EQ(first<AgentEvent::ToolBatchCompleted>(turn),
            (AgentEvent::ToolBatchCompleted{"batch_1_1", 2, 2, 1500}));
  const auto names = kinds(turn);
  const auto started = std::find(names.begin(), names.end(), "ToolBatchStarted");
  ASSERT_NE(started, names.end());
  // There is one ToolCallStarted for two results, because the call to the unmounted tool never
  // starts. The closing event must follow the last result directly.
  EXPECT_EQ(std::vector<std::string>(started, started + 5),
            (std::vector<std::string>{"ToolBatchStarted", "ToolCallStarted", "ToolCallResult",
                                      "ToolCallResult", "ToolBatchCompleted"}));
}

TEST(ToolBatchTest, TheAfterChainSeesEveryResultInMiddlewareOrderAndTheFirstFollowUpIsKept) {
  auto first_probe = std::make_shared<AfterProbe>("first", "check the diff", " +1");
  auto second_probe = std::make_shared<AfterProbe>("second", "ignored", " +2");
  auto tool = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"});
  SessionHarness session(SessionHarness::Options{
      .tools = {tool}, .configure = [&](AgentBuilder builder) {
        // The order of these two calls is the order of the chain. It decides both the order of the
        // suffixes, " +1" before " +2", and which follow-up is kept.
        return std::move(builder).middleware(first_probe).middleware(second_probe);
      }});
  session.provider().push(calls_reply({{"c1", "probe", "{}"}, {"c2", "missing", "{}"}}));
  session.provider().push(text_reply("done"));
  session.send(AgentCommand::SendMessage{"go", {}});
  const auto turn = session.until_turn_complete();

  // The second entry ends in "none": an unmounted tool's result passes through the chain with a
  // null tool, so an `after` hook must not use the pointer unchecked.
  EXPECT_EQ(first_probe->seen(), (std::vector<std::string>{"first:c1:probe", "first:c2:none"}));
  EXPECT_EQ(second_probe->seen(), (std::vector<std::string>{"second:c1:probe", "second:c2:none"}));
  EXPECT_EQ(results(turn), (std::vector<ToolResult>{
                               {"c1", "ok +1 +2", {}, false},
                               {"c2", "unknown or unmounted tool: missing +1 +2", {}, true}}));
  // The follow-up comes right after its result.
  const SessionSnapshot snapshot = session.sync();
  const auto result = std::find_if(snapshot.messages.begin(), snapshot.messages.end(),
                                   [](const Message& m) { return m.role == Role::Tool; });
  ASSERT_NE(result, snapshot.messages.end());
  // Makes sure that two more messages follow the first tool message before they are read through
  // the iterator.
  ASSERT_LT(result + 2, snapshot.messages.end());
  // The follow-up sits between the two tool messages, not after the whole batch, so code reading
  // the conversation cannot expect the tool messages of one batch to be adjacent.
  EXPECT_EQ(*(result + 1), Message::synthetic_user("check the diff"));
  EXPECT_EQ((result + 2)->tool_call_id, "c2");
}

TEST(ToolBatchTest, ResultsAreCappedBeforeTheyReachTheModel) {
  auto tool = std::make_shared<ControlledTool>(ControlledTool::Options{
      .name = "probe", .result = ToolResult{.output = "0123456789abcdefghij"}});
  SessionHarness session(
      SessionHarness::Options{.tools = {tool}, .configure = [](AgentBuilder builder) {
                                builder.tool_result_cap = 8;
                                return builder;
                              }});
  session.provider().push(calls_reply({{"c1", "probe", "{}"}}));
  session.provider().push(text_reply("done"));
  session.send(AgentCommand::SendMessage{"go", {}});
  const auto turn = session.until_turn_complete();
  // With a cap of 8 the head and the tail get 4 bytes each, and 20 - 8 = 12 bytes are reported as
  // left out. The same text is expected in the event and in the conversation.
  const std::string capped = "0123\n…[truncated: 12 of 20 bytes elided by kernel cap]…\nghij";
  EXPECT_EQ(results(turn), (std::vector<ToolResult>{{"c1", capped, {}, false}}));
  EXPECT_EQ(tool_messages(session.sync()),
            (std::vector<std::pair<std::string, std::string>>{{"c1", capped}}));
}

TEST(ToolBatchTest, CancellingDuringTheBatchKeepsTheResultsOfTheCallsThatStarted) {
  auto tool =
      std::make_shared<ControlledTool>(ControlledTool::Options{.name = "write", .gated = true});
  SessionHarness session(
      SessionHarness::Options{.tools = {tool}, .configure = [](AgentBuilder builder) {
                                // A limit of one keeps the second call waiting while the first
                                // sits in its gate. With a higher limit both might have started,
                                // and both would then need an answer.
                                builder.max_parallel_tools = 1;
                                builder.keep_partial_on_cancel = true;
                                return builder;
                              }});
  session.provider().push(
      calls_reply({{"c1", "write", R"({"n":1})"}, {"c2", "write", R"({"n":2})"}}));
  session.send(AgentCommand::SendMessage{"go", {}});
  // The cancel must find the first call already running; sent earlier, it could end the turn
  // before any call had started, and there would be no result to keep.
  ASSERT_TRUE(tool->wait_started(1));
  session.send(AgentCommand::Cancel{});
  const auto turn = session.until_turn_complete();

  // The running call is answered as cancelled; the one still waiting for its turn gets nothing.
  EXPECT_EQ(results(turn),
            (std::vector<ToolResult>{{"c1", "(cancelled — side effects unknown)", {}, true}}));
  EXPECT_EQ(tool->started(), 1u);
  const auto names = kinds(turn);
  const std::vector<std::string> tail(names.end() - 4, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"ToolCallResult", "ToolBatchCompleted", "TurnCancelled",
                                            "TurnComplete"}));
  // The cancelled call is counted here even though its result is an error. The second call, which
  // never started, is not.
  EXPECT_EQ(first<AgentEvent::ToolBatchCompleted>(turn)->ok, 1u);
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));
}

TEST(ToolBatchTest, APolicyInterventionBlocksTheLaterCallsAndEndsTheTurn) {
  // Not being parallel-safe makes the second call wait until the first has returned with its
  // intervention. If the two overlapped, the second could be running before the stop was known.
  auto tool = std::make_shared<ControlledTool>(
      ControlledTool::Options{.name = "spend",
                              .parallel_safe = false,
                              .intervention = PolicyNotice{"Budget exhausted", 3}});
  SessionHarness session(SessionHarness::Options{.tools = {tool}});
  session.provider().push(
      calls_reply({{"c1", "spend", R"({"n":1})"}, {"c2", "spend", R"({"n":2})"}}));
  session.provider().push(text_reply("never asked"));
  session.send(AgentCommand::SendMessage{"go", {}});
  const auto turn = session.until_turn_complete();

  // The call that brought the intervention keeps its own successful result, and only the one after
  // it is blocked. A denial that ends the turn differs: there no call of the batch runs.
  EXPECT_EQ(results(turn),
            (std::vector<ToolResult>{{"c1", "ok", {}, false}, {"c2", kBlockedByStop, {}, true}}));
  EXPECT_EQ(tool->calls().size(), 1u);
  const std::vector<AgentEvent> tail(turn.end() - 3, turn.end());
  EXPECT_EQ(tail[0].is<AgentEvent::ToolBatchCompleted>(), true);
  EXPECT_EQ(tail[1], AgentEvent(AgentEvent::PolicyStop{"Budget exhausted", 3}));
  EXPECT_EQ(tail[2], AgentEvent(AgentEvent::TurnComplete{StopReason::PolicyDenied}));
  EXPECT_EQ(session.provider().request_count(), 1u);
}

TEST(ToolBatchTest, ARunningCallReportsItsProgressAndItsImagesFollowTheResults) {
  const ImageContent chart{"image/png", "iVBORw0KGgo="};
  auto tool = std::make_shared<ControlledTool>(
      ControlledTool::Options{.name = "plot",
                              .progress = {"rendering"},
                              .result = ToolResult{.output = "plotted", .images = {chart}}});
  SessionHarness session(SessionHarness::Options{.tools = {tool}});
  session.provider().push(calls_reply({{"c1", "plot", "{}"}}));
  session.provider().push(text_reply("nice chart"));
  session.send(AgentCommand::SendMessage{"plot it", {}});
  const auto turn = session.until_turn_complete();
  const auto names = kinds(turn);
  const auto started = std::find(names.begin(), names.end(), "ToolCallStarted");
  ASSERT_NE(started, names.end());
  EXPECT_EQ(*(started + 1), "ToolOutputChunk");
  EXPECT_EQ(*(started + 2), "ToolCallResult");
  // The position found in the list of names is used as an index into the events, which works
  // because kinds() gives one name per event in the same order.
  EXPECT_EQ(turn[started - names.begin() + 1],
            AgentEvent(AgentEvent::ToolOutputChunk{"c1", "rendering"}));
  // The result in the event has no images. They travel separately, in one synthetic user message
  // that ends the next request.
  EXPECT_EQ(results(turn), (std::vector<ToolResult>{{"c1", "plotted", {}, false}}));

  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 2u);
  const Message& attached = requests[1].messages.back();
  EXPECT_EQ(attached, Message::synthetic_user_with_images(
                          "[Images returned by the tool calls above are attached for you to view.]",
                          {chart}));
}

}  // namespace
}  // namespace vintrel::kernel
