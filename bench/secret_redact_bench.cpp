// secret_redact::redact and StreamRedactor over large tool outputs: 1 MB and 10 MB of build-log
// like text, clean or with secrets spread through it. The time per byte stays flat from 1 MB to
// 10 MB: matching is linear.
#include <benchmark/benchmark.h>

#include <string>

#include "app/kernel_host/events/secret_redact.h"
#include "app/kernel_host/events/stream_redactor.h"

namespace {

using kelvane::secret_redact::redact;
using kelvane::secret_redact::StreamRedactor;

std::string output(std::size_t bytes, bool with_secrets) {
  const std::string line =
      "[ 42%] Building CXX object app/kernel_host/CMakeFiles/x.dir/event_map.cpp.o -O2 -g\n";
  const std::string token = std::string("sk-") + "ant-" + std::string(40, 'a') + "\n";
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(1600, 'Q') +
                          "\n-----END RSA PRIVATE KEY-----\n";
  std::string text;
  text.reserve(bytes + key.size());
  std::size_t lines = 0;
  while (text.size() < bytes) {
    text += line;
    if (with_secrets && ++lines % 500 == 0) text += lines % 1000 == 0 ? key : token;
  }
  return text;
}

void BM_Redact(benchmark::State& state) {
  const std::string text = output(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Redact)
    ->ArgNames({"bytes", "secrets"})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->Args({10 << 20, 0})
    ->Args({10 << 20, 1})
    ->Unit(benchmark::kMillisecond);

// The live-output path: the same text in 4 KiB chunks through one stream.
void BM_StreamRedact(benchmark::State& state) {
  const std::string text = output(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  constexpr std::size_t kChunk = 4096;
  for (auto _ : state) {
    StreamRedactor stream;
    std::size_t shown = 0;
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      shown += stream.push(std::string_view(text).substr(at, kChunk)).size();
    }
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StreamRedact)
    ->ArgNames({"bytes", "secrets"})
    ->Args({1 << 20, 1})
    ->Args({10 << 20, 1})
    ->Unit(benchmark::kMillisecond);

// Adversarial: one 10 MB run of token bytes after a token prefix, and many open begin markers.
void BM_RedactAdversarial(benchmark::State& state) {
  std::string text;
  if (state.range(0) == 0) {
    text = std::string("sk-") + std::string(10 << 20, 'a');
  } else {
    while (text.size() < (10u << 20)) text += "-----BEGIN RSA PRIVATE KEY-----\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(redact(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactAdversarial)
    ->ArgName("open_markers")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
