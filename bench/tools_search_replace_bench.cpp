// Time and memory of search_replace on a generated tree of 20,000 files, and the time of an
// adversarial regular expression as its input grows.
//
// The tree (400 folders of 50 files of about 2 KiB, one file in ten holding the searched name) is
// made once per process. Each run renames the name and the next renames it back, so every run
// reads all files and writes the same 2,000. `peak_rss_MiB` is the process's high-water mark
// after the runs; the pending new texts of all changed files are held until the writing phase.
//
// `BM_AdversarialRegex` runs "(a+)+b" over "aaa…a": a backtracking engine takes exponential
// time here, RE2 time linear in the input (compare the per-size figures).
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/capabilities/tools/search_replace.h"
#include "engine/kernel/json.h"

namespace {

namespace stdfs = std::filesystem;
using vintrel::json::Json;
using vintrel::kernel::ToolContext;
using vintrel::tools::SearchReplaceTool;

constexpr int kFolders = 400;
constexpr int kFilesPerFolder = 50;

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

const stdfs::path& tree() {
  static const stdfs::path root = [] {
    const stdfs::path dir = stdfs::temp_directory_path() / "vintrel-search-replace-bench";
    stdfs::remove_all(dir);
    std::string filler;
    for (int line = 0; line < 40; ++line) {
      filler += "const value" + std::to_string(line) + " = compute(input, 42); // filler\n";
    }
    for (int folder = 0; folder < kFolders; ++folder) {
      const stdfs::path sub = dir / ("pkg" + std::to_string(folder));
      stdfs::create_directories(sub);
      for (int file = 0; file < kFilesPerFolder; ++file) {
        std::ofstream out(sub / ("file" + std::to_string(file) + ".ts"), std::ios::binary);
        out << filler;
        if (file % 10 == 0) out << "import { oldHelper } from './helpers';\noldHelper();\n";
      }
    }
    return dir;
  }();
  return root;
}

void BM_RenameAcrossTwentyThousandFiles(benchmark::State& state) {
  SearchReplaceTool tool(vintrel::capabilities::ProductDirs(tree() / ".home", ".vintrel"));
  ToolContext context;
  context.working_dir = tree();
  const std::string forward = Json{{"search", "oldHelper"}, {"replace", "newHelper"}}.dump();
  const std::string back = Json{{"search", "newHelper"}, {"replace", "oldHelper"}}.dump();
  bool flip = false;
  for (auto _ : state) {
    const auto result = tool.execute(flip ? back : forward, context);
    if (result.is_error) state.SkipWithError(result.output.c_str());
    benchmark::DoNotOptimize(result.output.size());
    flip = !flip;
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_RenameAcrossTwentyThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_AdversarialRegex(benchmark::State& state) {
  const std::string content(static_cast<std::size_t>(state.range(0)), 'a');
  const re2::RE2 regex("(a+)+b");
  for (auto _ : state) {
    benchmark::DoNotOptimize(vintrel::tools::replace_in(content, &regex, "", "x"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AdversarialRegex)->RangeMultiplier(4)->Range(16 << 10, 1 << 20);

}  // namespace
