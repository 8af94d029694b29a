/*
 * Checks how response bytes from an OpenAI-compatible service become stream events, first in
 * memory and finally through the provider against a loopback service. Most tests hand a body to
 * decode_compat_stream, which cuts it into pieces, feeds them to an SseDecoder, ends the body and
 * returns the events with the reasoning field that was heard. Tests that must look between two
 * feeds drive the decoder themselves. Expectations are mostly whole event lists, so a missing,
 * extra or reordered event fails them.
 */
#include "engine/capabilities/provider/openai_compat_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/provider/openai_compat_stream_fixture.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/provider_events.h"
#include "tests/support/test_paths.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kelvane::testing::ConnectionScript;
using kelvane::testing::read_all;
using kernel::StreamEvent;
using kernel::TokenUsage;
using Events = std::vector<StreamEvent>;
using testing::CompatStreamTest;

// Compared by equality, so it must match the provider's message byte for byte. Both the
// cut_off.sse case and the loopback test expect it together with the code
// stream_ended_without_finish.
constexpr std::string_view kCutOff =
    "响应未完整返回:服务在回复结束前关闭了连接,可能是网络或服务超时。";

std::string fixture(std::string_view name) {
  // Binary mode keeps the line endings as they are in the file; text mode on Windows would turn CR
  // LF into LF before the decoder saw it.
  std::ifstream in(std::string(kelvane::test_paths::kSseFixtures) + "/" + std::string(name),
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string with_crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A line feed that already follows a carriage return is left alone: "a\nb\r\n" becomes
    // "a\r\nb\r\n", not "a\r\nb\r\r\n". Text that is CR LF throughout comes back unchanged.
    if (c == '\n' && !out.ends_with('\r')) out += '\r';
    out += c;
  }
  return out;
}

// What one decoding run leaves behind: the events in order of arrival, and the reasoning field
// recorded by the time the body had ended.
struct Decoded {
  Events events;
  std::optional<ReasoningField> heard;
};

// Feeds `body` in pieces of `step` bytes (0: whole) and then ends it.
Decoded decode_compat_stream(std::string_view body, std::size_t step,
                             std::string content_type = {}) {
  // Shared with the decoder, which reports through it the field that carried reasoning; it is read
  // back only after the body has ended.
  auto heard = std::make_shared<HeardReasoningField>();
  SseDecoder decoder("https://api.example.com/v1/chat/completions", std::move(content_type), heard);
  Decoded out;
  // One more than the size makes the loop run once for a whole body, and keeps the step above
  // zero, without which the loop would not advance. Any other step may leave a shorter last piece,
  // as substr stops at the end: 10 bytes in steps of 7 give pieces of 7 and 3.
  if (step == 0) step = body.size() + 1;
  for (std::size_t at = 0; at < body.size(); at += step) {
    decoder.feed(body.substr(at, step), out.events);
  }
  // Some events appear only here, such as the error for an answer that was cut off, so leaving
  // this call out would lose the last event of several cases.
  decoder.end_of_body(out.events);
  out.heard = heard->get();
  return out;
}

StreamEvent delta(std::uint32_t index, std::optional<std::string> id,
                  std::optional<std::string> name, std::string arguments) {
  return StreamEvent::ToolCallDelta{
      .index = index, .id = std::move(id), .name = std::move(name), .arguments = arguments};
}

// The defaults describe an error with no HTTP status that is not worth repeating; members of
// ProviderError not named here keep their own defaults.
StreamEvent error_event(std::string message, std::optional<std::string> code,
                        std::optional<std::uint16_t> status = std::nullopt,
                        bool retryable = false) {
  return StreamEvent::Error{ProviderError{.message = std::move(message),
                                          .code = std::move(code),
                                          .http_status = status,
                                          .retryable = retryable}};
}

// Where the network cuts the body must not change the result. Each fixture is decoded six times,
// with two kinds of line ending and three piece sizes, against a single expected list.
TEST(SseDecoderTest, FixturesDecodeAlikeWholeAndInPieces) {
  struct Case {
    const char* file;
    Events expected;
    // Also the value expected when the answer holds no reasoning at all, so only the case that
    // reads the other field names one.
    ReasoningField heard = ReasoningField::ReasoningContent;
  };
  // Tool call fragments are passed on as they arrive, and the joined ToolCall follows once the
  // answer finishes. In fragments_without_index.sse the fragment at index 2 has no name, so its
  // delta is expected but no ToolCall for it. The two cases that end in an error expect no Done
  // after it, and cut_off.sse gives no ToolCall for its half-received arguments.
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
      // Steps of 1 put a cut between all neighbouring bytes, including inside a CR LF pair or a
      // multi-byte character; steps of 7 mix cuts within lines with longer runs.
      for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        // The sizes differ only if with_crlf added something, so a fixture that is already CR LF
        // throughout has no "crlf" in its trace.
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
    // Fatal, because the next line reads the first element. The count also shows that a page of
    // many lines, even fed byte by byte, yields one error and no Done.
    ASSERT_EQ(events.size(), 1u);
    const auto* error = events[0].get_if<StreamEvent::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->error.code, "not_an_event_stream");
  }
  // An empty body, or one of comments only, is an empty answer.
  EXPECT_EQ(decode_compat_stream("", 0).events, (Events{StreamEvent::Done{}}));
  EXPECT_EQ(decode_compat_stream(": ping\n\n", 0).events, (Events{StreamEvent::Done{}}));
}

// The code may be a number or text. The event keeps it as written, " +429 " with its spaces and
// sign, while the status is read from it as 429. Neither insufficient_quota nor 700, which is
// outside the range of HTTP statuses, gives a status, and those errors are not retryable.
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
    // The body goes on with [DONE], yet no Done is expected: the error is the last event of the
    // answer.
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
  // The rows fix an order of preference. Cached tokens come from the cache hits, then the
  // top-level count, then the details; prompt tokens come from prompt_tokens, else from hits plus
  // misses, as in 5 + 1 = 6. That sum is capped: 4294967000 + 1000 is 4294968000, above the 32-bit
  // maximum of 4294967295, and would wrap to 704. A single count of 4294967296 is refused instead
  // of capped.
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
    // A bad count costs the chunk its usage and shows up as Unparsable, but it does not turn the
    // end of the answer into an error.
    const Events expected = c.expected
                                ? Events{StreamEvent::Usage{*c.expected}, StreamEvent::Done{}}
                                : Events{StreamEvent::Unparsable{}, StreamEvent::Done{}};
    EXPECT_EQ(decode_compat_stream(body, 0).events, expected);
  }
}

TEST(SseDecoderTest, ALineSplitAcrossChunksDecodesOnceComplete) {
  SseDecoder decoder("u", "", nullptr);
  Events events;
  // The piece stops inside the key "content" and has no line end, so the decoder has to hold it
  // back instead of reporting it as unparsable.
  decoder.feed(R"(data: {"choices":[{"delta":{"con)", events);
  EXPECT_TRUE(events.empty());
  decoder.feed("tent\":\"x\"}}]}\n", events);
  EXPECT_EQ(events, (Events{StreamEvent::TextDelta{"x"}}));
}

TEST(SseDecoderTest, GivesUpOnALineBeyondTheLimit) {
  SseDecoder decoder("u", "", nullptr);
  Events events;
  // The prefix "data: " takes 6 bytes, so this unfinished line is exactly kMaxLineBytes long,
  // which is still allowed. The single byte fed next crosses the limit, without waiting for a line
  // end.
  decoder.feed("data: " + std::string(kMaxLineBytes - 6, 'x'), events);
  EXPECT_TRUE(events.empty());
  decoder.feed("x", events);
  ASSERT_EQ(events.size(), 1u);
  const auto* error = events.front().get_if<StreamEvent::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error.message, line_too_long_message());
  EXPECT_TRUE(decoder.terminated());
  events.clear();
  // The leading line feed closes the overlong line, so what follows is a well-formed chunk on its
  // own line. It must still give nothing, because the decoder has terminated.
  decoder.feed("\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n", events);
  EXPECT_TRUE(events.empty());
}

TEST(SseDecoderTest, FragmentsAfterTheFinishAreDroppedAndBeyondTheCapEndTheAnswer) {
  const std::string call =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"n","arguments":"{}"}}]}}]})"
      "\n";
  const std::string finish = "data: {\"choices\":[{\"finish_reason\":\"tool_calls\"}]}\n";
  // The finish turns the first fragment into a ToolCall; the two repeats after it give neither a
  // delta nor a second call.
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
  // All fragments share index 0 and carry one byte each, so they join into one call whose
  // arguments are as long as the number of fragments. Only the first is given a name, which the
  // joined call needs.
  for (std::uint64_t i = 0; i < kMaxToolCallFragments; ++i) {
    fragments.push_back(Json{{"index", 0}, {"function", {{"arguments", "a"}}}});
  }
  fragments[0]["function"]["name"] = "n";
  Json chunk = Json::object();
  chunk["choices"] = Json::array({Json::object()});
  chunk["choices"][0]["delta"]["tool_calls"] = std::move(fragments);
  const std::string many = "data: " + json::dump(chunk) + "\n";
  const Events events = decode_compat_stream(many + call, 0).events;
  // One delta per allowed fragment, then the joined call and Done. The fragment in the extra chunk
  // adds no delta, and passing the cap closes the answer normally instead of with an error.
  ASSERT_EQ(events.size(), kMaxToolCallFragments + 2);
  const StreamEvent joined = StreamEvent::ToolCall{
      .id = "", .name = "n", .arguments = std::string(kMaxToolCallFragments, 'a')};
  EXPECT_EQ(events[events.size() - 2], joined);
  EXPECT_EQ(events.back(), StreamEvent(StreamEvent::Done{}));
}

TEST(SseDecoderTest, NonEventTextIsBounded) {
  // One line alone is longer than the 4000 bytes allowed for the message below, so both long lines
  // and many lines have to be shortened; the body is 5 * 5001 = 25005 bytes.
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

// Opening succeeds in both parts because the status is 200; the trouble shows only as an event
// while reading. Each part has its own scope, so the first stream is gone before the second answer
// is scripted.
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

}  // namespace
}  // namespace vintrel::provider
