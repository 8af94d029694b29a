// find_references over a subtree of the Linux sources, beside `rg -w -n` of the same name on the
// same tree in the same run. Rounds are interleaved; the medians, ranges and ratios of the
// wall-clock and processor times are printed at the end.
//
//   vintrel_codeintel_references_bench                               # drivers/net, two names
//   KELVANE_BENCH_TREE=/work/bench-trees/linux/fs vintrel_codeintel_references_bench
//   KELVANE_BENCH_NAMES=napi_schedule:skb_put KELVANE_BENCH_ROUNDS=9
//   vintrel_codeintel_references_bench
//
// A name with fewer than 200 matching lines makes both sides read the whole tree; a common name
// shows the search ending at its 200th entry, where rg goes on. Both walks keep to the tree's
// ignore files and leave hidden names out; the search passes over files larger than 8 MiB.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/spread.h"
#include "bench/timed_child.h"
#include "engine/capabilities/tools/codeintel/find_references.h"

namespace {

namespace fs = std::filesystem;
using kelvane::bench::ms_since;
using kelvane::bench::on_path;
using kelvane::bench::own_cpu_ms;
using kelvane::bench::print_row;
using kelvane::bench::run_timed;
using Row = kelvane::bench::TimedRow;

constexpr double kGoal = 1.2;

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    parts.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return parts;
}

}  // namespace

int main() {
  const std::optional<fs::path> rg = on_path("rg");
  if (!rg) {
    std::fprintf(stderr, "rg is needed beside the search (scripts/setup installs it)\n");
    return 1;
  }
  const char* tree_text = std::getenv("KELVANE_BENCH_TREE");
  const fs::path tree = tree_text ? fs::path(tree_text) : fs::path(KELVANE_BENCH_LINUX_TREE);
  if (!fs::is_directory(tree)) {
    std::fprintf(stderr, "no tree at %s\n", tree.c_str());
    return 1;
  }
  const char* names_text = std::getenv("KELVANE_BENCH_NAMES");
  const std::vector<std::string> names =
      split(names_text ? names_text : "netif_napi_add_weight:skb_put");
  int rounds = 5;
  if (const char* text = std::getenv("KELVANE_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(text));
  const fs::path scratch =
      fs::temp_directory_path() / ("references_bench_" + std::to_string(::getpid()));
  fs::create_directories(scratch);

  std::vector<Row> rows;
  for (const std::string& name : names) {
    Row row;
    row.name = "'" + name + "' in " + tree.string();
    for (int round = 0; round < rounds; ++round) {
      double cpu = own_cpu_ms();
      const auto start = std::chrono::steady_clock::now();
      const std::string found =
          vintrel::tools::find_references(tree, ".", name, {}, vintrel::CancellationToken());
      row.ours.push_back(ms_since(start));
      row.ours_cpu.push_back(own_cpu_ms() - cpu);
      if (round == 0) {
        const std::size_t at = found.find("USAGES (");
        std::printf("%s: %s\n", row.name.c_str(),
                    at == std::string::npos ? "no entries"
                                            : found.substr(at, found.find('\n', at) - at).c_str());
      }
      row.theirs.push_back(run_timed({rg->string(), "--no-config", "-w", "-n", "--", name, "."},
                                     tree, scratch / "rg.out", cpu));
      row.theirs_cpu.push_back(cpu);
      if (row.theirs.back() < 0) {
        std::fprintf(stderr, "rg failed on '%s'\n", name.c_str());
        return 1;
      }
    }
    rows.push_back(std::move(row));
  }
  fs::remove_all(scratch);

  std::printf("\nmedian (min-max) of %d interleaved rounds\n", rounds);
  for (const Row& row : rows) print_row(row, "find_references", "rg -w -n", kGoal);
  return 0;
}
