// What the workspace checkpoint benches share: the project they work on and the table of their
// medians beside plain git's.
//
// A bench works on a generated project by default. With `KELVANE_BENCH_TREE=<dir>` (a git work
// tree with a commit) it works on a copy of that tree made with `cp -a` in its temporary folder
// instead, so neither the changes it makes nor the restores it times ever touch the tree itself.
//
//   BenchFolder folder("kelvane-checkpoint-bench");
//   const stdfs::path workspace = folder.workspace(generate);  // a copy, or what `generate` made
//   ...
//   SpreadReporter reporter({{"no change", "BM_ChangedCapture/0", "BM_ChangedGit/0"}});
#pragma once

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/spread.h"
#include "engine/capabilities/session/checkpoint_paths.h"
#include "engine/capabilities/session/git_command.h"

namespace kelvane::bench {

namespace stdfs = std::filesystem;

[[noreturn]] inline void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// Runs git in `cwd`; the bench ends on a failure. `index` sets GIT_INDEX_FILE.
inline std::string run_git(const stdfs::path& cwd, const std::vector<std::string>& args,
                           const std::optional<stdfs::path>& index = std::nullopt) {
  vintrel::world::Command git = vintrel::session::git_command();
  git.args(args).current_dir(cwd);
  if (index) git.set_env("GIT_INDEX_FILE", index->native());
  vintrel::world::RunOptions options;
  options.max_output_bytes = std::size_t{1} << 30;
  auto ran = vintrel::world::run_command(git, options);
  if (!ran || !ran->status.exited || ran->status.code != 0) {
    fail("git failed: " + (ran ? ran->stderr : std::string("not started")));
  }
  return std::move(ran->stdout);
}

// The tracked files of the work tree at `workspace` that a bench may rewrite, in the index's
// order: regular files (writing through a link could reach a file outside the copy) other than
// git's own ".git*" files (a rewritten ".gitignore" would change what is untracked).
inline std::vector<std::string> changeable_files(const stdfs::path& workspace) {
  std::vector<std::string> files;
  for (std::string& path : vintrel::session::nul_records(run_git(workspace, {"ls-files", "-z"}))) {
    const std::size_t slash = path.rfind('/');
    if (path.compare(slash == std::string::npos ? 0 : slash + 1, 4, ".git") == 0) continue;
    struct stat info {};
    if (::lstat((workspace / path).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      files.push_back(std::move(path));
    }
  }
  if (files.empty()) fail("the tree has no tracked file to change");
  return files;
}

// A temporary folder holding the bench's project, its store and its home, removed at exit.
class BenchFolder {
 public:
  explicit BenchFolder(const std::string& name) {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    root_ = pattern;
    stdfs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  ~BenchFolder() { stdfs::remove_all(root_); }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  const stdfs::path& root() const { return root_; }
  stdfs::path workspace() const { return root_ / "ws"; }
  // True when the project is a copy of the tree `KELVANE_BENCH_TREE` names.
  bool outside() const { return outside_; }

  // Copies the outside tree into `workspace()` when one is named, or calls `generate` on the
  // empty `workspace()` otherwise.
  void fill(const std::function<void(const stdfs::path&)>& generate) {
    const char* tree = std::getenv("KELVANE_BENCH_TREE");
    if (tree == nullptr || *tree == '\0') {
      stdfs::create_directories(workspace());
      generate(workspace());
      return;
    }
    const stdfs::path source = stdfs::absolute(tree);
    run_git(source, {"rev-parse", "--verify", "--quiet", "HEAD"});
    std::fprintf(stderr, "copying %s ...\n", source.c_str());
    vintrel::world::Command copy("cp");
    copy.arg("-a").arg("--").arg(source.native()).arg(workspace().native());
    auto copied = vintrel::world::run_command(copy);
    if (!copied || !copied->status.exited || copied->status.code != 0) {
      fail("cp -a failed: " + (copied ? copied->stderr : std::string("not started")));
    }
    // The copied index holds the stat data of the original files; a project's own index holds
    // those of its files, which is what both sides should start from.
    run_git(workspace(), {"status", "--porcelain"});
    outside_ = true;
  }

 private:
  stdfs::path root_;
  bool outside_ = false;
};

// "/<count>": what the benchmark library appends to the name of a benchmark given the argument
// `count`. Built by appending: GCC 12 warns wrongly about `"/" + std::to_string(n)` at -O3.
inline std::string arg_suffix(int count) {
  std::string suffix = "/";
  suffix += std::to_string(count);
  return suffix;
}

// The console output, then one row per comparison: the median and the range of the repetitions
// of our side and of git's, and the ratio of the medians. Every timed loop of a row's benchmarks
// runs one iteration, so each repetition is one measured operation.
class SpreadReporter : public benchmark::ConsoleReporter {
 public:
  struct Row {
    std::string label;
    std::string ours;
    std::string git;
  };
  explicit SpreadReporter(std::vector<Row> rows) : rows_(std::move(rows)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/iterations:"));
      times_[name].push_back(run.GetAdjustedRealTime());
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-16s %24s %24s %7s\n", "", "ours ms: median (min-max)",
                "git ms: median (min-max)", "ratio");
    for (const Row& row : rows_) {
      const auto ours = spread(row.ours);
      const auto git = spread(row.git);
      if (!ours || !git) continue;
      std::printf("%-16s %24s %24s %7.2f\n", row.label.c_str(), format_spread(*ours).c_str(),
                  format_spread(*git).c_str(), ours->median / git->median);
    }
  }

 private:
  std::optional<Spread> spread(const std::string& name) const {
    const auto found = times_.find(name);
    if (found == times_.end() || found->second.empty()) return std::nullopt;
    return spread_of(found->second);
  }

  std::vector<Row> rows_;
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace kelvane::bench
