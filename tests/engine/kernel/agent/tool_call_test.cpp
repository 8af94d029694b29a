/*
 * Runs single tool calls through execute_call, without a session or a batch around them, and
 * checks the answer, the events sent and whether the tool really ran. CallFixture owns what a call
 * needs from its surroundings, and its inputs() turns that into the arguments of one call, so a
 * test changes the fixture first and then builds the inputs. Two tokens can stop a call: the
 * policy token in the inputs gives a blocked answer, while the cancel token passed beside them
 * gives no answer before the call's turn and otherwise reaches the running tool. Tests that cancel
 * midway run the call on a second thread and wait for a sign from the tool or the sink before they
 * act.
 */
#include "engine/kernel/agent/tool_call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/recording_sink.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::RecordingSink;

// One call's surroundings: the session's event channel and broker, a gate and a policy token.
struct CallFixture {
  // The members are initialised in the order of their declaration, and requests takes its sender
  // from channel, so channel has to stay declared before it. The gate is told how many calls may
  // be inside at once and how many calls will come in total.
  explicit CallFixture(std::size_t permits = 1, std::size_t calls = 1)
      : channel(RecordingSink::open()), requests(channel.first, std::nullopt),
        gate(permits, calls) {}

  // The inputs point into the fixture for the gate and the confirmed results, so the fixture must
  // outlive the call. An empty confirmed list is passed as null. Calls that share a gate need
  // tickets of their own, counted from 0.
  CallInputs inputs(ToolCall call, std::shared_ptr<Tool> tool, bool parallel_safe = false,
                    std::size_t ticket = 0) {
    return CallInputs{.index = ticket,
                      .ticket = ticket,
                      .call = std::move(call),
                      .tool = std::move(tool),
                      .parallel_safe = parallel_safe,
                      .gate = &gate,
                      .policy = policy,
                      .working_dir = working_dir,
                      .confirmed = confirmed.empty() ? nullptr : &confirmed,
                      .requester = requests.requester(),
                      .events = channel.first};
  }

  std::pair<Sender<AgentEvent>, RecordingSink> channel;
  RequestCtx requests;
  BatchGate gate;
  CancellationToken policy;
  std::shared_ptr<SharedWorkingDir> working_dir =
      std::make_shared<SharedWorkingDir>(std::filesystem::path("/work/a"));
  std::vector<ConfirmedToolResult> confirmed;
};

TEST(ToolCallTest, AConfirmedResultIsReusedOnlyForTheSameToolArgumentsAndDirectory) {
  auto write = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "write"});
  auto other_write = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "write"});
  const std::string confirmed_args = R"({"content":"x","path":"a.txt"})";
  struct Case {
    std::string_view name;
    std::shared_ptr<Tool> tool;
    std::string arguments;
    std::filesystem::path working_dir;
    bool parallel_safe;
    bool reused;
  };
  // Arguments are compared in canonical form, so key order and white space do not matter. The tool
  // is compared as an object, not by name, and the directory as a full path: "work/a" is not
  // "/work/a". A parallel-safe call runs again even when everything else matches.
  const Case cases[] = {
      {"the same call written differently", write, R"({ "path": "a.txt", "content": "x" })",
       "/work/a", false, true},
      {"another working directory", write, confirmed_args, "/work/b", false, false},
      {"a relative directory with the same components", write, confirmed_args, "work/a", false,
       false},
      {"another tool object of the same name", other_write, confirmed_args, "/work/a", false,
       false},
      {"other arguments", write, R"({"content":"y","path":"a.txt"})", "/work/a", false, false},
      {"a parallel-safe call is cheap to repeat", write, confirmed_args, "/work/a", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallFixture fixture;
    fixture.working_dir->set(c.working_dir);
    // Two entries match the same call; the later one in the list must be used, so the reused text
    // is "wrote 1 byte" and never "older write". The stored id is replaced by that of the new
    // call, "c9".
    fixture.confirmed = {
        {write, confirmed_args, "/work/a", ToolResult{"c0", "older write", {}, false}},
        {write, confirmed_args, "/work/a", ToolResult{"c1", "wrote 1 byte", {}, false}},
    };
    auto* tool = static_cast<ControlledTool*>(c.tool.get());
    // The tool objects are shared by all the cases and their calls add up, so each case compares
    // with the count taken just before it.
    const std::size_t runs_before = tool->calls().size();

    const std::optional<ExecutedCallResult> executed =
        execute_call(fixture.inputs(ToolCall{"c9", "write", c.arguments}, c.tool, c.parallel_safe),
                     CancellationToken());
    ASSERT_TRUE(executed);
    EXPECT_EQ(executed->working_dir, c.working_dir);
    EXPECT_EQ(executed->result.call_id, "c9");
    if (c.reused) {
      // The newest match counts; nothing runs and nothing is announced.
      EXPECT_EQ(executed->result,
                (ToolResult{"c9",
                            "[Recovery: confirmed result reused; tool not executed again]\n"
                            "wrote 1 byte",
                            {},
                            false}));
      EXPECT_TRUE(executed->skip_after);
      EXPECT_EQ(tool->calls().size(), runs_before);
      // Takes in the events sent so far; without it, a count of zero would say nothing about what
      // was announced.
      fixture.channel.second.drain();
      EXPECT_EQ(fixture.channel.second.count<AgentEvent::ToolCallStarted>(), 0u);
    } else {
      EXPECT_EQ(executed->result, (ToolResult{"c9", "ok", {}, false}));
      EXPECT_FALSE(executed->skip_after);
      EXPECT_EQ(tool->calls().size(), runs_before + 1);
    }
  }
}

TEST(ToolCallTest, ARunningCallAnnouncesItselfReportsProgressAndKeepsItsOwnCallId) {
  // The tool answers with a foreign call id on purpose: the result must carry the id of the call,
  // or it could not be matched to the model's request.
  auto tool = std::make_shared<ControlledTool>(
      ControlledTool::Options{.name = "build",
                              .intervention = PolicyNotice{"Budget exhausted", 3},
                              .progress = {"compiling", "linking"},
                              .result = ToolResult{.call_id = "not-mine", .output = "built"}});
  CallFixture fixture;
  const ToolCall call{"c1", "build", R"({"target":"all"})"};

  const std::optional<ExecutedCallResult> executed =
      execute_call(fixture.inputs(call, tool), CancellationToken());
  ASSERT_TRUE(executed);
  EXPECT_EQ(executed->result, (ToolResult{"c1", "built", {}, false}));
  EXPECT_EQ(executed->working_dir, std::filesystem::path("/work/a"));
  EXPECT_EQ(tool->calls()[0].working_dir, std::filesystem::path("/work/a"));
  // The intervention ends the turn by policy: the batch's later calls are blocked.
  EXPECT_EQ(executed->notice, (PolicyNotice{"Budget exhausted", 3}));
  // The running call itself fires the fixture's policy token. This is how a stop inside one call
  // reaches the others, which hold the same token in their inputs.
  EXPECT_TRUE(fixture.policy.is_cancelled());

  RecordingSink& sink = fixture.channel.second;
  sink.drain();
  // The list is complete: execute_call announces the start and passes on the progress but sends no
  // ToolCallResult.
  EXPECT_EQ(sink.events(), (std::vector<AgentEvent>{AgentEvent::ToolCallStarted{call},
                                                    AgentEvent::ToolOutputChunk{"c1", "compiling"},
                                                    AgentEvent::ToolOutputChunk{"c1", "linking"}}));
}

TEST(ToolCallTest, APolicyStopElsewhereInTheBatchBlocksTheCall) {
  auto tool = std::make_shared<ControlledTool>();
  CallFixture fixture;
  fixture.policy.cancel();
  const std::optional<ExecutedCallResult> executed =
      execute_call(fixture.inputs(ToolCall{"c2", "controlled", "{}"}, tool), CancellationToken());
  ASSERT_TRUE(executed);
  EXPECT_EQ(
      executed->result,
      (ToolResult{
          "c2", "blocked: another call in this batch terminated the turn by policy", {}, true}));
  // A blocked call has no working directory, as it never got as far as running in one. A call that
  // ran reports the directory it used.
  EXPECT_EQ(executed->working_dir, std::nullopt);
  EXPECT_FALSE(executed->skip_after);
  EXPECT_TRUE(tool->calls().empty());
}

TEST(ToolCallTest, WithoutASharedDirectoryTheCallRunsInTheProcessDirectory) {
  auto tool = std::make_shared<ControlledTool>();
  CallFixture fixture;
  fixture.working_dir = nullptr;
  const std::optional<ExecutedCallResult> executed =
      execute_call(fixture.inputs(ToolCall{"c1", "controlled", "{}"}, tool), CancellationToken());
  ASSERT_TRUE(executed);
  EXPECT_EQ(executed->working_dir, std::filesystem::current_path());
}

TEST(ToolCallTest, CancellingBeforeTheCallsTurnCameGivesNoResult) {
  auto busy =
      std::make_shared<ControlledTool>(ControlledTool::Options{.name = "busy", .gated = true});
  auto waiting = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "waiting"});
  // One place for two calls: the busy call with ticket 0 takes it, and the call with ticket 1 can
  // only wait. Separate tokens let the waiting one be cancelled without touching the other.
  CallFixture fixture(/*permits=*/1, /*calls=*/2);
  CancellationToken first;
  CancellationToken second;
  auto holding = std::async(std::launch::async, [&] {
    return execute_call(fixture.inputs(ToolCall{"c1", "busy", "{}"}, busy, false, 0), first);
  });
  ASSERT_TRUE(busy->wait_started(1));
  auto queued = std::async(std::launch::async, [&] {
    return execute_call(fixture.inputs(ToolCall{"c2", "waiting", "{}"}, waiting, false, 1), second);
  });
  // It does not matter whether the second call is already waiting at this point or has yet to
  // begin, since a token fired beforehand gives no result either.
  second.cancel();
  EXPECT_EQ(queued.get(), std::nullopt);
  // Must come before holding.get(), which would otherwise wait for a call that is still held in
  // its gate.
  busy->release();
  ASSERT_TRUE(holding.get());
  EXPECT_TRUE(waiting->calls().empty());

  // A call whose turn is cancelled already does not even wait.
  CallFixture later;
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(execute_call(later.inputs(ToolCall{"c3", "waiting", "{}"}, waiting), cancelled),
            std::nullopt);
  EXPECT_TRUE(waiting->calls().empty());
}

TEST(ToolCallTest, CancellingWhileTheToolRunsLeavesItsSideEffectsUnknown) {
  auto tool = std::make_shared<ControlledTool>(ControlledTool::Options{.gated = true});
  CallFixture fixture;
  CancellationToken cancel;
  auto running = std::async(std::launch::async, [&] {
    return execute_call(fixture.inputs(ToolCall{"c1", "controlled", "{}"}, tool), cancel);
  });
  // Without this wait the cancel could come before the tool starts, and the call would then give
  // no result instead of an error. The tool is never released here; the cancel alone ends it.
  ASSERT_TRUE(tool->wait_started(1));
  cancel.cancel();
  const std::optional<ExecutedCallResult> executed = running.get();
  ASSERT_TRUE(executed);
  EXPECT_EQ(executed->result, (ToolResult{"c1", "(cancelled — side effects unknown)", {}, true}));
  EXPECT_EQ(executed->working_dir, std::filesystem::path("/work/a"));
  ASSERT_EQ(tool->calls().size(), 1u);
  EXPECT_TRUE(tool->calls()[0].cancelled);  // the tool saw the call's token fire
}

// Asks the host one question through the call's context and reports what came back.
class WaitableAskingTool final : public Tool {
 public:
  std::string name() const override { return "ask"; }
  std::string description() const override { return "asks"; }
  json::Json parameters_schema() const override { return json::Json::object(); }
  // The count goes down before the question is asked, because request() blocks until an answer or
  // a cancel comes. The latch starts at one and cannot be reset, so one object serves a single
  // execution.
  ToolResult execute(std::string_view, const ToolContext& context) override {
    started_.count_down();
    const json::Json answer = context.request("questions", json::Json::object());
    return ToolResult{.output = answer.is_null() ? "no answer" : "answered"};
  }
  void wait_started() { started_.wait(); }

 private:
  std::latch started_{1};
};

// Here the tool ends in its own way after the cancel, so its text stays and is no error. Only a
// call that the cancel cuts short gets the "side effects unknown" answer.
TEST(ToolCallTest, AToolThatReturnsOnTheCancelsNullAnswerKeepsItsOwnResult) {
  auto tool = std::make_shared<WaitableAskingTool>();
  CallFixture fixture;
  CancellationToken cancel;
  auto running = std::async(std::launch::async, [&] {
    return execute_call(fixture.inputs(ToolCall{"c1", "ask", "{}"}, tool), cancel);
  });
  tool->wait_started();
  // The question is out and the tool waits for its answer when the turn is cancelled.
  ASSERT_TRUE(fixture.channel.second.wait_for<AgentEvent::Request>());
  cancel.cancel();
  const std::optional<ExecutedCallResult> executed = running.get();
  ASSERT_TRUE(executed);
  EXPECT_EQ(executed->result, (ToolResult{"c1", "no answer", {}, false}));
}

}  // namespace
}  // namespace vintrel::kernel
