// The code index of large real trees, cold and warm, each beside the outside program doing the
// comparable job on the same tree in the same run: a cold build beside `ctags -R` (which also
// parses every file for its definitions), a warm call with nothing changed beside `rg --files`
// (which also walks the tree with the ignore rules). Rounds are interleaved; the medians, ranges
// and ratios are printed at the end.
//
//   vintrel_codeintel_index_bench                       # the default trees below
//   KELVANE_BENCH_TREES=/a:/b vintrel_codeintel_index_bench
//   KELVANE_BENCH_ROUNDS=9 vintrel_codeintel_index_bench
//
// The default trees are drivers/net of the Linux sources from Debian (`linux-source-6.1`, unpacked
// with `tar -xJf /usr/src/linux-source-6.1.tar.xz linux-source-6.1/drivers/net` in
// build/bench-trees) and the Python standard library of Debian's python3.11 (/usr/lib/python3.11).
// A missing tree is skipped with a note. The index runs on all cores; ctags and rg run as they
// run by default (ctags on one thread, rg on all).
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "bench/timed_child.h"
#include "engine/capabilities/codeintel/code_index.h"

namespace {

namespace fs = std::filesystem;
using kelvane::bench::ms_since;
using kelvane::bench::on_path;
using kelvane::bench::own_cpu_ms;
using kelvane::bench::print_row;
using kelvane::bench::run_timed;
using Row = kelvane::bench::TimedRow;
using vintrel::codeintel::CodeIndex;
using vintrel::codeintel::IndexLimits;

// The bench measures speed, not the tools' refusal of large trees.
constexpr IndexLimits kNoLimits{.max_files = std::numeric_limits<std::uint64_t>::max(),
                                .max_bytes = std::numeric_limits<std::uint64_t>::max()};

std::vector<fs::path> trees() {
  std::vector<fs::path> found;
  if (const char* listed = std::getenv("KELVANE_BENCH_TREES")) {
    std::string_view rest = listed;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      found.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return found;
  }
  return {fs::path(KELVANE_BENCH_TREES_DIR) / "linux-source-6.1/drivers/net",
          "/usr/lib/python3.11"};
}

}  // namespace

int main() {
  const std::optional<fs::path> ctags = on_path("ctags");
  const std::optional<fs::path> rg = on_path("rg");
  if (!ctags || !rg) {
    std::fprintf(stderr,
                 "ctags and rg are needed beside the index (scripts/setup installs them)\n");
    return 1;
  }
  int rounds = 5;
  if (const char* text = std::getenv("KELVANE_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(text));
  const fs::path scratch =
      fs::temp_directory_path() / ("codeintel_bench_" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const vintrel::capabilities::ProductDirs dirs(scratch, ".vintrel");

  std::vector<Row> cold_rows;
  std::vector<Row> warm_rows;
  for (const fs::path& tree : trees()) {
    if (!fs::is_directory(tree)) {
      std::printf("skipped %s: not there\n", tree.c_str());
      continue;
    }
    Row cold;
    cold.name = tree.string() + " cold";
    Row warm;
    warm.name = tree.string() + " warm";
    for (int round = 0; round < rounds; ++round) {
      // Interleaved: each round runs every side once, so a slow spell of the machine hits both.
      CodeIndex index(dirs);
      double cpu = own_cpu_ms();
      auto start = std::chrono::steady_clock::now();
      auto graph = index.get_limited(tree, kNoLimits);
      cold.ours.push_back(ms_since(start));
      cold.ours_cpu.push_back(own_cpu_ms() - cpu);
      if (!graph) {
        std::printf("index of %s failed: %s\n", tree.c_str(), graph.error().message.c_str());
        return 1;
      }
      if (round == 0) {
        std::printf("%s: %zu symbols from %llu files\n", tree.c_str(), (*graph)->node_count(),
                    static_cast<unsigned long long>(index.stats().files_parsed));
      }
      cold.theirs.push_back(
          run_timed({ctags->string(), "-R", "-f", (scratch / "tags").string(), "."}, tree,
                    scratch / "ctags.out", cpu));
      cold.theirs_cpu.push_back(cpu);

      cpu = own_cpu_ms();
      start = std::chrono::steady_clock::now();
      auto again = index.get_limited(tree, kNoLimits);
      warm.ours.push_back(ms_since(start));
      warm.ours_cpu.push_back(own_cpu_ms() - cpu);
      if (!again || *again != *graph) {
        std::printf("the warm call of %s rebuilt the graph\n", tree.c_str());
        return 1;
      }
      warm.theirs.push_back(
          run_timed({rg->string(), "--files", "--no-config"}, tree, scratch / "rg.out", cpu));
      warm.theirs_cpu.push_back(cpu);
    }
    cold_rows.push_back(std::move(cold));
    warm_rows.push_back(std::move(warm));
  }
  fs::remove_all(scratch);

  std::printf("\nmedian (min-max) of %d interleaved rounds\n", rounds);
  for (const Row& row : cold_rows) print_row(row, "index", "ctags -R", 1.0);
  for (const Row& row : warm_rows) print_row(row, "index", "rg --files", 1.5);
  return 0;
}
