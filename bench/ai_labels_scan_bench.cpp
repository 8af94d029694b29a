// The bash scan of the AI write metadata middleware over a 100,000-file project (1,000 folders of
// 100 files, one docx each): one walk, of which the middleware takes two per bash call. The raised
// entry budget lets the walk finish instead of stopping at the default 200,000 entries.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ai_labels/write_metadata.h"

namespace {

namespace fs = std::filesystem;
using kelvane::ai_labels::ScanLimits;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

const fs::path& tree() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "kelvane-aigc-bench-XXXXXX").string();
    const fs::path made = ::mkdtemp(pattern.data());
    for (int d = 0; d < kFolders; ++d) {
      const fs::path folder = made / ("d" + std::to_string(d / 50)) / ("s" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const char* ext = f == 0 ? ".docx" : ".txt";
        std::ofstream(folder / ("f" + std::to_string(f) + ext)) << "x";
      }
    }
    std::atexit([] { fs::remove_all(tree()); });
    return made;
  }();
  return root;
}

const ScanLimits kLimits{.max_entries = 500000, .max_time = std::chrono::seconds(60)};

void BM_ScanOneWalk(benchmark::State& state) {
  const vintrel::RealClock clock;
  std::size_t found = 0;
  for (auto _ : state) {
    auto scan = kelvane::ai_labels::scan_files(
        tree(), kelvane::ai_labels::ScanKind::OfficeDocuments, kLimits, clock);
    found = scan.files.size();
    benchmark::DoNotOptimize(scan);
  }
  state.counters["documents"] = static_cast<double>(found);
  state.counters["files"] = kFolders * kFilesPerFolder;
}
BENCHMARK(BM_ScanOneWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
