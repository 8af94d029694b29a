// Decoding of OpenAI-compatible event streams. The recorded stream mixes what a long coding answer
// sends: reasoning deltas, text deltas with a think tag split across chunks, tool-call argument
// fragments and a final usage chunk. It is fed in 16 KiB pieces, as a network read would deliver
// it; the throughput figure (bytes_per_second) must stay flat as the stream grows, and the
// per-event figure is the time the decoder adds to each event when lines arrive one at a time.
// The wide-object figures are one line of one huge object each: their time must be linear in the
// object's members.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/provider/ollama_decoder.h"
#include "engine/capabilities/provider/openai_compat_stream.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/stream.h"

namespace {

using vintrel::kernel::StreamEvent;
using vintrel::provider::OllamaNdjsonDecoder;
using vintrel::provider::SseDecoder;

constexpr std::size_t kPiece = 16 * 1024;

// The event lines of one answer of about `size` bytes.
std::vector<std::string> recorded_lines(std::size_t size) {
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

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

void BM_DecodeRecordedStream(benchmark::State& state) {
  const std::string body = joined(recorded_lines(static_cast<std::size_t>(state.range(0))));
  std::size_t events = 0;
  for (auto _ : state) {
    SseDecoder decoder("https://api.example.test/v1/chat/completions", "text/event-stream",
                       nullptr);
    std::vector<StreamEvent> out;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      decoder.feed(std::string_view(body).substr(at, kPiece), out);
      events += out.size();
      out.clear();
    }
    decoder.end_of_body(out);
    events += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DecodeRecordedStream)
    ->RangeMultiplier(4)
    ->Range(256 << 10, 16 << 20)
    ->Unit(benchmark::kMillisecond);

// One line per feed call: the decoder's cost on top of each event as it arrives.
void BM_LatencyPerEvent(benchmark::State& state) {
  const std::vector<std::string> lines = recorded_lines(1 << 20);
  SseDecoder decoder("https://api.example.test/v1/chat/completions", "text/event-stream", nullptr);
  std::vector<StreamEvent> out;
  std::size_t next = 0;
  for (auto _ : state) {
    // Stays inside the text and reasoning part, before the answer's end.
    decoder.feed(lines[next], out);
    next = (next + 1) % (lines.size() / 2);
    out.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatencyPerEvent)->Unit(benchmark::kNanosecond);

// One line holding a single object of `members` members, {"k0":0,"k1":0,...}: what a hostile or
// broken peer can send well within the line limit. The time per line must grow in proportion to
// the members (the fitted complexity is O(N)), never with their square, in both JSON readers and
// in the decoders of both stream forms.
std::string wide_object(std::int64_t members) {
  std::string text = "{";
  for (std::int64_t i = 0; i < members; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":0";
  }
  text += '}';
  return text;
}

template <class Decode>
void decode_wide_line(benchmark::State& state, std::string_view prefix, std::string_view suffix,
                      const Decode& decode) {
  const std::string line = std::string(prefix) + wide_object(state.range(0)) + std::string(suffix);
  for (auto _ : state) decode(line);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.SetComplexityN(state.range(0));
}

void BM_WideObjectParseStrict(benchmark::State& state) {
  decode_wide_line(state, "", "", [](const std::string& text) {
    auto parsed = vintrel::json::parse_strict(text);
    benchmark::DoNotOptimize(parsed);
  });
}

void BM_WideObjectParseOrDiscarded(benchmark::State& state) {
  decode_wide_line(state, "", "", [](const std::string& text) {
    auto parsed = vintrel::json::parse_or_discarded(text);
    benchmark::DoNotOptimize(parsed);
  });
}

void BM_WideObjectSseLine(benchmark::State& state) {
  decode_wide_line(state, "data: ", "\n\n", [](const std::string& line) {
    SseDecoder decoder("https://api.example.test/v1/chat/completions", "text/event-stream",
                       nullptr);
    std::vector<StreamEvent> out;
    decoder.feed(line, out);
    benchmark::DoNotOptimize(out.data());
  });
}

void BM_WideObjectOllamaLine(benchmark::State& state) {
  decode_wide_line(state, "", "\n", [](const std::string& line) {
    OllamaNdjsonDecoder decoder;
    std::vector<StreamEvent> out = decoder.feed(line);
    benchmark::DoNotOptimize(out.data());
  });
}

void wide_object_sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->RangeMultiplier(2)
      ->Range(32'000, 256'000)
      ->Unit(benchmark::kMillisecond)
      ->Complexity(benchmark::oN);
}
BENCHMARK(BM_WideObjectParseStrict)->Apply(wide_object_sizes);
BENCHMARK(BM_WideObjectParseOrDiscarded)->Apply(wide_object_sizes);
BENCHMARK(BM_WideObjectSseLine)->Apply(wide_object_sizes);
BENCHMARK(BM_WideObjectOllamaLine)->Apply(wide_object_sizes);

}  // namespace
