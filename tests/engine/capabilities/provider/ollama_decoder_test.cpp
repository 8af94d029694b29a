/*
 * Checks that OllamaNdjsonDecoder turns newline-delimited JSON into the right stream events. The
 * table tests go through decode(), which gives each body a new decoder, feeds it in pieces and
 * then calls finish(). The later tests drive a decoder by hand, since they look at what it returns
 * between calls. A decoder carries state from one feed() to the next: the unfinished line, an open
 * think block, the tool call number and whether it has finished.
 */
#include "engine/capabilities/provider/ollama_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/provider/line_splitter.h"

namespace vintrel::provider {
namespace {

using kernel::ProviderError;
using kernel::StreamEvent;
using kernel::TokenUsage;
using Events = std::vector<StreamEvent>;

// Gathers the events of each feed() in order, then those of finish(). `piece` must be above zero
// for a body that is not empty, or `at` never moves. The last piece may be short, since substr
// stops at the end: 10 bytes in pieces of 7 are fed as 7 and 3.
Events feed_in_pieces(OllamaNdjsonDecoder& decoder, std::string_view body, std::size_t piece) {
  Events events;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    for (StreamEvent& event : decoder.feed(body.substr(at, piece))) events.push_back(event);
  }
  for (StreamEvent& event : decoder.finish()) events.push_back(event);
  return events;
}

// The decoder is new on each call, so tool call ids start again at ollama_call_0 and no open think
// block leaks into the next case.
Events decode(std::string_view body, std::size_t piece) {
  OllamaNdjsonDecoder decoder;
  return feed_in_pieces(decoder, body, piece);
}

// The think block opens in the second line's content and closes in the third's, so the decoder has
// to remember it across lines. The first line brings reasoning the other way, through its own
// `thinking` field.
constexpr std::string_view kReply =
    R"({"model":"qwen3","message":{"role":"assistant","content":"","thinking":"Look first."},"done":false})"
    "\n"
    R"({"model":"qwen3","message":{"role":"assistant","content":"<think>plan"},"done":false})"
    "\n"
    R"({"model":"qwen3","message":{"role":"assistant","content":"</think>Reading it."},"done":false})"
    "\n"
    R"({"model":"qwen3","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"a.txt","limit":5}}}]},"done":false})"
    "\n"
    R"({"model":"qwen3","message":{"role":"assistant","content":""},"done":true,"done_reason":"length","prompt_eval_count":120,"eval_count":40})"
    "\n";

TEST(OllamaNdjsonDecoderTest, DecodesAReplyWhateverTheChunking) {
  // The two reasoning deltas stay apart, as neighbours are not merged, and empty content gives no
  // text delta. The arguments object comes back as JSON text. The one done line yields two events,
  // the usage before the end, and its reason "length" sets the flag.
  const Events expected = {
      StreamEvent::ReasoningDelta{"Look first."},
      StreamEvent::ReasoningDelta{"plan"},
      StreamEvent::TextDelta{"Reading it."},
      StreamEvent::ToolCall{"ollama_call_0", "read_file", R"({"path":"a.txt","limit":5})"},
      StreamEvent::Usage{TokenUsage{.prompt = 120, .completion = 40}},
      StreamEvent::Done{.length = true},
  };
  // Whole, then byte by byte, so that each line feed, tag and key is split from its neighbours,
  // then in sevens, where cuts fall at uneven places in the lines.
  for (const std::size_t piece : {kReply.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    EXPECT_EQ(decode(kReply, piece), expected);
  }
}

// Each expected list closes with exactly one Done, whether a done line or finish() produced it.
TEST(OllamaNdjsonDecoderTest, ReadsEachKindOfLine) {
  struct Case {
    const char* name;
    std::string body;
    Events expected;
  };
  // Counts of -3 and 2.5 both read as zero, and with both at zero there is no usage event; a lone
  // eval_count of 7 is enough for one. The UTF-8 literals are split before "b" because a hex
  // escape takes in every hex digit that follows it, and b is one.
  const Case cases[] = {
      {"no done line still ends",
       R"({"message":{"content":"hi"}})"
       "\n",
       {StreamEvent::TextDelta{"hi"}, StreamEvent::Done{}}},
      {"an unfinished last line is dropped",
       R"({"message":{"content":"hi"}})"
       "\n"
       R"({"message":{"content":"lost"}})",
       {StreamEvent::TextDelta{"hi"}, StreamEvent::Done{}}},
      {"blank, broken and non-object lines are skipped",
       "\n  \r\nnot json\n[1,2]\n\"text\"\n"
       R"({"message":{"content":"ok"}})"
       "\r\n",
       {StreamEvent::TextDelta{"ok"}, StreamEvent::Done{}}},
      {"an error line and the stream goes on",
       R"({"error":"model requires more system memory","message":{"content":"ignored"}})"
       "\n"
       R"({"message":{"content":"after"},"done":true})"
       "\n",
       {StreamEvent::Error{
            ProviderError{.message = "provider error: model requires more system memory"}},
        StreamEvent::TextDelta{"after"}, StreamEvent::Done{}}},
      {"an error that is not text is no error line",
       R"({"error":{"x":1},"message":{"content":"kept"}})"
       "\n",
       {StreamEvent::TextDelta{"kept"}, StreamEvent::Done{}}},
      {"invalid UTF-8 is replaced",
       "{\"message\":{\"content\":\"a\xFF"
       "b\"}}\n",
       {StreamEvent::TextDelta{"a\xEF\xBF\xBD"
                               "b"},
        StreamEvent::Done{}}},
      {"a call without name or arguments",
       R"({"message":{"tool_calls":[{"function":{}},{}]}})"
       "\n",
       {StreamEvent::ToolCall{"ollama_call_0", "", "{}"},
        StreamEvent::ToolCall{"ollama_call_1", "", "{}"}, StreamEvent::Done{}}},
      {"odd token counts read as zero",
       R"({"done":true,"prompt_eval_count":-3,"eval_count":2.5})"
       "\n",
       {StreamEvent::Done{}}},
      {"one count is enough for usage",
       R"({"done":true,"done_reason":"stop","eval_count":7})"
       "\n",
       {StreamEvent::Usage{TokenUsage{.completion = 7}}, StreamEvent::Done{}}},
      {"done false does not end",
       R"({"message":{"content":"a"},"done":false,"eval_count":9})"
       "\n"
       R"({"message":{"content":"b"}})"
       "\n",
       {StreamEvent::TextDelta{"a"}, StreamEvent::TextDelta{"b"}, StreamEvent::Done{}}},
      {"an open think block is flushed at the end as reasoning",
       R"({"message":{"content":"<think>still"}})"
       "\n",
       {StreamEvent::ReasoningDelta{"still"}, StreamEvent::Done{}}},
      {"a cut-off tag is flushed by the done line as text",
       R"({"message":{"content":"<thi"}})"
       "\n"
       R"({"done":true})"
       "\n",
       {StreamEvent::TextDelta{"<thi"}, StreamEvent::Done{}}},
      {"lines after the done line are ignored",
       R"({"done":true})"
       "\n"
       R"({"message":{"content":"late"}})"
       "\n",
       {StreamEvent::Done{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.body, c.body.size()), c.expected);
  }
}

// The done line already yields Done from feed(), so finish() must add nothing, or a reader would
// see the answer end twice.
TEST(OllamaNdjsonDecoderTest, FinishesOnlyOnce) {
  OllamaNdjsonDecoder decoder;
  EXPECT_EQ(decoder.feed(R"({"done":true})"
                         "\n"),
            (Events{StreamEvent::Done{}}));
  EXPECT_TRUE(decoder.finished());
  EXPECT_TRUE(decoder.finish().empty());
  EXPECT_TRUE(decoder
                  .feed(R"({"message":{"content":"x"}})"
                        "\n")
                  .empty());
}

TEST(OllamaNdjsonDecoderTest, NumbersCallsFromASharedCounter) {
  const ToolCallCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::string call = R"({"message":{"tool_calls":[{"function":{"name":"t"}}]}})"
                           "\n";
  std::vector<std::string> ids;
  for (int stream = 0; stream < 2; ++stream) {
    // A new decoder for each stream, so that only the shared counter can carry the numbering on.
    // Two streams of two calls each give the ids 0 to 3.
    OllamaNdjsonDecoder decoder(counter);
    for (const StreamEvent& event : decoder.feed(call + call)) {
      if (const auto* c = event.get_if<StreamEvent::ToolCall>()) ids.push_back(c->id);
    }
  }
  // The parentheses keep the macro from reading the commas inside the braces as separators of its
  // own arguments.
  EXPECT_EQ(ids, (std::vector<std::string>{"ollama_call_0", "ollama_call_1", "ollama_call_2",
                                           "ollama_call_3"}));
}

TEST(OllamaNdjsonDecoderTest, GivesUpOnALineBeyondTheLimit) {
  OllamaNdjsonDecoder decoder;
  EXPECT_EQ(decoder.feed(R"({"message":{"content":"a"}})"
                         "\n"),
            (Events{StreamEvent::TextDelta{"a"}}));
  // A line of exactly the limit is still accepted, and no event comes as no line feed has arrived.
  // The earlier complete line does not count towards it; the single byte fed next is the one too
  // many.
  EXPECT_TRUE(decoder.feed(std::string(kMaxLineBytes, 'x')).empty());
  const Events events = decoder.feed("x");
  // Stops the test here if the list is empty, since front() below needs an element. The count also
  // shows that no Done follows the error.
  ASSERT_EQ(events.size(), 1u);
  const auto* error = events.front().get_if<StreamEvent::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error.message,
            "stream read error: a line of the response is longer than 16777216 bytes");
  EXPECT_FALSE(error->error.retryable);
  EXPECT_TRUE(decoder.finished());
  // The error is the last event: finish() does not add a Done after it.
  EXPECT_TRUE(decoder.finish().empty());
}

}  // namespace
}  // namespace vintrel::provider
