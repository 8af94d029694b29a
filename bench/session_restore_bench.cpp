// Workspace checkpoint restores of 10, 1,000 and 10,000 changed paths in a generated project of
// 20,000 tracked files, each beside one batched plain-git checkout of the same paths from the same
// tree (`git checkout <tree> --pathspec-from-file=- --pathspec-file-nul`), with the ratio.
//
//   vintrel_session_restore_bench      # the project goes to a fresh temporary folder
//
// A restore also captures the workspace first, compares the trees, checks for conflicts and
// verifies the tree's objects; the ratio shows what that safety costs over the bare write.
// Iterations alternate between the two trees, so every one writes all the paths.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/capabilities/session/git_command.h"
#include "engine/capabilities/session/workspace_checkpoint.h"

namespace {

namespace stdfs = std::filesystem;
using vintrel::session::WorkspaceCheckpoint;

constexpr int kFiles = 20'000;
constexpr int kFilesPerDir = 50;

std::string file_path(int i) {
  return "src/d" + std::to_string(i / kFilesPerDir) + "/f" + std::to_string(i) + ".txt";
}

class Project {
 public:
  Project() {
    char pattern[] = "/tmp/kelvane-restore-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    stdfs::create_directories(workspace());
    stdfs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    for (int i = 0; i < kFiles; ++i) write(file_path(i), "original " + std::to_string(i) + "\n");
    run_git({"init", "--quiet"});
    run_git({"add", "-A"});
    run_git({"-c", "user.name=bench", "-c", "user.email=bench@example.invalid", "commit", "--quiet",
             "-m", "generated"});
    auto store = WorkspaceCheckpoint::with_store(workspace(), root_ / "store");
    if (!store) fail("open failed: " + store.error().display());
    store_ = std::move(*store);
    original_ = capture();
  }
  ~Project() { stdfs::remove_all(root_); }

  stdfs::path workspace() const { return root_ / "ws"; }
  const WorkspaceCheckpoint& store() const { return *store_; }
  const std::string& original() const { return original_; }

  // Rewrites the first `count` files, captures that state and puts the originals back (through
  // git, so neither side's timing includes it). Returns the changed tree.
  std::string changed_tree(int count) {
    for (int i = 0; i < count; ++i) write(file_path(i), "changed " + std::to_string(i) + "\n");
    std::string tree = capture();
    run_git({"checkout", "--quiet", "--", "."});
    if (capture() != original_) fail("the workspace did not return to the original tree");
    return tree;
  }

  // Plain git: one checkout of `count` paths from `tree`, with its own index.
  void git_checkout(const std::string& tree, int count) const {
    std::string paths;
    for (int i = 0; i < count; ++i) paths += file_path(i) + '\0';
    vintrel::world::Command git = vintrel::session::git_command();
    git.arg("--git-dir=" + (root_ / "store").string())
        .arg("--work-tree=" + workspace().string())
        .args(std::vector<std::string>{"checkout", "--pathspec-from-file=-", "--pathspec-file-nul",
                                       tree})
        .current_dir(workspace())
        .set_env("GIT_INDEX_FILE", (root_ / "git-index").native())
        .set_env("GIT_LITERAL_PATHSPECS", "1")
        .stdin_from(vintrel::world::Stdio::Pipe);
    vintrel::world::RunOptions options;
    options.input = std::move(paths);
    check(vintrel::world::run_command(git, options));
  }

  void run_git(const std::vector<std::string>& args) const {
    vintrel::world::Command git = vintrel::session::git_command();
    git.args(args).current_dir(workspace());
    check(vintrel::world::run_command(git));
  }

 private:
  static void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(1);
  }
  template <class Ran>
  static void check(const Ran& ran) {
    if (!ran || !ran->status.exited || ran->status.code != 0) {
      fail("git failed: " + (ran ? ran->stderr : std::string("not started")));
    }
  }
  void write(const std::string& relative, const std::string& content) const {
    const stdfs::path target = workspace() / relative;
    stdfs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << content;
  }
  std::string capture() const {
    auto tree = store_->capture();
    if (!tree || !*tree) fail("capture gave no tree");
    return **tree;
  }

  stdfs::path root_;
  std::unique_ptr<WorkspaceCheckpoint> store_;
  std::string original_;
};

Project* project = nullptr;

void BM_Restore(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string changed = project->changed_tree(count);
  std::pair<std::string, std::string> trees{changed, project->original()};
  for (auto _ : state) {
    auto receipt = project->store().restore(trees.first, trees.second);
    if (!receipt || receipt->paths.size() != static_cast<std::size_t>(count)) {
      state.SkipWithError(receipt ? "restore wrote another number of paths"
                                  : receipt.error().display().c_str());
      break;
    }
    std::swap(trees.first, trees.second);
  }
  // Back to the original files for the next row (outside the timed loop).
  if (trees.second == changed) (void)project->store().restore(project->original(), changed);
}

void BM_Git(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string changed = project->changed_tree(count);
  std::pair<std::string, std::string> trees{changed, project->original()};
  for (auto _ : state) {
    project->git_checkout(trees.first, count);
    std::swap(trees.first, trees.second);
  }
  project->run_git({"checkout", "--quiet", "--", "."});
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-14s %12s %12s %8s\n", "paths", "ours (ms)", "git (ms)", "ratio");
    for (const int count : {10, 1'000, 10'000}) {
      const auto ours = find("BM_Restore/" + std::to_string(count));
      const auto git = find("BM_Git/" + std::to_string(count));
      if (!ours || !git) continue;
      std::printf("%-14d %12.1f %12.1f %8.2f\n", count, *ours, *git, *ours / *git);
    }
  }

 private:
  std::optional<double> find(const std::string& name) const {
    for (const auto& [run, time] : times_) {
      if (run == name || run.starts_with(name + "/")) return time;
    }
    return std::nullopt;
  }

  std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(BM_Restore)
    ->Arg(10)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
BENCHMARK(BM_Git)->Arg(10)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(4);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Project generated;
  project = &generated;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
