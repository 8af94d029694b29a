// Workspace checkpoint restores of changed paths, each beside one batched plain-git checkout of
// the same paths from the same tree (`git checkout <tree> --pathspec-from-file=-
// --pathspec-file-nul`), and beside `git status` followed by that checkout (what a user who
// looks before overwriting runs), with the ratio of the medians.
//
//   vintrel_session_restore_bench                      # a generated project of 20,000 files
//   KELVANE_BENCH_TREE=<dir> vintrel_session_restore_bench   # a copy of a git work tree
//   KELVANE_BENCH_PHASES=1 ...                              # with the store's phase times
//
// Rows: 10, 1,000 and 10,000 paths, on the generated project or on an outside tree (as many of
// them as the tree has files), which is copied with `cp -a` first, so the restores only ever
// write the copy.
// A restore also captures the workspace first, compares the trees, checks for conflicts and
// verifies the tree's objects. It writes the files from an index of the restored entries
// (checkout-index), where the git side's checkout matches each entry against every path it was
// given, so on many paths the restore can take less time than the bare write.
// Repetitions alternate between the two trees, so every one writes all the paths.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/checkpoint_bench_tree.h"
#include "engine/capabilities/session/workspace_checkpoint.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::bench::fail;
using vintrel::session::WorkspaceCheckpoint;

constexpr int kFiles = 20'000;
constexpr int kFilesPerDir = 50;

std::string generated_path(int i) {
  return "src/d" + std::to_string(i / kFilesPerDir) + "/f" + std::to_string(i) + ".txt";
}

class Project {
 public:
  Project() : folder_("kelvane-restore-bench") {
    folder_.fill([&](const stdfs::path&) {
      for (int i = 0; i < kFiles; ++i) {
        write(generated_path(i), "original " + std::to_string(i) + "\n");
      }
      run_git({"init", "--quiet"});
      run_git({"add", "-A"});
      run_git({"-c", "user.name=bench", "-c", "user.email=bench@example.invalid", "commit",
               "--quiet", "-m", "generated"});
    });
    if (folder_.outside()) {
      paths_ = kelvane::bench::changeable_files(workspace());
    } else {
      for (int i = 0; i < kFiles; ++i) paths_.push_back(generated_path(i));
    }
    auto store = WorkspaceCheckpoint::with_store(workspace(), folder_.root() / "store");
    if (!store) fail("open failed: " + store.error().display());
    store_ = std::move(*store);
    original_ = capture();
  }

  bool outside() const { return folder_.outside(); }
  stdfs::path workspace() const { return folder_.workspace(); }
  const WorkspaceCheckpoint& store() const { return *store_; }
  const std::string& original() const { return original_; }
  std::size_t path_count() const { return paths_.size(); }

  // Rewrites the first `count` files, captures that state and puts the originals back (through
  // git, so neither side's timing includes it). Returns the changed tree.
  std::string changed_tree(int count) {
    for (int i = 0; i < count; ++i) write(paths_[i], "changed " + std::to_string(i) + "\n");
    std::string tree = capture();
    run_git({"checkout", "--quiet", "--", "."});
    if (capture() != original_) fail("the workspace did not return to the original tree");
    return tree;
  }

  // Plain git: one checkout of `count` paths from `tree`, with its own index.
  void git_checkout(const std::string& tree, int count) const {
    std::string paths;
    for (int i = 0; i < count; ++i) paths += paths_[i] + '\0';
    vintrel::world::Command git = vintrel::session::git_command();
    git.arg("--git-dir=" + (folder_.root() / "store").string())
        .arg("--work-tree=" + workspace().string())
        .args(std::vector<std::string>{"checkout", "--pathspec-from-file=-", "--pathspec-file-nul",
                                       tree})
        .current_dir(workspace())
        .set_env("GIT_INDEX_FILE", (folder_.root() / "git-index").native())
        .set_env("GIT_LITERAL_PATHSPECS", "1")
        .stdin_from(vintrel::world::Stdio::Pipe);
    vintrel::world::RunOptions options;
    options.input = std::move(paths);
    auto ran = vintrel::world::run_command(git, options);
    if (!ran || !ran->status.exited || ran->status.code != 0) {
      fail("git failed: " + (ran ? ran->stderr : std::string("not started")));
    }
  }

  void run_git(const std::vector<std::string>& args) const {
    kelvane::bench::run_git(workspace(), args);
  }

 private:
  void write(const std::string& relative, const std::string& content) const {
    const stdfs::path target = workspace() / relative;
    stdfs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << content;
  }
  std::string capture() const {
    auto tree = store_->capture();
    if (!tree) fail("capture failed: " + tree.error().display());
    if (!*tree) fail("capture gave no tree");
    return **tree;
  }

  kelvane::bench::BenchFolder folder_;
  std::vector<std::string> paths_;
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

// `git status` of the project, then the same checkout: the user's look at the work tree first.
void BM_StatusAndGit(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string changed = project->changed_tree(count);
  std::pair<std::string, std::string> trees{changed, project->original()};
  for (auto _ : state) {
    project->run_git({"status", "--porcelain"});
    project->git_checkout(trees.first, count);
    std::swap(trees.first, trees.second);
  }
  project->run_git({"checkout", "--quiet", "--", "."});
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The store's phase timings on standard error, to see where a capture spends its time.
  if (std::getenv("KELVANE_BENCH_PHASES") != nullptr) {
    vintrel::session::set_checkpoint_log_level(vintrel::session::CheckpointLogLevel::Debug);
  }
  Project project_tree;
  project = &project_tree;
  const std::vector<int> counts{10, 1'000, 10'000};
  std::vector<kelvane::bench::SpreadReporter::Row> rows;
  for (const int count : counts) {
    if (static_cast<std::size_t>(count) > project->path_count()) continue;
    for (const auto& [name, body] :
         {std::pair{"BM_Restore", &BM_Restore}, std::pair{"BM_Git", &BM_Git},
          std::pair{"BM_StatusAndGit", &BM_StatusAndGit}}) {
      benchmark::RegisterBenchmark(name, body)
          ->Arg(count)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->Repetitions(7);
    }
    const std::string arg = kelvane::bench::arg_suffix(count);
    rows.push_back({std::to_string(count) + " paths", "BM_Restore" + arg, "BM_Git" + arg});
    rows.push_back(
        {std::to_string(count) + ", status first", "BM_Restore" + arg, "BM_StatusAndGit" + arg});
  }
  kelvane::bench::SpreadReporter reporter(std::move(rows));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
