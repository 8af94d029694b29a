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

#include "bench/recorded_sse.h"
#include "engine/capabilities/provider/ollama_decoder.h"
#include "engine/capabilities/provider/openai_compat_stream.h"
#include "engine/kernel/stream.h"
#include "engine/toolkit/json.h"

namespace {

using kelvane::bench::decode_in_pieces;
using kelvane::bench::joined;
using kelvane::bench::recorded_lines;
using vintrel::kernel::StreamEvent;
using vintrel::provider::OllamaNdjsonDecoder;
using vintrel::provider::SseDecoder;

void BM_DecodeRecordedStream(benchmark::State& state) {
  const std::string body = joined(recorded_lines(static_cast<std::size_t>(state.range(0))));
  std::size_t events = 0;
  for (auto _ : state) events += decode_in_pieces(body);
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
