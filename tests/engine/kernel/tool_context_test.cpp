/*
 * Follows a tool call's context in two directions: progress text going out through a ProgressSink,
 * and requests going to whichever requester the context holds. A request through the broker blocks
 * the calling thread until it is answered or the context's own token is cancelled, so those tests
 * put the tool on a thread and answer or cancel from the test thread.
 */
#include "engine/kernel/tool_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/recording_sink.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::RecordingSink;

TEST(ProgressSinkTest, ADefaultSinkDropsWhatIsEmitted) {
  ProgressSink sink;
  EXPECT_EQ(sink.callback, nullptr);
  EXPECT_EQ(sink.source_id, nullptr);
  sink.emit("nobody listens");  // must simply do nothing
}

TEST(ProgressSinkTest, ASinkWithASourcePassesEveryTextToItsCallback) {
  std::vector<std::string> seen;
  ProgressSink sink = ProgressSink::with_source_id(
      "call_7", [&](std::string_view text) { seen.emplace_back(text); });
  sink.emit("one");
  // The copy keeps the same callback, so both texts land in seen, which the lambda holds by
  // reference.
  ProgressSink copy = sink;
  copy.emit("two");
  EXPECT_EQ(*sink.source_id, "call_7");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

// A requester that answers at once without a broker. It records the kind and sends kind and
// payload back, so the test can see that both arrived unchanged.
class FixedAnswer final : public RequestHandler {
 public:
  json::Json request(std::string_view kind, json::Json payload) override {
    asked.emplace_back(kind);
    return json::Json{{"kind", kind}, {"echo", std::move(payload)}};
  }
  std::vector<std::string> asked;
};

TEST(ToolContextTest, EachRouteAnswersAsItShould) {
  auto [events, sink] = RecordingSink::open();
  RequestCtx requests(events, std::nullopt);

  ToolContext no_route;
  // With no requester set, the context answers null and does not block.
  EXPECT_TRUE(no_route.request("questions", {{"q", 1}}).is_null());

  auto handler = std::make_shared<FixedAnswer>();
  ToolContext custom;
  custom.requester = handler;
  EXPECT_EQ(custom.request("questions", {{"q", 2}}),
            (json::Json{{"kind", "questions"}, {"echo", {{"q", 2}}}}));
  EXPECT_EQ(handler->asked, (std::vector<std::string>{"questions"}));

  sink.drain();
  EXPECT_TRUE(sink.events().empty()) << "neither route may reach the session's host";

  ToolContext through_broker;
  through_broker.requester = requests.requester();
  json::Json answer;
  std::jthread tool([&] { answer = through_broker.request("approval", {{"q", 3}}); });
  auto asked = sink.wait_for<AgentEvent::Request>();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->kind, "approval");
  EXPECT_EQ(asked->payload, (json::Json{{"q", 3}}));
  requests.resolve(asked->request_id, "allow");
  tool.join();
  EXPECT_EQ(answer, "allow");
}

TEST(ToolContextTest, CancellingTheCallEndsItsRequestWithNull) {
  auto [events, sink] = RecordingSink::open();
  RequestCtx requests(events, std::nullopt);
  ToolContext context;
  context.requester = requests.requester();

  // A non-null start value, so the null seen later must come from the request.
  json::Json answer = "unset";
  std::jthread tool([&] { answer = context.request("approval", json::Json::object()); });
  auto asked = sink.wait_for<AgentEvent::Request>();
  ASSERT_TRUE(asked);
  context.cancel.cancel();
  tool.join();
  EXPECT_TRUE(answer.is_null());
  requests.resolve(asked->request_id, "too late");  // nobody waits any more; must be harmless
}

TEST(ToolContextTest, ARunningToolReportsProgressAndStopsWhenItsCallIsCancelled) {
  // gated keeps the tool inside execute(), so it is still running when the call is cancelled.
  auto tool = std::make_shared<kelvane::testing::ControlledTool>(
      kelvane::testing::ControlledTool::Options{.progress = {"step 1", "step 2"}, .gated = true});
  std::vector<std::string> chunks;
  ToolContext context;
  context.working_dir = "/work/project";
  context.progress = ProgressSink::with_source_id(
      "call_1", [&](std::string_view text) { chunks.emplace_back(text); });

  ToolResult first;
  std::jthread call([&] { first = tool->execute(R"({"n":1})", context); });
  ASSERT_TRUE(tool->wait_started(1));
  EXPECT_EQ(tool->running(), 1u);
  context.cancel.cancel();
  call.join();

  // The join above makes first and chunks readable without a race. Both progress texts are kept
  // although the call ends in an error.
  EXPECT_TRUE(first.is_error);
  EXPECT_EQ(chunks, (std::vector<std::string>{"step 1", "step 2"}));
  const auto calls = tool->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].cancelled);
  EXPECT_EQ(calls[0].working_dir, "/work/project");
  EXPECT_EQ(tool->running(), 0u);
}

}  // namespace
}  // namespace vintrel::kernel
