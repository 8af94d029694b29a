// The figures of a bench run that is its own process: its memory, and the counters that report
// the runs' spread.
//
//   std::printf("%.3f %.3f\n", peak_rss_mib(), current_rss_mib());
//   report_spread(state, "peak_rss_MiB", peaks);  // "peak_rss_MiB", "_min", "_max"
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench/spread.h"

namespace kelvane::bench {

// The high-water mark of this process's resident set.
inline double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// The resident set now, from /proc/self/statm (pages).
inline double current_rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

// The median and the range of the runs' values as counters "<name>", "<name>_min", "<name>_max".
inline void report_spread(benchmark::State& state, const std::string& name,
                          const std::vector<double>& values) {
  if (values.empty()) return;
  const Spread spread = spread_of(values);
  state.counters[name] = spread.median;
  state.counters[name + "_min"] = spread.min;
  state.counters[name + "_max"] = spread.max;
}

}  // namespace kelvane::bench
