// Workspace checkpoint captures, each beside plain git doing the same job on the same tree in the
// same run (`GIT_INDEX_FILE=tmp git add -A && git write-tree`), with the ratio of the medians.
//
//   vintrel_session_checkpoint_bench                      # a generated project (below)
//   KELVANE_BENCH_TREE=<dir> vintrel_session_checkpoint_bench   # a copy of a git work tree
//   KELVANE_BENCH_PHASES=1 ...                                 # with the store's phase times
//
// The generated project has 50,000 tracked and 20,000 untracked files. Rows: the first capture of
// a fresh store (seeded from the project's index; git starts from an empty temporary index; the
// untracked files get new contents first, so both write 20,000 new objects), a capture after no
// change, after 10 changed files and after 1,000. On an outside tree (copied with `cp -a`, so the
// tree itself is never changed) the rows are no change and 10 changed files; git's temporary index
// starts as a copy of the project's.
// Each side keeps its own index between repetitions, as it would between turns; each repetition
// times one capture.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/checkpoint_bench_tree.h"
#include "engine/capabilities/session/workspace_checkpoint.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::bench::BenchFolder;
using vintrel::session::WorkspaceCheckpoint;

constexpr int kTrackedFiles = 50'000;
constexpr int kUntrackedFiles = 20'000;
constexpr int kFilesPerDir = 50;

// The project, its store and git's temporary index, removed at exit.
class Project {
 public:
  Project() : folder_("kelvane-checkpoint-bench") {
    folder_.fill([&](const stdfs::path&) { generate(); });
    if (folder_.outside()) {
      changeable_ = kelvane::bench::changeable_files(workspace());
      stdfs::copy_file(workspace() / ".git" / "index", git_index());
    }
  }

  bool outside() const { return folder_.outside(); }
  stdfs::path workspace() const { return folder_.workspace(); }
  stdfs::path store() const { return folder_.root() / "store"; }
  stdfs::path git_index() const { return folder_.root() / "git-index"; }

  static std::string tracked_path(int i) {
    return "src/m" + std::to_string(i / (kFilesPerDir * 20)) + "/d" +
           std::to_string(i / kFilesPerDir % 20) + "/f" + std::to_string(i) + ".txt";
  }
  void write(const std::string& relative, const std::string& content) const {
    const stdfs::path target = workspace() / relative;
    stdfs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << content;
  }
  // Gives every untracked file contents no object database has yet, so that both sides of a
  // first capture must write all of them (git's side would otherwise find them from its previous
  // iteration).
  void refresh_untracked() {
    ++generation_;
    for (int i = 0; i < kUntrackedFiles; ++i) {
      write("untracked/d" + std::to_string(i / kFilesPerDir) + "/u" + std::to_string(i) + ".txt",
            "untracked " + std::to_string(generation_) + " " + std::to_string(i));
    }
  }
  // Rewrites `count` tracked files, spread over the tree, with contents not seen before.
  void change(int count) {
    ++generation_;
    for (int i = 0; i < count; ++i) {
      const std::string path =
          outside() ? changeable_[static_cast<std::size_t>(i) * 7919 % changeable_.size()]
                    : tracked_path((i * 7919) % kTrackedFiles);
      write(path, "changed " + std::to_string(generation_) + " " + std::to_string(i));
    }
  }

  void run_git(const std::vector<std::string>& args, bool temporary_index = false) const {
    kelvane::bench::run_git(workspace(), args,
                            temporary_index ? std::optional(git_index()) : std::nullopt);
  }

 private:
  void generate() {
    for (int i = 0; i < kTrackedFiles; ++i) write(tracked_path(i), "tracked " + std::to_string(i));
    std::ofstream(workspace() / ".gitignore") << "ignored/\n";
    run_git({"init", "--quiet"});
    run_git({"add", "-A"});
    run_git({"-c", "user.name=bench", "-c", "user.email=bench@example.invalid", "commit", "--quiet",
             "-m", "generated"});
    refresh_untracked();
    for (int i = 0; i < 100; ++i) write("ignored/i" + std::to_string(i), "ignored");
  }

  BenchFolder folder_;
  std::vector<std::string> changeable_;
  int generation_ = 0;
};

Project* project = nullptr;

std::unique_ptr<WorkspaceCheckpoint> open_store() {
  auto store = WorkspaceCheckpoint::with_store(project->workspace(), project->store());
  if (!store) {
    std::fprintf(stderr, "open failed: %s\n", store.error().display().c_str());
    std::exit(1);
  }
  return std::move(*store);
}

void capture_with(benchmark::State& state, const WorkspaceCheckpoint& store) {
  auto tree = store.capture();
  if (!tree || !*tree) state.SkipWithError("capture gave no tree");
}

void git_snapshot() {
  project->run_git({"add", "-A"}, true);
  project->run_git({"write-tree"}, true);
}

void BM_FirstCapture(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    project->refresh_untracked();
    stdfs::remove_all(project->store());
    auto store = open_store();
    state.ResumeTiming();
    capture_with(state, *store);
  }
}

void BM_FirstGit(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    project->refresh_untracked();
    stdfs::remove(project->git_index());
    state.ResumeTiming();
    git_snapshot();
  }
}

// Both sides after `changes` rewritten files; the state is warmed first.
void BM_ChangedCapture(benchmark::State& state) {
  const auto store = open_store();
  capture_with(state, *store);
  for (auto _ : state) {
    state.PauseTiming();
    project->change(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    capture_with(state, *store);
  }
}

void BM_ChangedGit(benchmark::State& state) {
  git_snapshot();
  for (auto _ : state) {
    state.PauseTiming();
    project->change(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    git_snapshot();
  }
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
  std::vector<kelvane::bench::SpreadReporter::Row> rows;
  const int repetitions = project->outside() ? 7 : 5;
  if (!project->outside()) {
    benchmark::RegisterBenchmark("BM_FirstCapture", BM_FirstCapture)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(2);
    benchmark::RegisterBenchmark("BM_FirstGit", BM_FirstGit)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(2);
    rows.push_back({"first capture", "BM_FirstCapture", "BM_FirstGit"});
  }
  std::vector<int> counts{0, 10};
  if (!project->outside()) counts.push_back(1000);
  for (const int count : counts) {
    const std::string arg = kelvane::bench::arg_suffix(count);
    for (const auto& [name, body] : {std::pair{"BM_ChangedCapture", &BM_ChangedCapture},
                                     std::pair{"BM_ChangedGit", &BM_ChangedGit}}) {
      benchmark::RegisterBenchmark(name, body)
          ->Arg(count)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->Repetitions(repetitions);
    }
    rows.push_back({count == 0 ? "no change" : std::to_string(count) + " changes",
                    "BM_ChangedCapture" + arg, "BM_ChangedGit" + arg});
  }
  kelvane::bench::SpreadReporter reporter(std::move(rows));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
