// Memory and time of the bash tool on a command that prints 100 MB: the output is pumped,
// collected (head and tail only), decoded, cleaned and formatted, and the peak resident set size
// of the process running the tool must stay far below the size of the output.
//
//   vintrel_capabilities_tools_bash_output_bench                 # three fresh processes a case
//   vintrel_capabilities_tools_bash_output_bench --case=stdout   # one run in this process
//
// A peak resident set is a high-water mark that never goes down, so runs sharing a process would
// each report the worst one before them (and the allocator's cached pages). Every run is its own
// process: each iteration starts this program with "--case=<name>", and the child prints one
// line of figures.
//
// Counters, each the median of the runs with "_min" and "_max" beside it: `time_ms` is the tool's
// execution (also the iteration's time), `peak_rss_MiB` the high-water mark of the run's process,
// `start_rss_MiB` its resident set before the run; `result_KiB` is the size of the tool's text.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/process_figures.h"
#include "bench/spread.h"
#include "engine/capabilities/tools/bash/bash_tool.h"
#include "engine/capabilities/world/process.h"
#include "engine/toolkit/json.h"

namespace {

using kelvane::bench::current_rss_mib;
using kelvane::bench::peak_rss_mib;
using kelvane::bench::Spread;
using kelvane::bench::spread_of;
using vintrel::json::Json;
using vintrel::kernel::ToolContext;
using vintrel::tools::SensitivePaths;
using vintrel::tools::bash::BashTool;

constexpr long kOutputBytes = 100L * 1000 * 1000;
constexpr int kRunsPerCase = 3;
constexpr std::string_view kCaseFlag = "--case=";

struct Case {
  std::string_view name;
  std::string command;
};

std::vector<Case> cases() {
  const std::string half = std::to_string(kOutputBytes / 2);
  return {
      {"stdout", "head -c " + std::to_string(kOutputBytes) + " /dev/zero | tr '\\0' a"},
      {"lines_on_both_streams", "yes 'a line of build output' | head -c " + half +
                                    "; yes 'warning: something' | head -c " + half + " >&2"},
  };
}

struct Figures {
  double time_ms = 0;
  double peak_rss_mib = 0;
  double start_rss_mib = 0;
  double result_kib = 0;
};

// One execution of the tool in this process; the child's side.
int run_case(const Case& c) {
  const double start_rss = current_rss_mib();
  BashTool tool(
      SensitivePaths(std::filesystem::temp_directory_path() / "vintrel-bench-home", ".vintrel"));
  ToolContext context;
  context.working_dir = std::filesystem::temp_directory_path();
  const std::string arguments = Json{{"command", c.command}, {"timeout", 300}}.dump();
  const auto started = std::chrono::steady_clock::now();
  const auto result = tool.execute(arguments, context);
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - started;
  if (result.is_error) {
    std::fprintf(stderr, "%s: %s\n", std::string(c.name).c_str(), result.output.c_str());
    return 1;
  }
  std::printf("%.3f %.3f %.3f %.3f\n", elapsed.count(), peak_rss_mib(), start_rss,
              static_cast<double>(result.output.size()) / 1024.0);
  return 0;
}

// One run of `c` in a fresh process of this program.
std::optional<Figures> run_child(const std::string& self, const Case& c) {
  vintrel::world::Command child(self);
  child.arg(std::string(kCaseFlag) + std::string(c.name)).stderr_to(vintrel::world::Stdio::Null);
  auto ran = vintrel::world::run_command(child);
  if (!ran || !ran->status.exited || ran->status.code != 0) return std::nullopt;
  std::istringstream line(ran->stdout);
  Figures figures;
  if (!(line >> figures.time_ms >> figures.peak_rss_mib >> figures.start_rss_mib >>
        figures.result_kib)) {
    return std::nullopt;
  }
  return figures;
}

// Each iteration is one fresh process of this program running `c` once; the iteration's time is
// the tool's execution as the child measured it.
void run_in_children(benchmark::State& state, const std::string& self, const Case& c) {
  std::vector<double> time, peak, start, result;
  for (auto _ : state) {
    const std::optional<Figures> figures = run_child(self, c);
    if (!figures) {
      state.SkipWithError("the run's process failed");
      break;
    }
    state.SetIterationTime(figures->time_ms / 1000.0);
    time.push_back(figures->time_ms);
    peak.push_back(figures->peak_rss_mib);
    start.push_back(figures->start_rss_mib);
    result.push_back(figures->result_kib);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kOutputBytes);
  kelvane::bench::report_spread(state, "time_ms", time);
  kelvane::bench::report_spread(state, "peak_rss_MiB", peak);
  kelvane::bench::report_spread(state, "start_rss_MiB", start);
  if (!result.empty()) state.counters["result_KiB"] = spread_of(result).median;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> all = cases();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (!arg.starts_with(kCaseFlag)) continue;
    const std::string_view name = arg.substr(kCaseFlag.size());
    for (const Case& c : all) {
      if (c.name == name) return run_case(c);
    }
    std::fprintf(stderr, "no case named %s\n", std::string(name).c_str());
    return 2;
  }

  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    std::fprintf(stderr, "cannot find this program: %s\n", error.message().c_str());
    return 1;
  }
  for (const Case& c : all) {
    benchmark::RegisterBenchmark(("BM_Bash100Mb/" + std::string(c.name)).c_str(),
                                 [&self, &c](benchmark::State& state) {
                                   run_in_children(state, self, c);
                                 })
        ->Iterations(kRunsPerCase)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
