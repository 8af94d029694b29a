// Time and memory of search_replace on a tree of files, beside a reference that does the same job
// with the same durability, and the time of an adversarial regular expression as its input grows.
//
//   vintrel_capabilities_tools_search_replace_bench            # a generated tree of 20,000 files
//   KELVANE_BENCH_TREE=/src/linux vintrel_capabilities_tools_search_replace_bench
//   KELVANE_BENCH_REPETITIONS=1 strace -f -c -e trace=fsync,rename ... --benchmark_filter=Tool
//
// Under a load that drifts, add --benchmark_enable_random_interleaving=true so the repetitions
// of the tool and of the reference alternate.
//
// The generated tree is 400 folders of 50 files of about 2 KiB, one file in ten holding the
// searched name "oldHelper". KELVANE_BENCH_TREE names a tree of one's own instead: it is copied to
// a scratch folder first and only the copy is written; KELVANE_BENCH_SEARCH names the text to
// rename in it ("EXPORT_SYMBOL_GPL" by default). The tree is flushed to the disk and renamed
// once and back, untimed, before the first run, and removed at exit.
//
// Each repetition runs twice, renaming the text and then renaming it back, so every run reads all
// files and writes the same ones, and the tree is as it was after each repetition. Repetitions
// (5 by default, KELVANE_BENCH_REPETITIONS) are reported as median, min and max of the
// per-run time; `files_changed` is the number of files each run writes and `changed_MiB` their
// size. The peak resident size is reset before every run (after the memory freed before it is
// given back), so `peak_rss_MiB` is the highest one run reached alone, and `peak_growth_MiB` how
// far that is above where the run started.
//
// The `LargeFiles` rows work on a tree of their own: 6 generated files of 16 MiB, every one
// changed, where what the tool holds at once shows beside the size of the changes.
//
// The reference walks with std::filesystem (hidden names, links and the tool's noise folders left
// out), reads every file, replaces with std::string, and for each changed file writes a temporary
// file beside it with the file's mode, fsyncs it and renames it over the file; after all the
// renames it fsyncs each changed folder once. That is the durability search_replace must have:
// every file it reports written survives a crash once the call has returned.
// `BM_ToolFlushingEachFile` is the tool working file by file, as it first did: each read a trip of
// its own to the blocking pool, each write flushing its folder.
//
// `BM_AdversarialRegex` runs "(a+)+b" over "aaa…a": a backtracking engine takes exponential
// time here, RE2 time linear in the input (compare the per-size figures).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/tools/search_replace.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "tests/support/local_fs_decorator.h"

namespace {

namespace stdfs = std::filesystem;
using vintrel::json::Json;
using vintrel::kernel::ToolContext;
using vintrel::tools::SearchReplaceTool;

constexpr int kFolders = 400;
constexpr int kFilesPerFolder = 50;
constexpr std::string_view kGeneratedSearch = "oldHelper";
constexpr std::string_view kOutsideSearch = "EXPORT_SYMBOL_GPL";
// What the searched text becomes, then is renamed back from: it must not occur in the tree.
constexpr std::string_view kRenamed = "kelvane_bench_renamed_text";
constexpr int kDefaultRepetitions = 5;

// A "<key>  <n> kB" figure of /proc/self/status, in MiB.
double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) {
      return static_cast<double>(std::strtoll(line.c_str() + key.size(), nullptr, 10)) / 1024.0;
    }
  }
  return 0;
}

// The peak resident size of the runs of one repetition, each run's peak taken alone: the peak is
// reset before every run, so a row never reports what an earlier row (or the tree's set-up) held.
class PeakRss {
 public:
  // Called with the timer paused.
  void start_run() {
    // What the row before freed is given back first, so a run starts from what the process
    // holds, not from the free space the other row's run left in its arenas.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current VmRSS
    before_ = status_mib("VmRSS:");
  }
  void end_run() {
    const double peak = status_mib("VmHWM:");
    peak_ = std::max(peak_, peak);
    growth_ = std::max(growth_, peak - before_);
  }
  void report(benchmark::State& state) const {
    state.counters["peak_rss_MiB"] = peak_;
    state.counters["peak_growth_MiB"] = growth_;
  }

 private:
  double before_ = 0;
  double peak_ = 0;
  double growth_ = 0;
};

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// A few large files, every one changed: what a window of files holds at once shows here.
constexpr int kLargeFiles = 6;
constexpr std::size_t kLargeFileBytes = std::size_t{16} << 20;

void generate_large_files(const stdfs::path& dir) {
  std::string line = "const value = compute(input, 42); // filler of a generated table\n";
  std::string content;
  content.reserve(kLargeFileBytes + 4096);
  while (content.size() < kLargeFileBytes) {
    content += (content.size() / line.size()) % 64 == 0 ? "oldHelper(input);\n" : line;
  }
  stdfs::create_directories(dir);
  for (int file = 0; file < kLargeFiles; ++file) {
    std::ofstream(dir / ("table" + std::to_string(file) + ".ts"), std::ios::binary) << content;
  }
}

void generate_tree(const stdfs::path& dir) {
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
}

int reference_rename(const stdfs::path& root, std::string_view search, std::string_view replace,
                     std::uint64_t* changed_bytes = nullptr);

enum class TreeKind { Default, LargeFiles };

// The tree the runs work on: generated, or a copy of KELVANE_BENCH_TREE; removed at exit.
class Tree {
 public:
  explicit Tree(TreeKind kind)
      : root_(stdfs::temp_directory_path() / (kind == TreeKind::LargeFiles
                                                  ? "vintrel-search-replace-bench-large"
                                                  : "vintrel-search-replace-bench")) {
    stdfs::remove_all(root_);
    const std::string outside = env_or("KELVANE_BENCH_TREE", "");
    if (kind == TreeKind::LargeFiles) {
      generate_large_files(root_);
      search_ = kGeneratedSearch;
    } else if (outside.empty()) {
      generate_tree(root_);
      search_ = kGeneratedSearch;
    } else {
      const stdfs::path source = stdfs::canonical(outside);
      if (!stdfs::is_directory(source) || root_ == source ||
          vintrel::world::is_within(root_, source) || vintrel::world::is_within(source, root_)) {
        std::cerr << "KELVANE_BENCH_TREE must be a directory apart from " << root_ << "\n";
        std::abort();
      }
      std::cerr << "copying " << source << " to " << root_ << "\n";
      stdfs::copy(source, root_,
                  stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
      search_ = env_or("KELVANE_BENCH_SEARCH", kOutsideSearch);
    }
    // The runs' fsyncs must not wait for the write-back of the tree just made, and the first
    // timed run must not be the first to rewrite its files: one untimed rename and its undoing.
    ::sync();
    if (reference_rename(root_, search_, kRenamed, &changed_bytes_) < 0 ||
        reference_rename(root_, kRenamed, search_) < 0) {
      std::cerr << "the warm-up run failed to write a file\n";
      std::abort();
    }
  }
  ~Tree() {
    std::error_code ignored;
    stdfs::remove_all(root_, ignored);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const stdfs::path& root() const { return root_; }
  const std::string& search() const { return search_; }
  // The bytes of the files a run changes, before the change.
  double changed_mib() const { return static_cast<double>(changed_bytes_) / (1024.0 * 1024.0); }

 private:
  stdfs::path root_;
  std::string search_;
  std::uint64_t changed_bytes_ = 0;
};

const Tree& tree() {
  static const Tree made(TreeKind::Default);
  return made;
}

const Tree& large_tree() {
  static const Tree made(TreeKind::LargeFiles);
  return made;
}

int repetitions() {
  return std::stoi(env_or("KELVANE_BENCH_REPETITIONS", std::to_string(kDefaultRepetitions)));
}

// The number in "... across {n} files." of a "Replaced" result.
double files_in_result(std::string_view output) {
  constexpr std::string_view kAcross = " replacements across ";
  const std::size_t at = output.find(kAcross);
  if (at == std::string_view::npos) return 0;
  return std::stod(std::string(output.substr(at + kAcross.size())));
}

// The local file system with the default `read_texts` and `write_files`: one `read_bytes`, and so
// one trip to the pool, per file read; one `write_bytes`, and so one directory flush, per file
// written.
class FlushingEachFile final : public kelvane::testing::LocalFsDecorator {};

void run_tool(benchmark::State& state, const Tree& on,
              std::shared_ptr<const vintrel::world::FileSystem> fs) {
  SearchReplaceTool tool(vintrel::capabilities::ProductDirs(on.root() / ".home", ".vintrel"),
                         std::move(fs));
  ToolContext context;
  context.working_dir = on.root();
  const std::string forward = Json{{"search", on.search()}, {"replace", kRenamed}}.dump();
  const std::string back = Json{{"search", kRenamed}, {"replace", on.search()}}.dump();
  int run = 0;
  double changed = 0;
  PeakRss peak;
  for (auto _ : state) {
    state.PauseTiming();
    peak.start_run();
    state.ResumeTiming();
    const auto result = tool.execute(run++ % 2 == 0 ? forward : back, context);
    state.PauseTiming();
    peak.end_run();
    state.ResumeTiming();
    if (result.is_error) state.SkipWithError(result.output.c_str());
    changed = files_in_result(result.output);
  }
  state.counters["files_changed"] = changed;
  state.counters["changed_MiB"] = on.changed_mib();
  peak.report(state);
}

void BM_Tool(benchmark::State& state) {
  run_tool(state, tree(), nullptr);
}

void BM_ToolFlushingEachFile(benchmark::State& state) {
  run_tool(state, tree(), std::make_shared<FlushingEachFile>());
}

void BM_ToolLargeFiles(benchmark::State& state) {
  run_tool(state, large_tree(), nullptr);
}

// --- The reference --------------------------------------------------------------------------

// The file's bytes with one read(2) of its size, as a tool written for speed reads them.
bool read_whole(const stdfs::path& file, std::string& out) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool read = ::fstat(fd, &info) == 0;
  out.resize(read ? static_cast<std::size_t>(info.st_size) : 0);
  std::size_t got = 0;
  while (read && got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) {
      read = n == 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return read;
}

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A temporary file beside `file` with its mode, fsynced and renamed over it.
bool replace_durably(const stdfs::path& file, std::string_view bytes) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  const stdfs::path temp = file.parent_path() / (".bench-tmp-" + file.filename().string());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written =
      write_fully(fd, bytes) && ::fchmod(fd, info.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool fsync_folder(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

// The reference's run: the files changed, or -1 when a write failed.
int reference_rename(const stdfs::path& root, std::string_view search, std::string_view replace,
                     std::uint64_t* changed_bytes) {
  struct Change {
    stdfs::path file;
    std::string text;
  };
  std::vector<Change> changes;
  std::string content;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::end(it); ++it) {
    // Links are left alone: a rename over one would replace the link, not its target.
    if (it->is_symlink()) continue;
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      if (name.starts_with('.') || vintrel::capabilities::pathnorm::is_skipped_dir_name(name)) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (name.starts_with('.') || !it->is_regular_file()) continue;
    if (!read_whole(it->path(), content) || content.find('\0') != std::string::npos) continue;
    if (content.find(search) == std::string::npos) continue;
    if (changed_bytes != nullptr) *changed_bytes += content.size();
    vintrel::text::replace_all(content, search, replace);
    changes.push_back({it->path(), std::move(content)});
    content.clear();
  }
  std::vector<stdfs::path> folders;
  std::unordered_set<std::string> seen;
  for (const Change& change : changes) {
    if (!replace_durably(change.file, change.text)) return -1;
    stdfs::path folder = change.file.parent_path();
    if (seen.insert(folder.string()).second) folders.push_back(std::move(folder));
  }
  for (const stdfs::path& folder : folders) {
    if (!fsync_folder(folder)) return -1;
  }
  return static_cast<int>(changes.size());
}

void run_reference(benchmark::State& state, const Tree& on) {
  int run = 0;
  int changed = 0;
  PeakRss peak;
  for (auto _ : state) {
    const bool back = run++ % 2 == 1;
    state.PauseTiming();
    peak.start_run();
    state.ResumeTiming();
    changed = reference_rename(on.root(), back ? kRenamed : std::string_view(on.search()),
                               back ? std::string_view(on.search()) : kRenamed);
    state.PauseTiming();
    peak.end_run();
    state.ResumeTiming();
    if (changed < 0) state.SkipWithError("the reference failed to write a file");
  }
  state.counters["files_changed"] = changed;
  state.counters["changed_MiB"] = on.changed_mib();
  peak.report(state);
}

void BM_Reference(benchmark::State& state) {
  run_reference(state, tree());
}

void BM_ReferenceLargeFiles(benchmark::State& state) {
  run_reference(state, large_tree());
}

double min_of(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

double max_of(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

// Two runs per repetition: the rename and its undoing.
void rename_runs(benchmark::internal::Benchmark* bench) {
  bench->Unit(benchmark::kMillisecond)
      ->Iterations(2)
      ->Repetitions(repetitions())
      ->ComputeStatistics("min", min_of)
      ->ComputeStatistics("max", max_of)
      ->ReportAggregatesOnly(true);
}
BENCHMARK(BM_Tool)->Apply(rename_runs);
BENCHMARK(BM_ToolFlushingEachFile)->Apply(rename_runs);
BENCHMARK(BM_Reference)->Apply(rename_runs);
BENCHMARK(BM_ToolLargeFiles)->Apply(rename_runs);
BENCHMARK(BM_ReferenceLargeFiles)->Apply(rename_runs);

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
