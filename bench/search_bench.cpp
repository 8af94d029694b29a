// The directory walk and the content search, each beside ripgrep doing the same job on the same
// tree in the same run, with the ratio of the two times and the walk's peak memory beside rg's.
//
//   vintrel_search_bench                      # a generated tree of 60,000 files in a temporary
//   folder KELVANE_BENCH_TREE=/path vintrel_search_bench   # an outside tree, or where to keep the
//   generated one vintrel_search_bench --benchmark_repetitions=5
//   --benchmark_enable_random_interleaving=true
//
// The generated tree is a git work tree with ignore rules, hidden folders and ignored build output,
// so the walk does the filtering the tools rely on. A folder without a ".gitignore" at its top is
// filled with that tree; any other folder is searched as it stands (the realistic one is the Linux
// source tree: `apt-get install linux-source-6.1`, then unpack /usr/src/linux-source-6.1.tar.xz and
// point KELVANE_BENCH_TREE at it). ripgrep runs with --no-config, its output going to a file; "j1"
// rows compare one thread with `rg -j1`, "jN" rows let both use their default threads. Before the
// timings, both sides' file and match counts are printed: they must agree, or the times mean
// nothing. With repetitions, the table gives the median and the range of each side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/spread.h"
#include "engine/capabilities/search/walker.h"
#include "engine/capabilities/world/local_search.h"
#include "engine/toolkit/blocking_pool.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::bench::format_spread;
using kelvane::bench::Spread;
using kelvane::bench::spread_of;
using vintrel::CancellationToken;
using vintrel::world::SearchQuery;

constexpr int kTopDirs = 30;
constexpr int kModules = 20;
constexpr int kFilesPerModule = 100;  // 30 * 20 * 100 = 60,000 files that the walk keeps
constexpr std::string_view kLiteral = "kelvane_needle_xyz";
constexpr std::string_view kRegex = R"(fn\s+(parse|render)_handler\(token: [A-Z][a-z]+\))";

// A small deterministic generator, so every run searches the same bytes.
class Random {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }

 private:
  std::uint64_t state_ = 0x853c49e6748fea9bULL;
};

const char* const kWords[] = {"value",  "index", "buffer", "count",  "result", "state",
                              "config", "node",  "item",   "handle", "parse",  "render",
                              "token",  "entry", "offset", "cache",  "record", "stream"};
const char* const kTypes[] = {"Request", "Buffer", "Config", "Entry", "Stream", "Token"};

std::string source_file(Random& random, bool with_literal) {
  std::string text;
  const int lines = 20 + static_cast<int>(random.below(40));
  for (int i = 0; i < lines; ++i) {
    const char* a = kWords[random.below(std::size(kWords))];
    const char* b = kWords[random.below(std::size(kWords))];
    switch (random.below(8)) {
    case 0:
      text += "fn " + std::string(a) + "_handler(" + b + ": " +
              kTypes[random.below(std::size(kTypes))] + ") {\n";
      break;
    case 1: text += "    // " + std::string(a) + " " + b + " keeps the " + a + " in order\n"; break;
    case 2: text += "}\n"; break;
    case 3: text += "\n"; break;
    default:
      text += "    let " + std::string(a) + "_" + std::to_string(random.below(100)) + " = " + b +
              "(" + a + ", " + std::to_string(random.below(1000)) + ");\n";
      break;
    }
    if (with_literal && i == lines / 2) text += "    " + std::string(kLiteral) + "();\n";
  }
  return text;
}

// "prefix" followed by the number. (Built by appending: GCC 12 warns wrongly about
// `"literal" + std::to_string(n)` at -O3.)
std::string numbered(std::string_view prefix, int n, std::string_view suffix = {}) {
  std::string name(prefix);
  name += std::to_string(n);
  name += suffix;
  return name;
}

void write_file(const stdfs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

void generate_tree(const stdfs::path& root) {
  Random random;
  stdfs::create_directories(root / ".git");
  write_file(root / ".gitignore", "*.o\n/target/\ngenerated/\n*.tmp\n!keep.tmp\n");
  for (int t = 0; t < kTopDirs; ++t) {
    const stdfs::path top = root / numbered("pkg", t);
    for (int m = 0; m < kModules; ++m) {
      const stdfs::path module = top / numbered("mod", m);
      stdfs::create_directories(module);
      for (int f = 0; f < kFilesPerModule; ++f) {
        const bool literal = random.below(1000) == 0;
        write_file(module / numbered("file", f, ".rs"), source_file(random, literal));
      }
      write_file(module / "build.o", "binary\0stuff");
      if (m % 5 == 0) write_file(module / ".gitignore", "*.snap\n");
      if (m % 5 == 0) write_file(module / "old.snap", source_file(random, true));
    }
    stdfs::create_directories(top / "generated");
    stdfs::create_directories(top / ".cache");
    for (int g = 0; g < 20; ++g) {
      write_file(top / "generated" / numbered("gen", g, ".rs"), source_file(random, true));
      write_file(top / ".cache" / numbered("c", g), source_file(random, true));
    }
  }
  stdfs::create_directories(root / "target");
  write_file(root / "target" / "out.rs", source_file(random, true));
}

// The tree, generated on first use; removed at exit when it lives in a temporary folder of ours.
class Tree {
 public:
  Tree() {
    if (const char* given = std::getenv("KELVANE_BENCH_TREE"); given != nullptr && *given != '\0') {
      root_ = given;
    } else {
      std::string pattern = (stdfs::temp_directory_path() / "kelvane-search-bench-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      root_ = pattern;
      owned_ = true;
    }
    if (!stdfs::exists(root_ / ".gitignore")) {
      std::cerr << "generating the tree in " << root_ << "\n";
      generate_tree(root_);
    }
  }
  ~Tree() {
    if (owned_) {
      std::error_code ignored;
      stdfs::remove_all(root_, ignored);
    }
  }
  const stdfs::path& root() const { return root_; }

 private:
  stdfs::path root_;
  bool owned_ = false;
};

std::optional<std::string> find_rg() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    const std::string candidate = dir + "/rg";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

struct Finished {
  int exit_code = -1;
  double peak_rss_mib = 0;
};

// Runs `program` with its standard output in `output` (a file, so that rg writes what it finds),
// and returns its exit code and the high-water mark of its resident set.
Finished run_program(const std::string& program, std::vector<std::string> args,
                     const stdfs::path& output) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
          static_cast<double>(usage.ru_maxrss) / 1024.0};  // ru_maxrss is in KiB
}

std::size_t count_lines(const stdfs::path& file) {
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

SearchQuery query_for(std::string_view pattern, bool case_insensitive = false) {
  SearchQuery query;
  query.pattern = std::string(pattern);
  query.case_insensitive = case_insensitive;
  query.max_matches = SIZE_MAX;
  return query;
}

// The searches, each timed on one thread and on all. The patterns serve both trees: the generated
// one holds the literal and the first regular expression, the Linux tree the others. The regexes
// without a literal prefix cannot be skipped through by the regex engine, and "Ah" is a literal
// too short for a fast substring search.
struct Job {
  std::string kind;
  std::string_view pattern;
  bool case_insensitive = false;
};
const std::vector<Job>& jobs() {
  static const std::vector<Job> all = {
      {"literal", kLiteral},
      // The grep tool's usual case: a lower-case pattern searched ignoring case.
      {"literal-i", kLiteral, true},
      {"literal-common", "EXPORT_SYMBOL_GPL"},
      {"literal-short", "Ah"},
      {"regex", kRegex},
      {"regex-word-lock", R"(\w+_lock\()"},
      {"regex-word-inner", R"(\w+Ah\w+)"},
  };
  return all;
}

// Times of the finished benchmarks by name, and the ours/rg ratios of their medians at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        times_[run.run_name.str()].push_back(run.GetAdjustedRealTime());
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-28s %26s %26s %7s\n", "job", "ours (ms)", "rg (ms)", "ratio");
    // Names are "<job>/<side>/<threads>/<options added by the library>", the side "rg" or one
    // of ours ("ours", "ours-names").
    for (const auto& [name, ours] : times_) {
      const std::size_t side_begin = name.find('/') + 1;
      const std::size_t side_end = name.find('/', side_begin);
      const std::string side = name.substr(side_begin, side_end - side_begin);
      if (!side.starts_with("ours")) continue;
      std::string rg_name = name;
      rg_name.replace(side_begin, side.size(), "rg");
      const auto rg = times_.find(rg_name);
      if (rg == times_.end()) continue;
      const std::string threads =
          name.substr(side_end + 1, name.find('/', side_end + 1) - side_end - 1);
      const std::string job = name.substr(0, side_begin - 1) + " " + threads +
                              (side == "ours" ? "" : " (" + side.substr(5) + ")");
      const Spread a = spread_of(ours);
      const Spread b = spread_of(rg->second);
      std::printf("%-28s %26s %26s %7.2f\n", job.c_str(), format_spread(a).c_str(),
                  format_spread(b).c_str(), a.median / b.median);
    }
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

constexpr std::string_view kWalkCaseFlag = "--walk-once=";

// The walk's peak memory is measured in a fresh process: this program started again with
// "--walk-once=<threads>" walks the tree once and exits.
int walk_once(std::string_view threads) {
  const char* given = std::getenv("KELVANE_BENCH_TREE");
  if (given == nullptr) return 2;
  const auto files = vintrel::world::walk_local(given, nullptr, CancellationToken::never(),
                                                std::stoul(std::string(threads)));
  std::printf("%zu\n", files ? files->size() : 0);
  return files ? 0 : 1;
}

void report_walk_memory(const stdfs::path& root, const std::optional<std::string>& rg,
                        const stdfs::path& output, std::size_t threads) {
  constexpr int kRuns = 5;
  const std::string self = stdfs::read_symlink("/proc/self/exe");
  ::setenv("KELVANE_BENCH_TREE", root.c_str(), 1);
  std::printf("\n%-28s %26s %26s %7s\n", "walk peak memory", "ours (MiB)", "rg (MiB)", "ratio");
  for (const std::size_t count : {std::size_t{1}, threads}) {
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int run = 0; run < kRuns; ++run) {
      ours.push_back(run_program(self, {std::string(kWalkCaseFlag) + std::to_string(count)}, output)
                         .peak_rss_mib);
      if (rg) {
        theirs.push_back(
            run_program(*rg,
                        {"--no-config", "-j" + std::to_string(count), "--files", root.string()},
                        output)
                .peak_rss_mib);
      }
    }
    const Spread a = spread_of(ours);
    const std::string label = "walk j" + (count == 1 ? std::string("1") : std::string("N"));
    if (!rg) {
      std::printf("%-28s %26s\n", label.c_str(), format_spread(a).c_str());
      continue;
    }
    const Spread b = spread_of(theirs);
    std::printf("%-28s %26s %26s %7.2f\n", label.c_str(), format_spread(a).c_str(),
                format_spread(b).c_str(), a.median / b.median);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kWalkCaseFlag)) return walk_once(arg.substr(kWalkCaseFlag.size()));
  }
  benchmark::Initialize(&argc, argv);
  const Tree tree;
  const stdfs::path root = tree.root();
  // rg writes into a file of this run's own, so runs side by side keep apart.
  const stdfs::path rg_output = stdfs::temp_directory_path() /
                                ("kelvane-search-bench-rg-" + std::to_string(::getpid()) + ".out");
  const std::optional<std::string> rg = find_rg();
  if (!rg) std::cerr << "rg is not installed: only our own times are reported\n";
  const std::size_t threads = vintrel::search::walker::default_threads();
  const std::string jn = std::to_string(threads);

  // First, while this process is small: a child started by it counts its parent's memory until
  // it runs a program of its own.
  report_walk_memory(root, rg, rg_output, threads);

  // Both sides must see the same files and find the same lines, or the times mean nothing. Two
  // differences are meant: the walk keeps links to regular files, which rg leaves out unless told
  // to follow links (and then it enters linked folders too), and RE2's "\w", "\b" and "\s" are
  // ASCII where rg's are Unicode ("(?-u)" makes rg's ASCII).
  const auto walked = vintrel::world::walk_local(root, nullptr, CancellationToken::never(), 1);
  std::cerr << "walk: " << walked->size() << " files";
  if (rg) {
    run_program(*rg, {"--no-config", "-j1", "--files", root.string()}, rg_output);
    std::cerr << ", rg lists " << count_lines(rg_output);
  }
  std::cerr << "\n";
  for (const Job& job : jobs()) {
    const auto found =
        vintrel::world::search_local(root, query_for(job.pattern, job.case_insensitive), 1);
    std::cerr << job.kind << " '" << job.pattern << "': " << found->matches << " matching lines";
    if (rg) {
      std::vector<std::string> args = {"--no-config", "-j1", "-c"};
      if (job.case_insensitive) args.emplace_back("-i");
      args.emplace_back(job.pattern);
      args.push_back(root.string());
      run_program(*rg, args, rg_output);
      std::size_t total = 0;
      std::ifstream in(rg_output);
      for (std::string line; std::getline(in, line);) {
        total += std::stoul(line.substr(line.rfind(':') + 1));
      }
      std::cerr << ", rg finds " << total;
    }
    std::cerr << "\n";
  }

  const auto add = [](const std::string& name, auto body) {
    benchmark::RegisterBenchmark(name.c_str(), body)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  };
  for (const auto& [label, count] : {std::pair<std::string, std::size_t>{"j1", 1},
                                     std::pair<std::string, std::size_t>{"jN", threads}}) {
    const std::string rg_threads = count == 1 ? "-j1" : "-j" + jn;
    add("walk/ours/" + label, [root, count = count](benchmark::State& state) {
      for (auto _ : state) {
        auto files = vintrel::world::walk_local(root, nullptr, CancellationToken::never(), count);
        benchmark::DoNotOptimize(files);
      }
    });
    // The walk alone, its paths kept as plain strings: what the answer's own form costs comes on
    // top.
    if (count == 1)
      add("walk/ours-names/" + label, [root](benchmark::State& state) {
        for (auto _ : state) {
          auto names = vintrel::BlockingPool::shared()
                           .run([&] {
                             std::vector<std::string> files;
                             vintrel::search::walker::for_each_file(
                                 root, {}, CancellationToken::never(), [&](std::string&& path) {
                                   files.push_back(std::move(path));
                                   return true;
                                 });
                             return files;
                           })
                           .receive();
          benchmark::DoNotOptimize(names);
        }
      });
    if (rg) {
      add("walk/rg/" + label, [&, rg_threads](benchmark::State& state) {
        for (auto _ : state)
          run_program(*rg, {"--no-config", rg_threads, "--files", root.string()}, rg_output);
      });
    }
    for (const Job& job : jobs()) {
      add(job.kind + "/ours/" + label, [root, count = count, job](benchmark::State& state) {
        const SearchQuery query = query_for(job.pattern, job.case_insensitive);
        for (auto _ : state) {
          auto found = vintrel::world::search_local(root, query, count);
          benchmark::DoNotOptimize(found);
        }
      });
      if (rg) {
        add(job.kind + "/rg/" + label, [&, rg_threads, job](benchmark::State& state) {
          std::vector<std::string> args = {"--no-config", rg_threads, "-n"};
          if (job.case_insensitive) args.emplace_back("-i");
          args.emplace_back(job.pattern);
          args.push_back(root.string());
          for (auto _ : state) run_program(*rg, args, rg_output);
        });
      }
    }
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  stdfs::remove(rg_output, ignored);
  return 0;
}
