// Quick open on a large tree: the time until the first results and until the search is done, for
// the project file search beside `fdfind | fzf --filter` on the same tree in the same run.
//
// The search's first results are its first batch (the best hits of the first entries walked,
// handed over while the walk goes on), its completion the answer; for the pair, the first
// results are the 50th line fzf prints (fzf prints only once it has read the whole list, so the
// two figures of the pair lie close together). Runs of the two alternate.
//
//   KELVANE_BENCH_TREE=/work/bench-trees/linux build/bench/kelvane_file_search_bench
//
// `KELVANE_BENCH_QUERY` changes the query ("main"), `KELVANE_BENCH_RUNS` the runs of each (9).

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/file_search/file_search.h"
#include "bench/spread.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvane::bench::format_spread;
using kelvane::bench::spread_of;

constexpr std::size_t kFirstResults = 50;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Timing {
  double first_ms = 0;
  double done_ms = 0;
  std::size_t results = 0;
};

Timing run_ours(const std::string& tree, const std::string& query) {
  const auto start = Clock::now();
  const auto marker = kelvane::file_search::begin_generation("bench", 1);
  const kelvane::file_search::SearchRoot root{"f", "tree", tree};
  std::atomic<double> first_ms = -1;
  const auto found = kelvane::file_search::search_project(
      {root}, query, 1, marker, [&](const std::vector<kelvane::file_search::ProjectFileRef>&) {
        first_ms = ms_since(start);
      });
  const double done = ms_since(start);
  return {first_ms >= 0 ? first_ms.load() : done, done, found.results.size()};
}

// The same candidates as the search walks: files and folders, hidden names, ignore files kept,
// the no-descent folders left out.
std::string pair_command(const std::string& tree, const std::string& query) {
  std::string command = "cd '" + tree + "' && fdfind --type f --type d --hidden";
  for (const std::string_view name : kelvane::file_search::kNoDescentNames) {
    command += " --exclude '" + std::string(name) + "'";
  }
  command += " . | fzf --filter '" + query + "'";
  return command;
}

Timing run_pair(const std::string& command) {
  const auto start = Clock::now();
  Timing timing;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return timing;
  char line[4096];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (++timing.results == kFirstResults) timing.first_ms = ms_since(start);
  }
  ::pclose(out);
  timing.done_ms = ms_since(start);
  if (timing.results < kFirstResults) timing.first_ms = timing.done_ms;
  return timing;
}

}  // namespace

int main() {
  const char* tree_env = std::getenv("KELVANE_BENCH_TREE");
  if (tree_env == nullptr || !std::filesystem::is_directory(tree_env)) {
    std::printf(
        "set KELVANE_BENCH_TREE to a source tree (the Linux tree: /work/bench-trees/linux)\n");
    return 0;
  }
  const std::string tree = std::filesystem::canonical(tree_env).string();
  const char* query_env = std::getenv("KELVANE_BENCH_QUERY");
  const std::string query = query_env != nullptr ? query_env : "main";
  const char* runs_env = std::getenv("KELVANE_BENCH_RUNS");
  const int runs = runs_env != nullptr ? std::max(1, std::atoi(runs_env)) : 9;
  const std::string command = pair_command(tree, query);
  if (std::system("command -v fdfind >/dev/null && command -v fzf >/dev/null") != 0) {
    std::printf("fdfind and fzf are needed (scripts/setup installs them)\n");
    return 1;
  }

  // One run of each first, untimed, so both start from a warm page cache.
  (void)run_ours(tree, query);
  (void)run_pair(command);
  std::vector<double> ours_first, ours_done, pair_first, pair_done;
  std::size_t ours_results = 0, pair_results = 0;
  for (int i = 0; i < runs; ++i) {
    const Timing ours = run_ours(tree, query);
    const Timing pair = run_pair(command);
    ours_first.push_back(ours.first_ms);
    ours_done.push_back(ours.done_ms);
    pair_first.push_back(pair.first_ms);
    pair_done.push_back(pair.done_ms);
    ours_results = ours.results;
    pair_results = pair.results;
  }
  const auto of = spread_of(ours_first), od = spread_of(ours_done);
  const auto pf = spread_of(pair_first), pd = spread_of(pair_done);
  std::printf("tree %s, query \"%s\", %d runs each; milliseconds, median (min-max)\n", tree.c_str(),
              query.c_str(), runs);
  std::printf("%-28s %-24s %-24s %s\n", "", "first results", "done", "results");
  std::printf("%-28s %-24s %-24s %zu\n", "file_search::search_project", format_spread(of).c_str(),
              format_spread(od).c_str(), ours_results);
  std::printf("%-28s %-24s %-24s %zu\n", "fdfind | fzf --filter", format_spread(pf).c_str(),
              format_spread(pd).c_str(), pair_results);
  std::printf("ratio of medians (ours / pair): first results %.2fx, done %.2fx\n",
              of.median / pf.median, od.median / pd.median);
  return 0;
}
