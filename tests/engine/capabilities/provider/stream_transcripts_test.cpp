// One table of wire transcripts, each written in the wire form of every provider it applies to,
// decoded by each provider's decoder through the shared `StreamDecoder` interface: the behaviour
// the providers share (how an answer ends, is cut, fails or carries split characters) must come
// out the same from all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/provider/anthropic_decoder.h"
#include "engine/capabilities/provider/ollama_decoder.h"
#include "engine/capabilities/provider/openai_compat_stream.h"
#include "tests/support/test_paths.h"

namespace vintrel::provider {
namespace {

using kernel::StreamEvent;
using kernel::TokenUsage;
using Events = std::vector<StreamEvent>;

constexpr std::string_view kEndpoint = "http://127.0.0.1:9/v1/messages";

struct Decoder {
  std::string_view provider;
  std::string_view extension;
  std::function<std::unique_ptr<StreamDecoder>()> make;
};

const std::vector<Decoder>& decoders() {
  static const std::vector<Decoder> all = {
      {"anthropic", ".anthropic.sse",
       [] {
         return std::make_unique<AnthropicSseDecoder>(std::string(kEndpoint), "text/html");
       }},
      {"openai", ".openai.sse",
       [] {
         return std::make_unique<SseDecoder>(std::string(kEndpoint), "text/html", nullptr);
       }},
      {"ollama", ".ollama.ndjson",
       [] {
         return std::make_unique<OllamaNdjsonDecoder>();
       }},
  };
  return all;
}

std::string transcript(std::string_view name) {
  std::ifstream in(std::string(kelvane::test_paths::kStreamTranscripts) + "/" + std::string(name),
                   std::ios::binary);
  EXPECT_TRUE(in) << "missing transcript " << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Feeds `body` in pieces of `step` bytes (the whole body when 0), then ends it.
Events decode(StreamDecoder& decoder, std::string_view body, std::size_t step) {
  Events out;
  if (step == 0) {
    decoder.feed(body, out);
  } else {
    for (std::size_t at = 0; at < body.size() && !decoder.terminated(); at += step) {
      decoder.feed(body.substr(at, step), out);
    }
  }
  decoder.end_of_body(out);
  return out;
}

// An expected error names only what the transcript fixes: its code when given, the status and
// whether it is retryable always, and a text it must not contain when given.
struct ExpectedError {
  std::optional<std::string> code{};
  std::optional<std::uint16_t> http_status{};
  bool retryable = false;
  std::vector<std::string_view> absent{};
};

void expect_same(const Events& actual, const Events& expected, const ExpectedError* error) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    const auto* got = actual[i].get_if<StreamEvent::Error>();
    if (got == nullptr || error == nullptr || !expected[i].is<StreamEvent::Error>()) {
      EXPECT_EQ(actual[i], expected[i]);
      continue;
    }
    if (error->code) {
      EXPECT_EQ(got->error.code, error->code);
    }
    EXPECT_EQ(got->error.http_status, error->http_status);
    EXPECT_EQ(got->error.retryable, error->retryable);
    EXPECT_EQ(got->error.attempts, 0u);
    for (const std::string_view text : error->absent) {
      EXPECT_EQ(got->error.message.find(text), std::string::npos) << got->error.message;
    }
  }
}

const StreamEvent kUsage = StreamEvent::Usage{TokenUsage{.prompt = 3, .completion = 2}};
const StreamEvent kAnyError = StreamEvent::Error{};

TEST(StreamTranscriptsTest, EveryDecoderGivesTheSameEvents) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> providers;
    Events expected;
    std::optional<ExpectedError> error{};
  };
  const std::vector<Case> cases = {
      {"text_then_end",
       {"anthropic", "openai", "ollama"},
       {StreamEvent::TextDelta{"Hi"}, StreamEvent::TextDelta{" there"}, kUsage,
        StreamEvent::Done{}}},
      {"output_limit",
       {"anthropic", "openai", "ollama"},
       {StreamEvent::TextDelta{"Long"}, kUsage, StreamEvent::Done{.length = true}}},
      {"cut_after_content",
       {"anthropic", "openai"},
       {StreamEvent::TextDelta{"Half"}, kAnyError},
       ExpectedError{.code = "stream_ended_without_finish"}},
      // Ollama's body may end without its final object: the answer ends there.
      {"cut_after_content", {"ollama"}, {StreamEvent::TextDelta{"Half"}, StreamEvent::Done{}}},
      {"split_surrogate",
       {"anthropic", "openai", "ollama"},
       {StreamEvent::TextDelta{"A"},
        StreamEvent::TextDelta{"\U0001F30D"
                               "B"},
        StreamEvent::TextDelta{"x\uFFFDy"}, kUsage, StreamEvent::Done{}}},
      {"trailing_high_surrogate",
       {"anthropic", "openai"},
       {StreamEvent::TextDelta{"end"}, StreamEvent::TextDelta{"\uFFFD"}, kUsage,
        StreamEvent::Done{}}},
      {"html_page",
       {"anthropic", "openai"},
       {kAnyError},
       ExpectedError{.code = "not_an_event_stream"}},
      {"json_error_body",
       {"anthropic", "openai"},
       {kAnyError},
       ExpectedError{.code = "upstream_error_body", .absent = {"try again shortly", "稍后再试"}}},
      {"overloaded_in_stream",
       {"anthropic", "openai"},
       {kAnyError},
       ExpectedError{.http_status = 529, .retryable = true}},
  };
  for (const Case& c : cases) {
    for (const Decoder& decoder : decoders()) {
      if (std::find(c.providers.begin(), c.providers.end(), decoder.provider) ==
          c.providers.end()) {
        continue;
      }
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(decoder.provider));
      const std::string body = transcript(std::string(c.name) + std::string(decoder.extension));
      for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE("piece size " + std::to_string(step));
        auto fresh = decoder.make();
        expect_same(decode(*fresh, body, step), c.expected, c.error ? &*c.error : nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace vintrel::provider
