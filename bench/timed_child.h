// Timing of the outside programs the benches run beside our code and of this process, and the
// rows that print the two side by side.
//
//   const auto rg = on_path("rg");
//   double cpu = 0;
//   const double ms = run_timed({rg->string(), "--files"}, tree, scratch / "rg.out", cpu);
//   // -1 when rg failed; `cpu` holds its processor time
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/spread.h"

extern char** environ;

namespace kelvane::bench {

namespace fs = std::filesystem;

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

inline std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view dirs = path;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

inline double cpu_ms(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// This process's processor time so far (every thread's), in milliseconds.
inline double own_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpu_ms(usage);
}

// Runs `argv` in `cwd` with standard output to `output`; the milliseconds it took, or -1 on
// failure, and in `cpu` the processor time it used.
inline double run_timed(const std::vector<std::string>& argv, const fs::path& cwd,
                        const fs::path& output, double& cpu) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double took = ms_since(start);
  cpu = cpu_ms(usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// The times of one case, ours beside the outside program's, in milliseconds, one per round.
struct TimedRow {
  std::string name;
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ours_cpu;
  std::vector<double> theirs_cpu;
};

// The row's medians, ranges and ratio against `goal`, then its processor times.
inline void print_row(const TimedRow& row, const char* ours, const char* theirs, double goal) {
  const double ratio = spread_of(row.ours).median / spread_of(row.theirs).median;
  std::printf("%s\n    %s %s ms | %s %s ms | ratio %.2f (goal <= %.1f)\n", row.name.c_str(), ours,
              format_spread(spread_of(row.ours)).c_str(), theirs,
              format_spread(spread_of(row.theirs)).c_str(), ratio, goal);
  // Processor time does not depend on how busy the machine is, so it tells a loaded run's story.
  std::printf("    processor time: %s %s ms | %s %s ms\n", ours,
              format_spread(spread_of(row.ours_cpu)).c_str(), theirs,
              format_spread(spread_of(row.theirs_cpu)).c_str());
}

}  // namespace kelvane::bench
