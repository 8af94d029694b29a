#include "engine/capabilities/provider/openai_compat_chunk.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/provider/openai_compat_stream.h"
#include "engine/kernel/stream.h"

namespace vintrel::provider {
namespace {

using kernel::StreamEvent;

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string wide(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  }
  return text + "}";
}

struct ChunkCase {
  std::string payload;
  bool scanned;  // read in the single pass rather than from the document
};

// Every shape of chunk the decoder reads, each member of the wrong kind, and the texts the single
// pass must leave to the document.
std::vector<ChunkCase> chunk_cases() {
  const std::string c = R"({"id":"r1","model":"m","choices":[{"index":0,"delta":)";
  return {
      // What a long answer sends.
      {c + R"({"reasoning_content":"Look first."}}]})", true},
      {c + R"({"reasoning":"weigh"}}]})", true},
      {c + R"({"content":"The parser drops <thi"}}]})", true},
      {c + R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"edit","arguments":""}}]}}]})",
       true},
      {c + R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"old\": \"if (i < n - 1)\"} "}}]}}]})",
       true},
      {c + R"({"tool_calls":[{"index":1,"function":{"arguments":"{}"}},{"id":"b","function":{"name":"grep"}}]}}]})",
       true},
      {c + R"({},"finish_reason":"tool_calls"}]})", true},
      {R"({"id":"r1","choices":[],"usage":{"prompt_tokens":9000,"completion_tokens":4000}})", true},
      {R"({"usage":{"prompt_cache_hit_tokens":5,"prompt_cache_miss_tokens":1,"cached_tokens":6,"prompt_tokens_details":{"cached_tokens":7,"audio_tokens":0}}})",
       true},
      {R"({"usage":{"prompt_tokens":4294967295,"prompt_tokens_details":null},"choices":[{"finish_reason":"length"}]})",
       true},
      {R"({"usage":{}})", true},
      {"{}", true},
      {R"({"choices":[{}]})", true},
      {R"({"choices":[{"delta":{"content":null,"tool_calls":null,"role":"assistant"},"finish_reason":null,"logprobs":null}]})",
       true},
      {R"({"choices":[{"delta":{"tool_calls":[]}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":null,"index":18446744073709551615}]}}]})",
       true},
      {R"({"id":null,"model":null,"usage":null,"error":null,"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
       true},
      // Escapes, surrogate pairs and characters as they are.
      {R"({"choices":[{"delta":{"content":"\"\\\/\b\f\n\r\t \u00e9\u4E2D\u0000 \ud83d\ude00\uD83C\uDF0D"}}]})",
       true},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9 \xf0\x9f\x98\x80 "
       "\x7f\"}}]}",
       true},
      {"{\"choices\":[{\"delta\":{\"content\":\"\xe4\xb8\xad\"}}],\"\xc3\xa9\":1}", true},
      // Unknown members of every kind are checked and passed over.
      {R"({"object":"chat.completion.chunk","created":1730000000,"system_fingerprint":"fp","choices":[{"index":0,"delta":{"content":"x"},"logprobs":{"content":[{"token":"x","logprob":-0.25,"bytes":[120],"top_logprobs":[]}]}}]})",
       true},
      {R"({"n":[-1,0,1.5e-3,1E+2,-0,0.0,12345678901234567890123,true,false,null,{},[],[[{"a":{}}]]],"s":"\u0041"})",
       true},
      {" \t\r\n{ \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } } ] } \n", true},
      {"{\"k\":\"" + std::string(100, 'a') + "\\n" + std::string(13, 'b') + "\"}", true},
      {"{\"deep\":" + nested(31) + "}", true},
      {wide(32), true},
      // Members of the wrong kind fail the chunk.
      {R"({"id":5})", false},
      {R"({"model":["m"]})", false},
      {R"({"choices":null})", false},
      {R"({"choices":{}})", false},
      {R"({"choices":[null]})", false},
      {R"({"choices":[{"delta":null}]})", false},
      {R"({"choices":[{"delta":"x"}]})", false},
      {R"({"choices":[{"delta":{"content":1}}]})", false},
      {R"({"choices":[{"finish_reason":false}]})", false},
      {R"({"choices":[{"delta":{}},{"delta":{"content":1}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":{}}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[1]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":"f"}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":{}}}]}}]})", false},
      {R"({"usage":{"prompt_tokens":4294967296}})", false},
      {R"({"usage":{"completion_tokens":-0}})", false},
      {R"({"usage":{"cached_tokens":1e2}})", false},
      {R"({"usage":{"prompt_tokens_details":[]}})", false},
      {R"({"usage":[]})", false},
      {"[]", false},
      {"\"text\"", false},
      // An error, repeated keys, escaped keys, lone surrogates: the document decides.
      {R"({"id":"r2","error":{"message":"overloaded","code":503}})", false},
      {R"({"error":"busy"})", false},
      {R"({"id":"a","id":"b"})", false},
      {R"({"x":{"k":1,"k":2}})", false},
      {R"({"\u0069d":"escaped key"})", false},
      {R"({"choices":[{"delta":{"content":"end \ud83c"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\udf0d start"}}]})", false},
      {R"({"choices":[{"delta":{"content":"mid \ud83c dle"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\ud83c\u0041"}}]})", false},
      {"\xef\xbb\xbf{}", false},
      {R"({"n":1e400})", false},
      {R"({"n":1e308})", false},
      {"{\"n\":" + std::string(120, '9') + "}", false},
      {"{\"deep\":" + nested(32) + "}", false},
      {"{\"deep\":" + nested(600) + "}", false},
      {wide(33), false},
      // Text that is no JSON.
      {R"({"a":1,})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":01})", false},
      {R"({"a":.5})", false},
      {R"({"a":1.})", false},
      {R"({"a":tru})", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12G4"})", false},
      {"{\"a\":\"tab\there\"}", false},
      {R"({} {})", false},
      {R"({"a" 1})", false},
      {R"({'a':1})", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"bad \xff byte\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"cut \xe4\xb8\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"overlong \xc0\xaf\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"surrogate \xed\xa0\x80\"}}]}", false},
      {"", false},
  };
}

// The single pass gives what the document gives wherever it gives anything.
void expect_same_reading(std::string_view payload) {
  const std::optional<ChunkFields> scanned = scan_chunk(payload);
  if (scanned) {
    EXPECT_EQ(scanned, read_chunk_document(payload)) << payload;
  }
}

TEST(ChunkReadingTest, TheSinglePassReadsWhatTheDocumentReads) {
  for (const ChunkCase& c : chunk_cases()) {
    SCOPED_TRACE(c.payload.substr(0, 200));
    EXPECT_EQ(scan_chunk(c.payload).has_value(), c.scanned);
    expect_same_reading(c.payload);
  }
}

// Each text of the table cut short at every byte, and with each byte in turn replaced by one
// that breaks or changes the syntax, a string or a character.
TEST(ChunkReadingTest, BrokenAndAlteredTextsReadAlike) {
  constexpr std::string_view kReplacements = "{}[]\",:\\ 0-.eEnu\x01\x80\xc3\xff";
  for (const ChunkCase& c : chunk_cases()) {
    if (c.payload.size() > 400) continue;
    SCOPED_TRACE(c.payload);
    for (std::size_t at = 0; at < c.payload.size(); ++at) {
      expect_same_reading(std::string_view(c.payload).substr(0, at));
      for (const char replacement : kReplacements) {
        if (c.payload[at] == replacement) continue;
        std::string altered = c.payload;
        altered[at] = replacement;
        expect_same_reading(altered);
      }
    }
  }
}

// Lines whose chunk the single pass leaves to the document, after the lossy reading of the line
// that the document needs.
TEST(ChunkReadingTest, LinesLeftToTheDocumentDecodeAsBefore) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<StreamEvent> expected;
  };
  const std::vector<Case> cases = {
      {"an invalid byte in the text",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\xff"
       "b\"}}]}",
       {StreamEvent::TextDelta{"a\xef\xbf\xbd"
                               "b"}}},
      {"an invalid byte outside the JSON",
       "data: {\"choices\":[]}\xff",
       {StreamEvent::Unparsable{}}},
      {"an escaped key", R"(data: {"\u0069d":"r9"})", {StreamEvent::ResponseId{"r9"}}},
      {"a pair split across texts",
       R"(data: {"choices":[{"delta":{"content":"x\ud83c"}}]})"
       "\n\n"
       R"(data: {"choices":[{"delta":{"content":"\udf0dy"}}]})",
       {StreamEvent::TextDelta{"x"}, StreamEvent::TextDelta{"\xf0\x9f\x8c\x8dy"}}},
      {"a repeated key",
       R"(data: {"choices":[{"delta":{"content":"a","content":"b"}}]})",
       {StreamEvent::Unparsable{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseDecoder decoder("u", "", nullptr);
    std::vector<StreamEvent> events;
    decoder.feed(c.line + "\n\n", events);
    EXPECT_EQ(events, c.expected);
  }
}

}  // namespace
}  // namespace vintrel::provider
