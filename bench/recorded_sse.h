// The recorded event stream of a long coding answer, which the decoding benchmarks feed: reasoning
// deltas, text deltas with a think tag split across chunks, tool-call argument fragments and a
// final usage chunk.
//
//   const std::string body = joined(recorded_lines(1 << 20));  // about 1 MiB of events
//   std::size_t events = decode_in_pieces(body);                 // as a network read gives it
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/provider/openai_compat_stream.h"
#include "engine/kernel/stream.h"

namespace kelvane::bench {

// The event lines of one answer of about `size` bytes.
inline std::vector<std::string> recorded_lines(std::size_t size) {
  const std::string reasoning =
      R"(data: {"id":"r1","model":"m","choices":[{"index":0,"delta":{"reasoning_content":"Look at the failing test first, then the parser."}}]})";
  const std::string text =
      R"(data: {"id":"r1","model":"m","choices":[{"index":0,"delta":{"content":"The parser drops the last token when "}}]})";
  const std::string think_open =
      R"(data: {"id":"r1","model":"m","choices":[{"index":0,"delta":{"content":"<thi"}}]})";
  const std::string think_close =
      R"(data: {"id":"r1","model":"m","choices":[{"index":0,"delta":{"content":"nk>aside</think> and"}}]})";
  const std::string call_start =
      R"(data: {"id":"r1","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"edit_file","arguments":""}}]}}]})";
  const std::string call_fragment =
      R"(data: {"id":"r1","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"old\": \"if (i < n - 1)\", \"new\": \"if (i < n)\"} "}}]}}]})";
  std::vector<std::string> lines;
  std::size_t total = 0;
  auto add = [&](const std::string& line) {
    lines.push_back(line + "\n\n");
    total += line.size() + 2;
  };
  for (std::size_t i = 0; total < size / 2; ++i) add(i % 50 == 0 ? think_open : reasoning);
  add(think_close);
  while (total < size * 3 / 4) add(text);
  add(call_start);
  // Fragments per answer are capped; longer answers carry longer fragments instead.
  const std::size_t fragments = std::min<std::size_t>(15000, (size - total) / call_fragment.size());
  for (std::size_t i = 0; i < fragments; ++i) add(call_fragment);
  add(R"(data: {"id":"r1","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})");
  add(R"(data: {"id":"r1","model":"m","choices":[],"usage":{"prompt_tokens":9000,"completion_tokens":4000}})");
  add("data: [DONE]");
  return lines;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

// The read size of a network body.
inline constexpr std::size_t kSsePiece = 16 * 1024;

// Decodes `body` as a fresh OpenAI-compatible stream fed in pieces of `kSsePiece` bytes and
// returns the number of events.
inline std::size_t decode_in_pieces(std::string_view body) {
  vintrel::provider::SseDecoder decoder("https://api.example.test/v1/chat/completions",
                                        "text/event-stream", nullptr);
  std::vector<vintrel::kernel::StreamEvent> out;
  std::size_t events = 0;
  for (std::size_t at = 0; at < body.size(); at += kSsePiece) {
    decoder.feed(body.substr(at, kSsePiece), out);
    events += out.size();
    out.clear();
  }
  decoder.end_of_body(out);
  return events + out.size();
}

}  // namespace kelvane::bench
