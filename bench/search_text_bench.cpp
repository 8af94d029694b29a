// The search text of the session store on inputs that would expose a quadratic cost: a match
// snippet over a 4 MB text with a 2,000-character query that a window-by-window comparison would
// check almost fully at every position, and the search text of 64 messages of 64 KB each. Both
// must stay linear in the input: bytes per second, not seconds per byte.
//
//   kelvane_sessions_bench --benchmark_filter=SearchText
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/session_store/search_text.h"
#include "engine/kernel/message.h"

namespace {

using kelvane::session_store::build_match_snippet;
using kelvane::session_store::build_search_text;
using vintrel::kernel::Message;

void BM_SearchTextSnippetAdversarialQuery(benchmark::State& state) {
  const std::string text = std::string(4 << 20, 'a') + "b tail";
  const std::string query = std::string(2000, 'a') + "B";
  for (auto _ : state) benchmark::DoNotOptimize(build_match_snippet(text, query));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SearchTextSnippetAdversarialQuery)->Unit(benchmark::kMillisecond);

void BM_SearchTextOfLongMessages(benchmark::State& state) {
  std::vector<Message> messages;
  for (int i = 0; i < 64; ++i) messages.push_back(Message::user(std::string(64 << 10, 'x')));
  for (auto _ : state) benchmark::DoNotOptimize(build_search_text("n", messages));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * (64 << 10));
}
BENCHMARK(BM_SearchTextOfLongMessages)->Unit(benchmark::kMillisecond);

}  // namespace
