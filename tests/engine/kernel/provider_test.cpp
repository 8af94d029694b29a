/*
 * Tests the defaults of the provider interface, the bind-once session id and the scripted provider
 * that stands in for a real model. The scripted provider consumes one pushed reply per chat_stream
 * call, in push order, and records the requests it receives. Its replies can be a fixed list of
 * events, a failure to open, a stream fed live by the test or an open that waits for cancellation.
 */
#include "engine/kernel/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"
#include "engine/kernel/tool_def.h"
#include "tests/support/scripted_provider.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;

// A provider that defines only what every provider must.
class MinimalProvider final : public LlmProvider {
 public:
  std::string model_name() const override { return "m"; }
  std::uint32_t context_window() const override { return 0; }
  void bind_session_id(std::string_view) override {}
  Result<ProviderStream, ProviderError> chat_stream(std::span<const Message>,
                                                    std::span<const ToolDef>, const ChatOptions&,
                                                    const CancellationToken&) override {
    return ProviderStream::of({});
  }
};

TEST(LlmProviderTest, AProviderWithoutVisionOrEffortLevelsReportsTheDefaults) {
  MinimalProvider provider;
  EXPECT_FALSE(provider.supports_vision());
  EXPECT_TRUE(provider.effort_levels().empty());
}

// An empty id is still a binding: get returns an empty string afterwards, not nullopt, and later
// attempts are refused.
TEST(BoundSessionIdTest, TheFirstBindingWinsEvenWhenEmpty) {
  BoundSessionId id;
  EXPECT_EQ(id.get(), std::nullopt);
  EXPECT_TRUE(id.bind(""));
  EXPECT_FALSE(id.bind("session-2"));
  EXPECT_EQ(id.get(), "");
}

TEST(BoundSessionIdTest, ConcurrentBindingsKeepExactlyOne) {
  BoundSessionId id;
  std::atomic<int> won{0};
  {
    // The inner scope joins all eight threads when the vector is destroyed, so the count and the
    // id are read only after every attempt has finished. Each thread copies i, since the loop
    // variable changes while threads start.
    std::vector<std::jthread> binders;
    for (int i = 0; i < 8; ++i) {
      binders.emplace_back([&, i] { won += id.bind("s" + std::to_string(i)) ? 1 : 0; });
    }
  }
  EXPECT_EQ(won.load(), 1);
  ASSERT_TRUE(id.get());
  EXPECT_EQ(id.get()->front(), 's');
}

// Reads until next reports an error, so it suits streams that end by themselves; on a live stream
// it would wait for the feed to close.
std::vector<StreamEvent> drain(ProviderStream& stream) {
  std::vector<StreamEvent> events;
  while (auto event = stream.next()) events.push_back(std::move(event).value());
  return events;
}

TEST(ScriptedProviderTest, PlaysItsScriptAndRecordsEveryRequest) {
  ScriptedProvider provider;
  provider.push(ScriptedReply::events({StreamEvent::TextDelta{"hi"}, StreamEvent::Done{}}));
  provider.push(ScriptedReply::fail(ProviderError{.message = "HTTP 500", .http_status = 500}));
  // The test keeps the sending half and the script gets the other, so events can be sent after the
  // stream is open.
  auto [feed, live] = ScriptedReply::live();
  provider.push(std::move(live));

  const std::vector<Message> messages{Message::user("hello")};
  const std::vector<ToolDef> tools{ToolDef{"read", "reads", json::Json::object()}};
  ChatOptions options;
  options.leave_rate_limits_to_caller = true;
  const CancellationToken cancel;

  auto first = provider.chat_stream(messages, tools, options, cancel);
  ASSERT_TRUE(first);
  EXPECT_EQ(drain(*first),
            (std::vector<StreamEvent>{StreamEvent::TextDelta{"hi"}, StreamEvent::Done{}}));

  auto second = provider.chat_stream(messages, {}, ChatOptions{}, cancel);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().http_status, 500);

  auto third = provider.chat_stream(messages, {}, ChatOptions{}, cancel);
  ASSERT_TRUE(third);
  // A false result from send means the event was accepted.
  ASSERT_FALSE(feed.send(StreamEvent::Model{"m-2"}));
  EXPECT_EQ(*third->next(), StreamEvent(StreamEvent::Model{"m-2"}));
  { auto closed = std::move(feed); }
  // The feed was moved into a block and destroyed there, which closes the channel; only then does
  // next report Closed.
  EXPECT_EQ(third->next().error(), RecvError::Closed);

  EXPECT_FALSE(provider.chat_stream(messages, {}, ChatOptions{}, cancel))
      << "a request beyond the script fails to open";

  const auto requests = provider.requests();
  // The failed open and the request beyond the script are recorded too, which makes four.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].messages, messages);
  EXPECT_EQ(requests[0].tools, tools);
  EXPECT_TRUE(requests[0].options.leave_rate_limits_to_caller);
  EXPECT_TRUE(requests[1].tools.empty());
}

TEST(ScriptedProviderTest, AHangingOpenReturnsOnceCancelled) {
  ScriptedProvider provider;
  provider.push(ScriptedReply::hang_until_cancelled());
  CancellationToken cancel;
  std::optional<Result<ProviderStream, ProviderError>> opened;
  std::jthread turn([&] { opened.emplace(provider.chat_stream({}, {}, ChatOptions{}, cancel)); });
  // Waits until the provider has recorded the request, so the cancel comes after the call has
  // begun.
  ASSERT_TRUE(provider.wait_for_requests(1));
  cancel.cancel();
  // Joining first makes it safe to read opened, which the other thread writes.
  turn.join();
  ASSERT_TRUE(opened);
  EXPECT_FALSE(*opened);
}

TEST(ScriptedProviderTest, KeepsTheFirstSessionIdAndRecordsEveryBinding) {
  ScriptedProvider provider;
  provider.bind_session_id("one");
  provider.bind_session_id("two");
  EXPECT_EQ(provider.session_id(), "one");
  // The refused second binding still shows up in the list of calls, so tests can detect repeated
  // binding.
  EXPECT_EQ(provider.bind_calls(), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(provider.supports_vision());
  EXPECT_TRUE(
      ScriptedProvider(ScriptedProvider::Options{.supports_vision = true}).supports_vision());
}

}  // namespace
}  // namespace vintrel::kernel
