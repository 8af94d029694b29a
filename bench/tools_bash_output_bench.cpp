// Memory and time of the bash tool on a command that prints 100 MB: the output is pumped,
// collected (head and tail only), decoded, cleaned and formatted, and the process's peak resident
// set size must stay far below the size of the output.
//
// Counters: `peak_rss_MiB` is the high-water mark of this process's resident set after the runs,
// `start_rss_MiB` the resident set before the first run, `result_KiB` the size of the tool's text.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/capabilities/tools/bash/bash_tool.h"
#include "engine/kernel/json.h"

namespace {

using vintrel::json::Json;
using vintrel::kernel::ToolContext;
using vintrel::tools::SensitivePaths;
using vintrel::tools::bash::BashTool;

constexpr long kOutputBytes = 100L * 1000 * 1000;

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// The resident set now, from /proc/self/statm (pages).
double current_rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

void run_printing(benchmark::State& state, const std::string& command) {
  const double start_rss = current_rss_mib();
  BashTool tool(
      SensitivePaths(std::filesystem::temp_directory_path() / "vintrel-bench-home", ".vintrel"));
  ToolContext context;
  context.working_dir = std::filesystem::temp_directory_path();
  const std::string arguments = Json{{"command", command}, {"timeout", 300}}.dump();
  std::size_t result_bytes = 0;
  for (auto _ : state) {
    const auto result = tool.execute(arguments, context);
    if (result.is_error) state.SkipWithError(result.output.c_str());
    result_bytes = result.output.size();
    benchmark::DoNotOptimize(result_bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kOutputBytes);
  state.counters["start_rss_MiB"] = start_rss;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["result_KiB"] = static_cast<double>(result_bytes) / 1024.0;
}

void BM_Bash100MbOnStdout(benchmark::State& state) {
  run_printing(state, "head -c " + std::to_string(kOutputBytes) + " /dev/zero | tr '\\0' a");
}
BENCHMARK(BM_Bash100MbOnStdout)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Bash100MbOfLinesOnBothStreams(benchmark::State& state) {
  const std::string half = std::to_string(kOutputBytes / 2);
  run_printing(state, "yes 'a line of build output' | head -c " + half +
                          "; yes 'warning: something' | head -c " + half + " >&2");
}
BENCHMARK(BM_Bash100MbOfLinesOnBothStreams)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
