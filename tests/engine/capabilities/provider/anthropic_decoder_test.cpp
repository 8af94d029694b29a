#include "engine/capabilities/provider/anthropic_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capabilities/provider/line_splitter.h"
#include "tests/support/log_capture.h"
#include "tests/support/sse_data.h"

namespace vintrel::provider {
namespace {

using kelvane::testing::LogCapture;
using kelvane::testing::sse_data;
using kernel::ProviderError;
using kernel::StreamEvent;
using Events = std::vector<StreamEvent>;

std::string event(std::string_view type, std::string_view payload) {
  return "event: " + std::string(type) + "\n" + sse_data(payload);
}

const std::string kStart = event(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":10,"cache_read_input_tokens":20,"cache_creation_input_tokens":5,"output_tokens":1}}})");
const std::string kStop = event("message_stop", R"({"type":"message_stop"})");

std::string delta_stop(std::string_view reason, int output) {
  return event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" +
                                    std::string(reason) + R"("},"usage":{"output_tokens":)" +
                                    std::to_string(output) + "}}");
}

std::string block_start(int index, std::string_view block) {
  return sse_data(R"({"type":"content_block_start","index":)" + std::to_string(index) +
                  R"(,"content_block":)" + std::string(block) + "}");
}

std::string block_delta(int index, std::string_view delta) {
  return sse_data(R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                  R"(,"delta":)" + std::string(delta) + "}");
}

std::string block_stop(int index) {
  return sse_data(R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}

Events whole(std::string_view body) {
  AnthropicSseDecoder decoder;
  Events out = decoder.feed(body);
  for (StreamEvent& e : decoder.finish()) out.push_back(std::move(e));
  return out;
}

Events byte_by_byte(std::string_view body) {
  AnthropicSseDecoder decoder;
  Events out;
  for (const char c : body) {
    for (StreamEvent& e : decoder.feed(std::string_view(&c, 1))) out.push_back(std::move(e));
  }
  for (StreamEvent& e : decoder.finish()) out.push_back(std::move(e));
  return out;
}

StreamEvent usage(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached) {
  return StreamEvent::Usage{{.prompt = prompt, .completion = completion, .cached = cached}};
}

TEST(AnthropicSseDecoderTest, DecodesWholeAndByteByByte) {
  struct Case {
    const char* name;
    std::string body;
    Events expected;
  };
  const Case cases[] = {
      {"text answer with usage",
       kStart + block_start(0, R"({"type":"text","text":""})") +
           block_delta(0, R"({"type":"text_delta","text":"Hé"})") +
           block_delta(0, R"({"type":"text_delta","text":""})") +
           block_delta(0, R"({"type":"text_delta","text":"llo"})") + block_stop(0) +
           delta_stop("end_turn", 7) + kStop,
       {StreamEvent::ResponseId{"msg_1"}, StreamEvent::TextDelta{"Hé"},
        StreamEvent::TextDelta{"llo"}, usage(35, 7, 20), StreamEvent::Done{false}}},
      {"output limit",
       kStart + block_delta(0, R"({"type":"text_delta","text":"cut"})") +
           delta_stop("max_tokens", 4096) + delta_stop("end_turn", 4096) + kStop,
       {StreamEvent::ResponseId{"msg_1"}, StreamEvent::TextDelta{"cut"}, usage(35, 4096, 20),
        StreamEvent::Done{true}}},
      {"two tool calls in stop order",
       block_start(1, R"({"type":"tool_use","id":"t1","name":"read","input":{}})") +
           block_start(2, R"({"type":"tool_use","id":"t2","name":"list","input":{}})") +
           block_delta(1, R"({"type":"input_json_delta","partial_json":"{\"path\":"})") +
           block_delta(2, R"({"type":"input_json_delta","partial_json":""})") +
           block_delta(1, R"({"type":"input_json_delta","partial_json":"\"a\"}"})") +
           block_stop(2) + block_stop(1) + kStop,
       {StreamEvent::ToolCallDelta{.index = 1, .id = {}, .name = {}, .arguments = R"({"path":)"},
        StreamEvent::ToolCallDelta{.index = 2, .id = {}, .name = {}, .arguments = ""},
        StreamEvent::ToolCallDelta{.index = 1, .id = {}, .name = {}, .arguments = R"("a"})"},
        StreamEvent::ToolCall{"t2", "list", "{}"},
        StreamEvent::ToolCall{"t1", "read", R"({"path":"a"})"}, usage(0, 0, 0),
        StreamEvent::Done{}}},
      {"thinking with a signature and a redacted block",
       block_start(0, R"({"type":"thinking","thinking":""})") +
           block_delta(0, R"({"type":"thinking_delta","thinking":"Let me"})") +
           block_delta(0, R"({"type":"thinking_delta","thinking":" see"})") +
           block_delta(0, R"({"type":"signature_delta","signature":"sig-"})") +
           block_delta(0, R"({"type":"signature_delta","signature":"A"})") + block_stop(0) +
           block_start(1, R"({"type":"redacted_thinking","data":"opaque=="})") + block_stop(1) +
           kStop,
       {StreamEvent::ReasoningDelta{"Let me"}, StreamEvent::ReasoningDelta{" see"},
        StreamEvent::ReasoningBlock{"sig-A", "anthropic"},
        StreamEvent::ReasoningBlock{"opaque==", "anthropic"}, usage(0, 0, 0), StreamEvent::Done{}}},
      {"a pathological index is refused, text still passes",
       block_start(300, R"({"type":"tool_use","id":"t","name":"x"})") +
           block_delta(300, R"({"type":"input_json_delta","partial_json":"{}"})") +
           block_delta(300, R"({"type":"text_delta","text":"still here"})") + block_stop(300) +
           kStop,
       {StreamEvent::TextDelta{"still here"}, usage(0, 0, 0), StreamEvent::Done{}}},
      {"error event ends decoding without an end",
       block_delta(0, R"({"type":"text_delta","text":"a"})") +
           event("error",
                 R"({"type":"error","error":{"type":"invalid_request_error","message":" Bad "}})") +
           block_delta(0, R"({"type":"text_delta","text":"never"})"),
       {StreamEvent::TextDelta{"a"},
        StreamEvent::Error{ProviderError{.message = "provider error: [invalid_request_error] Bad",
                                         .code = "invalid_request_error"}}}},
      {"error event without an error object",
       sse_data(R"({"type":"error"})"),
       {StreamEvent::Error{ProviderError{.message = "provider error: unknown error"}}}},
      {"body cut after the start: usage and end from finish",
       kStart + "data: {\"type\":\"content_blo",
       {StreamEvent::ResponseId{"msg_1"}, usage(35, 0, 20), StreamEvent::Done{}}},
      {"empty body: only the end", "", {StreamEvent::Done{}}},
      {"noise is ignored",
       ": comment\r\nevent: ping\r\ndata: not json\r\ndata:\r\ndata: []\r\ndata: "
       "{\"type\":7}\r\ndata: {\"type\":\"ping\"}\r\n" +
           sse_data(
               R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"crlf"}})") +
           sse_data(R"({"type":"content_block_stop","index":9})") +
           block_delta(4, R"({"type":"signature_delta","signature":5})"),
       {StreamEvent::TextDelta{"crlf"}, StreamEvent::Done{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole(c.body), c.expected);
    EXPECT_EQ(byte_by_byte(c.body), c.expected);
  }
}

TEST(AnthropicSseDecoderTest, TemporaryErrorEventsAreRetryable) {
  struct Case {
    const char* name;
    std::string error;
    std::optional<std::uint16_t> status;
    bool retryable;
  };
  const Case cases[] = {
      {"overloaded", R"({"type":"overloaded_error","message":"Overloaded"})", 529, true},
      {"rate limited", R"({"type":"rate_limit_error","message":"slow down"})", 429, true},
      {"internal", R"({"type":"api_error","message":"oops"})", 500, true},
      {"quota used up", R"({"type":"rate_limit_error","message":"quota exceeded"})", std::nullopt,
       false},
      {"bad request", R"({"type":"invalid_request_error","message":"bad"})", std::nullopt, false},
      {"no type", R"({"message":"what"})", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Events events = whole(sse_data(R"({"type":"error","error":)" + c.error + "}"));
    ASSERT_EQ(events.size(), 1u);
    const auto* error = events[0].get_if<StreamEvent::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->error.http_status, c.status);
    EXPECT_EQ(error->error.retryable, c.retryable);
    EXPECT_EQ(error->error.attempts, 0u);
  }
}

TEST(AnthropicSseDecoderTest, WarnsAtEachUseOfAPathologicalIndex) {
  LogCapture logs;
  const std::string body = block_start(300, R"({"type":"tool_use","id":"t","name":"x"})") +
                           block_delta(300, R"({"type":"input_json_delta","partial_json":"{"})") +
                           block_delta(300, R"({"type":"input_json_delta","partial_json":"}"})") +
                           block_stop(300);
  (void)whole(body);
  EXPECT_EQ(logs.count("[provider] WARN anthropic: refusing content block at pathological index "
                       "300 (>= 256)"),
            3u);
  AnthropicSseDecoder decoder;
  EXPECT_NE(decoder.block_at(255), nullptr);
  EXPECT_EQ(decoder.block_at(256), nullptr);
}

TEST(AnthropicSseDecoderTest, UsageCountsSaturateAtTheirLimit) {
  struct Case {
    const char* name;
    std::string body;
    Events expected;
  };
  const Case cases[] = {
      {"start counts beyond 32 bits are capped, not cut to their low bits",
       sse_data(
           R"({"type":"message_start","message":{"usage":{"input_tokens":4294967297,"cache_read_input_tokens":"5","cache_creation_input_tokens":-3}}})") +
           kStop,
       {usage(4294967295u, 0, 0), StreamEvent::Done{}}},
      {"the prompt sum saturates too",
       sse_data(
           R"({"type":"message_start","message":{"usage":{"input_tokens":4294967290,"cache_read_input_tokens":100}}})") +
           kStop,
       {usage(4294967295u, 0, 100), StreamEvent::Done{}}},
      {"delta counts replace start counts only when present",
       kStart +
           sse_data(
               R"({"type":"message_delta","delta":{},"usage":{"input_tokens":11,"output_tokens":99999999999}})") +
           kStop,
       {StreamEvent::ResponseId{"msg_1"}, usage(36, 4294967295u, 20), StreamEvent::Done{}}},
      {"a second start does not repeat the response id",
       kStart + kStart + kStop,
       {StreamEvent::ResponseId{"msg_1"}, usage(35, 0, 20), StreamEvent::Done{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole(c.body), c.expected);
  }
}

TEST(AnthropicSseDecoderTest, GivesUpOnALineBeyondTheLimit) {
  AnthropicSseDecoder decoder;
  EXPECT_TRUE(decoder.feed("data: " + std::string(kMaxLineBytes - 6, 'x')).empty());
  const Events events = decoder.feed("x");
  ASSERT_EQ(events.size(), 1u);
  const auto* error = events.front().get_if<StreamEvent::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error.message, line_too_long_message());
  EXPECT_TRUE(decoder.terminated());
  EXPECT_TRUE(decoder.feed(kStop).empty());
}

TEST(AnthropicSseDecoderTest, StopsDecodingAtTheMessageStop) {
  AnthropicSseDecoder decoder;
  EXPECT_FALSE(decoder.stop_reason_seen());
  (void)decoder.feed(delta_stop("end_turn", 1));
  EXPECT_TRUE(decoder.stop_reason_seen());
  const Events events = decoder.feed(kStop + block_delta(0, R"({"type":"text_delta","text":"x"})"));
  EXPECT_EQ(events, (Events{usage(0, 1, 0), StreamEvent::Done{}}));
  EXPECT_TRUE(decoder.terminated());
  EXPECT_TRUE(decoder.feed(kStop).empty());
  EXPECT_TRUE(decoder.finish().empty());
}

}  // namespace
}  // namespace vintrel::provider
