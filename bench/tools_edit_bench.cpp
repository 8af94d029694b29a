// The diff that edit_file answers with, under its 200 ms deadline on the real clock.
//
// Two 20,000-line texts with no line in common are the worst case of Myers' search (it would need
// 20,000 rounds over ever longer diagonals); the figure shows the search giving up at the
// deadline instead, and the counter `minimal` is 0. Two texts that differ in every hundredth line
// show the usual case: the shortest diff, found well within the deadline (`minimal` 1).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "engine/capabilities/tools/edit_file.h"
#include "engine/capabilities/tools/unified_diff.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/deadline.h"

namespace {

using vintrel::Clock;
using vintrel::Deadline;
using vintrel::tools::kEditDiffContextLines;
using vintrel::tools::kEditDiffDeadline;
using vintrel::tools::unified_diff;

constexpr int kLines = 20'000;

std::string text_of(const char* stem, int every, const char* other) {
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    text += (every > 0 && i % every == 0) ? other : stem;
    text += std::to_string(i) + "\n";
  }
  return text;
}

void run(benchmark::State& state, const std::string& before, const std::string& after) {
  bool minimal = true;
  for (auto _ : state) {
    const auto diff = unified_diff(before, after, kEditDiffContextLines,
                                   Deadline::after(Clock::real(), kEditDiffDeadline));
    minimal = diff.minimal;
    benchmark::DoNotOptimize(diff.text.data());
  }
  state.counters["minimal"] = minimal ? 1 : 0;
}

void BM_DiffOfTwoDifferentTexts(benchmark::State& state) {
  run(state, text_of("old line ", 0, ""), text_of("new line ", 0, ""));
}
BENCHMARK(BM_DiffOfTwoDifferentTexts)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DiffOfTextsDifferingInEveryHundredthLine(benchmark::State& state) {
  run(state, text_of("line ", 0, ""), text_of("line ", 100, "changed "));
}
BENCHMARK(BM_DiffOfTextsDifferingInEveryHundredthLine)->Unit(benchmark::kMillisecond);

}  // namespace
