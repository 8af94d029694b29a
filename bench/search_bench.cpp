// The directory walk and the content search over a generated tree of 60,000 files, each beside
// ripgrep doing the same job on the same tree in the same run, with the ratio of the two times.
//
//   vintrel_search_bench                      # the tree goes to a fresh temporary folder
//   KELVANE_BENCH_TREE=/path vintrel_search_bench   # reuse (or create) the tree there
//
// The tree is a git work tree with ignore rules, hidden folders and ignored build output, so the
// walk does the filtering the tools rely on. ripgrep runs with --no-config, its output going to a
// file; "j1" rows compare one thread with `rg -j1`, "jN" rows let both use their default threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "engine/capabilities/search/walker.h"
#include "engine/capabilities/world/local_search.h"
#include "engine/kernel/blocking_pool.h"

namespace {

namespace stdfs = std::filesystem;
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

// Runs rg with its standard output in `output` (a file, so that rg writes what it finds).
int run_rg(const std::string& rg, std::vector<std::string> args, const stdfs::path& output) {
  args.insert(args.begin(), rg);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (::posix_spawn(&pid, rg.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t count_lines(const stdfs::path& file) {
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

SearchQuery query_for(std::string_view pattern) {
  SearchQuery query;
  query.pattern = std::string(pattern);
  query.max_matches = SIZE_MAX;
  return query;
}

// Times of the finished benchmarks by name, and the ours/rg ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-24s %12s %12s %8s\n", "job", "ours (ms)", "rg (ms)", "ratio");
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
      std::printf("%-24s %12.1f %12.1f %8.2f\n", job.c_str(), ours, rg->second, ours / rg->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const Tree tree;
  const stdfs::path root = tree.root();
  const stdfs::path rg_output = stdfs::temp_directory_path() / "kelvane-search-bench-rg.out";
  const std::optional<std::string> rg = find_rg();
  if (!rg) std::cerr << "rg is not installed: only our own times are reported\n";
  const std::size_t threads = vintrel::search::walker::default_threads();
  const std::string jn = std::to_string(threads);

  // Both sides must see the same files and find the same lines, or the times mean nothing.
  const auto walked = vintrel::world::walk_local(root, nullptr, CancellationToken::never(), 1);
  std::cerr << "walk: " << walked->size() << " files";
  if (rg) {
    run_rg(*rg, {"--no-config", "-j1", "--files", root.string()}, rg_output);
    std::cerr << ", rg lists " << count_lines(rg_output);
  }
  std::cerr << "\n";
  for (std::string_view pattern : {kLiteral, kRegex}) {
    const auto found = vintrel::world::search_local(root, query_for(pattern), 1);
    std::cerr << "'" << pattern << "': " << found->matches << " matching lines";
    if (rg) {
      run_rg(*rg, {"--no-config", "-j1", "-c", pattern.data(), root.string()}, rg_output);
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
    // The walk alone, its paths kept as plain strings: what the std::filesystem::path values of
    // the file system's answer cost comes on top (a heap-allocated component list each).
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
          run_rg(*rg, {"--no-config", rg_threads, "--files", root.string()}, rg_output);
      });
    }
    // "literal-i" is the grep tool's usual case: a lower-case pattern is searched ignoring case.
    struct Job {
      std::string kind;
      std::string_view pattern;
      bool case_insensitive;
    };
    for (const Job& job : {Job{"literal", kLiteral, false}, Job{"literal-i", kLiteral, true},
                           Job{"regex", kRegex, false}}) {
      add(job.kind + "/ours/" + label, [root, count = count, job](benchmark::State& state) {
        SearchQuery query = query_for(job.pattern);
        query.case_insensitive = job.case_insensitive;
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
          for (auto _ : state) run_rg(*rg, args, rg_output);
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
