#include "engine/capabilities/provider/openai_compat_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/capabilities/provider/openai_compat.h"
#include "engine/kernel/agent/builder.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/provider/note_tool.h"
#include "tests/support/agent_events.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/provider_events.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/test_paths.h"
#include "tests/support/watched_clock.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kelvane::testing::all_of;
using kelvane::testing::ConnectionScript;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::read_all;
using kelvane::testing::RecordedRequest;
using kelvane::testing::WatchedClock;
using kernel::Message;
using kernel::ProviderStream;
using kernel::StreamEvent;
using kernel::TokenUsage;
using kernel::ToolDef;
using std::chrono::seconds;
using Events = std::vector<StreamEvent>;
using testing::NoteTool;

constexpr std::string_view kCutOff =
    "响应未完整返回:服务在回复结束前关闭了连接,可能是网络或服务超时。";

std::string fixture(std::string_view name) {
  std::ifstream in(std::string(kelvane::test_paths::kSseFixtures) + "/" + std::string(name),
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string with_crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n' && !out.ends_with('\r')) out += '\r';
    out += c;
  }
  return out;
}

struct Decoded {
  Events events;
  std::optional<ReasoningField> heard;
};

// Feeds `body` in pieces of `step` bytes (0: whole) and then ends it.
Decoded decode_compat_stream(std::string_view body, std::size_t step,
                             std::string content_type = {}) {
  auto heard = std::make_shared<HeardReasoningField>();
  SseDecoder decoder("https://api.example.com/v1/chat/completions", std::move(content_type), heard);
  Decoded out;
  if (step == 0) step = body.size() + 1;
  for (std::size_t at = 0; at < body.size(); at += step) {
    decoder.feed(body.substr(at, step), out.events);
  }
  decoder.end_of_body(out.events);
  out.heard = heard->get();
  return out;
}

StreamEvent delta(std::uint32_t index, std::optional<std::string> id,
                  std::optional<std::string> name, std::string arguments) {
  return StreamEvent::ToolCallDelta{
      .index = index, .id = std::move(id), .name = std::move(name), .arguments = arguments};
}

StreamEvent error_event(std::string message, std::optional<std::string> code,
                        std::optional<std::uint16_t> status = std::nullopt,
                        bool retryable = false) {
  return StreamEvent::Error{ProviderError{.message = std::move(message),
                                          .code = std::move(code),
                                          .http_status = status,
                                          .retryable = retryable}};
}

TEST(SseDecoderTest, FixturesDecodeAlikeWholeAndInPieces) {
  struct Case {
    const char* file;
    Events expected;
    ReasoningField heard = ReasoningField::ReasoningContent;
  };
  const std::vector<Case> cases = {
      {"text_and_tool.sse",
       {StreamEvent::ResponseId{"chatcmpl-1"}, StreamEvent::Model{"qwen3-coder"},
        StreamEvent::TextDelta{"Let me look."}, delta(0, "call_a", "read", ""),
        delta(0, std::nullopt, std::nullopt, "{\"path\":"),
        delta(0, std::nullopt, std::nullopt, "\"a.txt\"}"),
        StreamEvent::ToolCall{"call_a", "read", R"({"path":"a.txt"})"},
        StreamEvent::Usage{TokenUsage{.prompt = 12, .completion = 7, .cached = 4}},
        StreamEvent::Done{}}},
      {"think_and_reasoning.sse",
       {StreamEvent::ReasoningDelta{"weigh"}, StreamEvent::ReasoningDelta{"more"},
        StreamEvent::TextDelta{"answer"}, StreamEvent::ReasoningDelta{"plan"}, StreamEvent::Done{}},
       ReasoningField::Reasoning},
      {"fragments_without_index.sse",
       {delta(0, "call_x", "grep", "{\"q\""), delta(0, std::nullopt, std::nullopt, ":\"a\"}"),
        delta(2, std::nullopt, std::nullopt, "{}"),
        StreamEvent::ToolCall{"call_x", "grep", R"({"q":"a"})"},
        StreamEvent::Usage{TokenUsage{.prompt = 1000, .completion = 3, .cached = 800}},
        StreamEvent::Done{.length = true}}},
      {"crlf_unparsable.sse",
       {StreamEvent::ResponseId{"r1"}, StreamEvent::TextDelta{"Hel"}, StreamEvent::Unparsable{},
        StreamEvent::Unparsable{}, StreamEvent::Unparsable{}, StreamEvent::Unparsable{},
        StreamEvent::TextDelta{"lo"}, StreamEvent::Done{}}},
      {"error_chunk.sse",
       {StreamEvent::ResponseId{"r2"},
        error_event("provider error: [server_error/503] overloaded", "503", 503, true)}},
      {"cut_off.sse",
       {StreamEvent::ResponseId{"r3"}, StreamEvent::TextDelta{"Half"}, delta(0, "c", "read", "{"),
        error_event(std::string(kCutOff), "stream_ended_without_finish")}},
  };
  for (const Case& c : cases) {
    const std::string body = fixture(c.file);
    for (const std::string& variant : {body, with_crlf(body)}) {
      for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(std::string(c.file) + (variant.size() != body.size() ? " crlf" : "") +
                     " step " + std::to_string(step));
        const Decoded decoded = decode_compat_stream(variant, step);
        EXPECT_EQ(decoded.events, c.expected);
        EXPECT_EQ(decoded.heard, c.heard);
      }
    }
  }
}

TEST(SseDecoderTest, ABodyWithoutEventsIsDiagnosed) {
  const std::string page = fixture("html_page.sse");
  for (const std::size_t step : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(step);
    const Events events = decode_compat_stream(page, step, "text/html; charset=utf-8").events;
    ASSERT_EQ(events.size(), 1u);
    const auto* error = events[0].get_if<StreamEvent::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->error.code, "not_an_event_stream");
  }
  // An empty body, or one of comments only, is an empty answer.
  EXPECT_EQ(decode_compat_stream("", 0).events, (Events{StreamEvent::Done{}}));
  EXPECT_EQ(decode_compat_stream(": ping\n\n", 0).events, (Events{StreamEvent::Done{}}));
}

TEST(SseDecoderTest, ErrorMembersCarryTheirStatusWhenItIsOne) {
  struct Case {
    const char* error;
    StreamEvent expected;
  };
  const std::vector<Case> cases = {
      {R"({"code":503,"message":"busy"})",
       error_event("provider error: [503] busy", "503", 503, true)},
      {R"({"code":" +429 ","message":"slow"})",
       error_event("provider error: [ +429 ] slow", " +429 ", 429, true)},
      {R"({"code":"insufficient_quota","message":"pay"})",
       error_event("provider error: [insufficient_quota] pay", "insufficient_quota")},
      {R"({"code":700,"message":"odd"})", error_event("provider error: [700] odd", "700")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Events events =
        decode_compat_stream("data: {\"error\":" + std::string(c.error) + "}\n\ndata: [DONE]\n", 0)
            .events;
    EXPECT_EQ(events, (Events{c.expected}));
  }
}

TEST(SseDecoderTest, ReadsEachFormOfUsage) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    const char* usage;
    std::optional<TokenUsage> expected;  // none: the chunk is unparsable
  };
  const Case cases[] = {
      {"top-level cached tokens", R"({"prompt_tokens":10,"completion_tokens":2,"cached_tokens":6})",
       TokenUsage{.prompt = 10, .completion = 2, .cached = 6}},
      {"cache hits come before cached tokens",
       R"({"prompt_cache_hit_tokens":5,"prompt_cache_miss_tokens":1,"cached_tokens":6,"prompt_tokens_details":{"cached_tokens":7}})",
       TokenUsage{.prompt = 6, .cached = 5}},
      {"top-level cached tokens come before the details",
       R"({"prompt_tokens":9,"cached_tokens":6,"prompt_tokens_details":{"cached_tokens":7}})",
       TokenUsage{.prompt = 9, .cached = 6}},
      {"prompt tokens come before the sum of hits and misses",
       R"({"prompt_tokens":9,"prompt_cache_hit_tokens":5,"prompt_cache_miss_tokens":1})",
       TokenUsage{.prompt = 9, .cached = 5}},
      {"the sum saturates instead of wrapping",
       R"({"prompt_cache_hit_tokens":4294967000,"prompt_cache_miss_tokens":1000})",
       TokenUsage{.prompt = kMax, .cached = 4294967000}},
      {"both parts at the largest count",
       R"({"prompt_cache_hit_tokens":4294967295,"prompt_cache_miss_tokens":4294967295})",
       TokenUsage{.prompt = kMax, .cached = kMax}},
      {"a count beyond 32 bits", R"({"prompt_tokens":4294967296})", std::nullopt},
      {"a negative count", R"({"completion_tokens":-1})", std::nullopt},
      {"cached tokens as text", R"({"cached_tokens":"6"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body =
        "data: {\"choices\":[{\"finish_reason\":\"stop\"}],\"usage\":" + std::string(c.usage) +
        "}\n";
    const Events expected = c.expected
                                ? Events{StreamEvent::Usage{*c.expected}, StreamEvent::Done{}}
                                : Events{StreamEvent::Unparsable{}, StreamEvent::Done{}};
    EXPECT_EQ(decode_compat_stream(body, 0).events, expected);
  }
}

TEST(SseDecoderTest, ALineSplitAcrossChunksDecodesOnceComplete) {
  SseDecoder decoder("u", "", nullptr);
  Events events;
  decoder.feed(R"(data: {"choices":[{"delta":{"con)", events);
  EXPECT_TRUE(events.empty());
  decoder.feed("tent\":\"x\"}}]}\n", events);
  EXPECT_EQ(events, (Events{StreamEvent::TextDelta{"x"}}));
}

TEST(SseDecoderTest, GivesUpOnALineBeyondTheLimit) {
  SseDecoder decoder("u", "", nullptr);
  Events events;
  decoder.feed("data: " + std::string(kMaxLineBytes - 6, 'x'), events);
  EXPECT_TRUE(events.empty());
  decoder.feed("x", events);
  ASSERT_EQ(events.size(), 1u);
  const auto* error = events.front().get_if<StreamEvent::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error.message, line_too_long_message());
  EXPECT_TRUE(decoder.terminated());
  events.clear();
  decoder.feed("\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n", events);
  EXPECT_TRUE(events.empty());
}

TEST(SseDecoderTest, FragmentsAfterTheFinishAreDroppedAndBeyondTheCapEndTheAnswer) {
  const std::string call =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"n","arguments":"{}"}}]}}]})"
      "\n";
  const std::string finish = "data: {\"choices\":[{\"finish_reason\":\"tool_calls\"}]}\n";
  EXPECT_EQ(decode_compat_stream(call + finish + call + call, 0).events,
            (Events{delta(0, "c", "n", "{}"), StreamEvent::ToolCall{"c", "n", "{}"},
                    StreamEvent::Done{}}));
  // The usage that follows a stray fragment still arrives, and the call is not given twice.
  const std::string usage =
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1}}\n";
  for (const std::size_t step : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(decode_compat_stream(call + finish + call + usage + "data: [DONE]\n", step).events,
              (Events{delta(0, "c", "n", "{}"), StreamEvent::ToolCall{"c", "n", "{}"},
                      StreamEvent::Usage{{.prompt = 5, .completion = 1}}, StreamEvent::Done{}}));
  }

  // One chunk with the whole allowance of fragments; the next chunk ends the answer.
  Json fragments = Json::array();
  for (std::uint64_t i = 0; i < kMaxToolCallFragments; ++i) {
    fragments.push_back(Json{{"index", 0}, {"function", {{"arguments", "a"}}}});
  }
  fragments[0]["function"]["name"] = "n";
  Json chunk = Json::object();
  chunk["choices"] = Json::array({Json::object()});
  chunk["choices"][0]["delta"]["tool_calls"] = std::move(fragments);
  const std::string many = "data: " + json::dump(chunk) + "\n";
  const Events events = decode_compat_stream(many + call, 0).events;
  ASSERT_EQ(events.size(), kMaxToolCallFragments + 2);
  const StreamEvent joined = StreamEvent::ToolCall{
      .id = "", .name = "n", .arguments = std::string(kMaxToolCallFragments, 'a')};
  EXPECT_EQ(events[events.size() - 2], joined);
  EXPECT_EQ(events.back(), StreamEvent(StreamEvent::Done{}));
}

TEST(SseDecoderTest, NonEventTextIsBounded) {
  const std::string line(5000, 'x');
  std::string body;
  for (int i = 0; i < 5; ++i) body += line + "\n";
  SseDecoder decoder("u", "", nullptr);
  Events events;
  decoder.feed(body, events);
  decoder.finish(events);
  ASSERT_EQ(events.size(), 1u);
  const auto* error = events[0].get_if<StreamEvent::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_LT(error->error.message.size(), 4000u);
}

// The stream, against a loopback service speaking server-sent events.

const std::string kText =
    "data: {\"id\":\"new\",\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
class CompatStreamTest : public ::testing::Test {
 protected:
  CompatStreamTest() { clock_->advance(seconds(1)); }

  std::shared_ptr<OpenAiCompatProvider> provider() {
    OpenAiCompatConfig config("sk-test", server_.url("/v1"), "qwen3-coder");
    config.clock = clock_;
    config.response_header_timeout = Duration::max();
    config.first_chunk_timeout = Duration::max();
    config.idle_timeout = Duration::max();
    auto made = OpenAiCompatProvider::create(std::move(config));
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }

  Result<ProviderStream, ProviderError> open(const std::shared_ptr<OpenAiCompatProvider>& p) {
    return p->chat_stream(std::vector<Message>{Message::user("hi")}, std::vector<ToolDef>{}, {},
                          cancel_);
  }

  LoopbackHttpServer server_;
  std::shared_ptr<WatchedClock> clock_ = std::make_shared<WatchedClock>();
  CancellationToken cancel_;
};

TEST_F(CompatStreamTest, EndsOnCutOffsAndPagesThatAreNoStream) {
  // Text, then the body ends without any sign of a finished answer.
  server_.push(ConnectionScript::stream(200, {kText}));
  {
    auto stream = open(provider());
    ASSERT_TRUE(stream) << stream.error().message;
    EXPECT_EQ(read_all(*stream),
              (Events{StreamEvent::ResponseId{"new"}, StreamEvent::TextDelta{"Hi"},
                      error_event(std::string(kCutOff), "stream_ended_without_finish")}));
  }
  // A sign-in page answered with status 200.
  server_.push(
      ConnectionScript::stream(200, {fixture("html_page.sse")}, {{"Content-Type", "text/html"}}));
  {
    auto stream = open(provider());
    ASSERT_TRUE(stream) << stream.error().message;
    const Events events = read_all(*stream);
    ASSERT_EQ(events.size(), 1u);
    const auto* error = events[0].get_if<StreamEvent::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->error.code, "not_an_event_stream");
  }
}

// A kernel agent with this provider, running a tool turn end to end.

TEST_F(CompatStreamTest, AgentRunsAToolTurn) {
  using kernel::AgentEvent;
  const std::string call_start =
      R"(data: {"id":"chatcmpl-7","choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_note","arguments":""}}]}}]})"
      "\n\n";
  const std::string call_rest =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"name\":\"todo\"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":20,"completion_tokens":5}})"
      "\n\n";
  server_.push(ConnectionScript::stream(200, {call_start, call_rest, "data: [DONE]\n\n"}));
  server_.push(ConnectionScript::stream(
      200,
      {R"(data: {"choices":[{"delta":{"content":"The note says: buy milk."}}]})"
       "\n\n",
       R"(data: {"choices":[{"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":6,"prompt_cache_hit_tokens":18}})"
       "\n\ndata: [DONE]\n\n"}));

  auto tool = std::make_shared<NoteTool>();
  kernel::ToolRegistry registry;
  registry.register_tool(tool);
  kernel::AgentBuilder builder;
  builder.clock = std::make_shared<ManualClock>();
  builder.system_prompt = "You are terse.";
  auto agent = std::move(builder)
                   .provider(provider())
                   .tools(registry.mount({"read_note"}))
                   .session_id("sess-9")
                   .build();
  ASSERT_TRUE(agent) << agent.error().message;
  kernel::AgentHandle session = std::move(*agent).spawn();
  (void)session.commands.send(kernel::AgentCommand::SendMessage{"What does the note say?", {}});
  std::vector<AgentEvent> turn;
  while (true) {
    auto event = session.events.receive_for(Clock::real(), kelvane::testing::kRealTimeLimit);
    ASSERT_TRUE(event) << "no event";
    turn.push_back(*event);
    if (event->is<AgentEvent::TurnComplete>()) break;
  }

  EXPECT_EQ(tool->calls(), (std::vector<std::string>{R"({"name":"todo"})"}));
  EXPECT_FALSE(all_of<AgentEvent::ToolCallStreaming>(turn).empty());
  std::string text;
  for (const auto& piece : all_of<AgentEvent::TextDelta>(turn)) text += piece.text;
  EXPECT_EQ(text, "The note says: buy milk.");
  EXPECT_TRUE(all_of<AgentEvent::Error>(turn).empty());
  const auto usage = all_of<AgentEvent::Usage>(turn);
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].meta.tokens, (TokenUsage{.prompt = 20, .completion = 5}));
  EXPECT_EQ(usage[1].meta.tokens, (TokenUsage{.prompt = 30, .completion = 6, .cached = 18}));
  EXPECT_EQ(all_of<AgentEvent::TurnComplete>(turn).back().stop_reason, kernel::StopReason::Stopped);

  const std::vector<RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json messages = Json::parse(requests[1].body)["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["arguments"], R"({"name":"todo"})");
  EXPECT_EQ(messages[3]["role"], "tool");
  EXPECT_EQ(messages[3]["tool_call_id"], "call_1");
  EXPECT_EQ(messages[3]["content"], "note: buy milk");
}

}  // namespace
}  // namespace vintrel::provider
