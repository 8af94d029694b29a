#include "engine/capabilities/provider/anthropic_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/capabilities/provider/anthropic.h"
#include "engine/kernel/tool_def.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/watched_clock.h"
#include "tests/support/real_time_limit.h"

namespace vintrel::provider {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::Gate;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::WatchedClock;
using kernel::Message;
using kernel::ProviderStream;
using kernel::StreamEvent;
using kernel::ToolDef;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Events = std::vector<StreamEvent>;

constexpr auto kGuard = kelvane::testing::kRealTimeLimit;

std::string start(std::string_view id) {
  return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"" +
         std::string(id) + "\",\"usage\":{\"input_tokens\":3}}}\n\n";
}
const std::string kText =
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
    "\"text\":\"Hi\"}}\n\n";
const std::string kStopReason =
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{"
    "\"output_tokens\":2}}\n\n";
const std::string kStop = "data: {\"type\":\"message_stop\"}\n\n";

Events read_all(ProviderStream& stream) {
  Events events;
  while (true) {
    auto next = stream.next_for(Clock::real(), kGuard);
    if (!next) {
      EXPECT_EQ(next.error(), RecvError::Closed);
      return events;
    }
    events.push_back(std::move(*next));
  }
}

const StreamEvent kUsage = StreamEvent::Usage{{.prompt = 3, .completion = 2}};

// A back-off wait lies within a quarter of its nominal length (the clock's jitter spreads it).
void expect_backoff(Duration wait, Duration nominal) {
  EXPECT_GE(wait, nominal * 3 / 4);
  EXPECT_LT(wait, nominal * 5 / 4);
}

class AnthropicStreamTest : public ::testing::Test {
 protected:
  AnthropicStreamTest() { clock_->advance(seconds(1)); }

  std::shared_ptr<AnthropicProvider> provider(Duration first_chunk = Duration::max(),
                                              Duration idle = Duration::max()) {
    AnthropicConfig config("sk-ant", server_.url("/"), "claude-x");
    config.clock = clock_;
    config.response_header_timeout = Duration::max();
    config.first_chunk_timeout = first_chunk;
    config.idle_timeout = idle;
    auto made = AnthropicProvider::create(std::move(config));
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }

  Result<ProviderStream, ProviderError> open(const std::shared_ptr<AnthropicProvider>& p) {
    return p->chat_stream(std::vector<Message>{Message::user("hi")}, std::vector<ToolDef>{}, {},
                          cancel_);
  }

  // Moves the clock to the one pending wait; returns how long it was.
  Duration advance_to_wait() {
    EXPECT_TRUE(clock_->wait_for_pending(1));
    const std::vector<TimePoint> pending = clock_->pending();
    if (pending.empty()) return {};
    const Duration wait = pending.front() - clock_->now();
    clock_->advance(wait);
    return wait;
  }

  LoopbackHttpServer server_;
  std::shared_ptr<WatchedClock> clock_ = std::make_shared<WatchedClock>();
  CancellationToken cancel_;
};

TEST_F(AnthropicStreamTest, AResetAfterTheStopReasonEndsNormally) {
  auto gate = std::make_shared<Gate>();
  server_.push(ConnectionScript()
                   .read_request()
                   .head(200)
                   .chunk(start("msg_1") + kText + kStopReason)
                   .wait(gate)
                   .reset());
  auto stream = open(provider());
  ASSERT_TRUE(stream) << stream.error().message;
  gate->open();
  EXPECT_EQ(read_all(*stream), (Events{StreamEvent::ResponseId{"msg_1"},
                                       StreamEvent::TextDelta{"Hi"}, kUsage, StreamEvent::Done{}}));
}

TEST_F(AnthropicStreamTest, ReconnectsTwiceBeforeContentAndDropsTheBrokenAnswersId) {
  struct Case {
    const char* name;
    bool third_succeeds;
  };
  for (const Case& c : {Case{"third open answers", true}, Case{"third open breaks", false}}) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_.requests().size();
    auto broken = std::make_shared<Gate>();
    server_.push(
        ConnectionScript().read_request().head(200).chunk(start("msg_old")).wait(broken).reset());
    // Closing inside a chunked body breaks the stream as surely as a reset.
    server_.push(ConnectionScript().read_request().head(200).chunk(start("msg_old2")).close());
    if (c.third_succeeds) {
      server_.push(ConnectionScript::stream(200, {start("msg_new") + kText + kStopReason + kStop}));
    } else {
      server_.push(ConnectionScript().read_request().head(200).close());
    }
    auto stream = open(provider());
    ASSERT_TRUE(stream) << stream.error().message;
    broken->open();
    expect_backoff(advance_to_wait(), milliseconds(500));
    expect_backoff(advance_to_wait(), seconds(1));
    const Events events = read_all(*stream);
    EXPECT_EQ(server_.requests().size() - before, 3u);
    if (c.third_succeeds) {
      EXPECT_EQ(events, (Events{StreamEvent::ResponseId{"msg_new"}, StreamEvent::TextDelta{"Hi"},
                                kUsage, StreamEvent::Done{}}));
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto* error = events[0].get_if<StreamEvent::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->error.message.starts_with(
        "网络连接中断:远端关闭或重置了连接,自动重连 2 次后仍失败,可重试。详情: "))
        << error->error.message;
    EXPECT_EQ(error->error.code, "stream_transport_interrupted");
    EXPECT_FALSE(error->error.retryable);
  }
}

TEST_F(AnthropicStreamTest, AFailedReconnectReportsTheBreak) {
  auto broken = std::make_shared<Gate>();
  server_.push(ConnectionScript().read_request().head(200).wait(broken).reset());
  server_.push(ConnectionScript::respond(400, R"({"error":{"type":"x","message":"no"}})"));
  auto stream = open(provider());
  ASSERT_TRUE(stream) << stream.error().message;
  broken->open();
  (void)advance_to_wait();
  const Events events = read_all(*stream);
  ASSERT_EQ(events.size(), 1u);
  const auto* error = events[0].get_if<StreamEvent::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->error.message.find("自动重连 1 次后仍失败"), std::string::npos)
      << error->error.message;
}

TEST_F(AnthropicStreamTest, ABreakAfterContentIsNotReplayed) {
  auto broken = std::make_shared<Gate>();
  server_.push(
      ConnectionScript().read_request().head(200).chunk(start("m") + kText).wait(broken).reset());
  auto stream = open(provider());
  ASSERT_TRUE(stream) << stream.error().message;
  broken->open();
  const Events events = read_all(*stream);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], StreamEvent{StreamEvent::ResponseId{"m"}});
  EXPECT_EQ(events[1], StreamEvent{StreamEvent::TextDelta{"Hi"}});
  const auto* error = events[2].get_if<StreamEvent::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->error.message.starts_with("响应中断:为避免重复输出或工具执行,未自动重放"))
      << error->error.message;
  EXPECT_EQ(error->error.code, "stream_transport_interrupted");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AnthropicStreamTest, NoFirstChunkInTimeIsAnIdleTimeout) {
  server_.push(ConnectionScript().read_request().head(200).wait(std::make_shared<Gate>()));
  auto stream = open(provider(seconds(30)));
  ASSERT_TRUE(stream) << stream.error().message;
  auto rest = std::async(std::launch::async, [&] { return read_all(*stream); });
  EXPECT_EQ(advance_to_wait(), seconds(30));
  EXPECT_EQ(rest.get(), (Events{StreamEvent::Error{stream_idle_timeout_error()}}));
}

TEST_F(AnthropicStreamTest, AStallAfterTheFirstChunkEndsAtTheIdleLimit) {
  struct Case {
    const char* name;
    std::string first_chunk;
    Events expected;
  };
  const Case cases[] = {
      {"after text",
       start("m") + kText,
       {StreamEvent::ResponseId{"m"}, StreamEvent::TextDelta{"Hi"},
        StreamEvent::Error{stream_idle_timeout_error()}}},
      // The held-back id goes with the stream.
      {"after the message start only",
       start("m"),
       {StreamEvent::Error{stream_idle_timeout_error()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.push(ConnectionScript()
                     .read_request()
                     .head(200)
                     .chunk(c.first_chunk)
                     .wait(std::make_shared<Gate>()));
    auto stream = open(provider(seconds(30), seconds(10)));
    ASSERT_TRUE(stream) << stream.error().message;
    auto rest = std::async(std::launch::async, [&] { return read_all(*stream); });
    // The limits differ, so that the wait shows which one applies; a wait shorter than the
    // first-chunk limit only starts once the chunk was read.
    ASSERT_TRUE(clock_->wait_for_pending_before(clock_->now() + seconds(30)));
    const Duration wait = clock_->pending().front() - clock_->now();
    EXPECT_EQ(wait, seconds(10));
    clock_->advance(wait);
    EXPECT_EQ(rest.get(), c.expected);
  }
  // A time-out is not answered by reconnecting.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(AnthropicStreamTest, AnErrorEventEndsTheStream) {
  server_.push(ConnectionScript()
                   .read_request()
                   .head(200)
                   .chunk(start("m") +
                          "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
                          "\"message\":\"Overloaded\"}}\n\n")
                   .wait(std::make_shared<Gate>()));
  auto stream = open(provider());
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(read_all(*stream),
            (Events{StreamEvent::ResponseId{"m"},
                    StreamEvent::Error{
                        ProviderError{.message = "provider error: [overloaded_error] Overloaded",
                                      .code = "overloaded_error",
                                      .http_status = 529,
                                      .retryable = true}}}));
}

}  // namespace
}  // namespace vintrel::provider
