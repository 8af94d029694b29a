// The coalescing emitter on the real clock, fed text deltas at 1 kHz and in bursts.
//
// Each delta carries its sequence number; the sink notes when each merged delta reached it. The
// counters are the figures the coalescer must hold to: the added latency of the first delta of a
// merged run (the 16 ms window plus scheduling), the shortest gap between two deliveries (one
// delivery per window: about 16 ms, less only by the jitter of two wake-ups), the deepest the
// inbox got behind the producer right after a send and when the producer came back after a pause
// (no queue growth: the backlog stays near zero), and whether every delta arrived once and in
// order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/kernel_host/events/emit_coalesce.h"

namespace {

using kelvane::emit_coalesce::CoalescingEmitter;
using kelvane::emit_coalesce::EmitFn;
using kelvane::emit_coalesce::Json;
using Clock = std::chrono::steady_clock;

struct Figures {
  double max_latency_ms = 0;
  double min_gap_ms = 1e9;
  std::size_t max_queued = 0;   // right after a send
  std::size_t max_backlog = 0;  // when the producer comes back after a pause: growth shows here
  std::size_t deliveries = 0;
  bool in_order = true;
};

// Sends delta i at `schedule[i]` after the start.
Figures feed(const std::vector<std::chrono::microseconds>& schedule) {
  std::vector<Clock::time_point> sent_at(schedule.size());
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::string>> delivered;
  Figures figures;
  {
    CoalescingEmitter coalescer(
        [&](std::string_view, Json payload) {
          const auto now = Clock::now();
          std::lock_guard guard(mutex);
          delivered.emplace_back(now, payload["text"].get<std::string>());
        },
        vintrel::Clock::real());
    const EmitFn emit = coalescer.emit_fn();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < schedule.size(); ++i) {
      std::this_thread::sleep_until(start + schedule[i]);
      if (i > 0 && schedule[i] > schedule[i - 1]) {
        figures.max_backlog = std::max(figures.max_backlog, coalescer.queued());
      }
      sent_at[i] = Clock::now();
      emit("agent-text-delta", Json{{"text", std::to_string(i) + "|"}});
      figures.max_queued = std::max(figures.max_queued, coalescer.queued());
    }
    // Let the last window end on its timer rather than at the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::size_t next = 0;
  for (std::size_t d = 0; d < delivered.size(); ++d) {
    const auto& [at, text] = delivered[d];
    std::size_t first = next;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t bar = text.find('|', start);
      figures.in_order = figures.in_order && std::stoul(text.substr(start, bar - start)) == next;
      ++next;
      start = bar + 1;
    }
    if (first < sent_at.size()) {
      const double latency = std::chrono::duration<double, std::milli>(at - sent_at[first]).count();
      figures.max_latency_ms = std::max(figures.max_latency_ms, latency);
    }
    if (d > 0) {
      const double gap =
          std::chrono::duration<double, std::milli>(at - delivered[d - 1].first).count();
      figures.min_gap_ms = std::min(figures.min_gap_ms, gap);
    }
  }
  figures.in_order = figures.in_order && next == schedule.size();
  figures.deliveries = delivered.size();
  return figures;
}

void report(benchmark::State& state, const Figures& figures, std::size_t sent) {
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["deliveries"] = static_cast<double>(figures.deliveries);
  state.counters["max_latency_ms"] = figures.max_latency_ms;
  state.counters["min_gap_ms"] = figures.min_gap_ms;
  state.counters["max_queued"] = static_cast<double>(figures.max_queued);
  state.counters["max_backlog"] = static_cast<double>(figures.max_backlog);
  state.counters["in_order"] = figures.in_order ? 1 : 0;
}

// 1000 deltas, one every millisecond.
void BM_DeltasAt1kHz(benchmark::State& state) {
  std::vector<std::chrono::microseconds> schedule;
  for (int i = 0; i < 1000; ++i) schedule.emplace_back(i * 1000);
  Figures figures;
  for (auto _ : state) figures = feed(schedule);
  report(state, figures, schedule.size());
}

// 20 bursts of 500 deltas sent back to back, 40 ms apart.
void BM_DeltaBursts(benchmark::State& state) {
  std::vector<std::chrono::microseconds> schedule;
  for (int burst = 0; burst < 20; ++burst) {
    for (int i = 0; i < 500; ++i) schedule.emplace_back(burst * 40'000);
  }
  Figures figures;
  for (auto _ : state) figures = feed(schedule);
  report(state, figures, schedule.size());
}

BENCHMARK(BM_DeltasAt1kHz)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeltaBursts)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
