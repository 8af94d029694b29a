// Workspace checkpoint captures over a generated project of 50,000 tracked and 20,000 untracked
// files, each beside plain git doing the same job on the same tree in the same run
// (`GIT_INDEX_FILE=tmp git add -A && git write-tree`), with the ratio of the two times.
//
//   vintrel_session_checkpoint_bench      # the project goes to a fresh temporary folder
//
// Rows: the first capture of a fresh store (seeded from the project's index; git starts from an
// empty temporary index; the untracked files get new contents first, so both write 20,000 new
// objects), a capture after no change, after 10 changed files and after 1,000.
// Each side keeps its own index between iterations, as it would between turns.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/capabilities/session/git_command.h"
#include "engine/capabilities/session/workspace_checkpoint.h"

namespace {

namespace stdfs = std::filesystem;
using vintrel::session::WorkspaceCheckpoint;

constexpr int kTrackedFiles = 50'000;
constexpr int kUntrackedFiles = 20'000;
constexpr int kFilesPerDir = 50;

// The generated project, its store and git's temporary index, removed at exit.
class Project {
 public:
  Project() {
    char pattern[] = "/tmp/kelvane-checkpoint-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    stdfs::create_directories(workspace());
    stdfs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    for (int i = 0; i < kTrackedFiles; ++i) write(tracked_path(i), "tracked " + std::to_string(i));
    std::ofstream(workspace() / ".gitignore") << "ignored/\n";
    run_git({"init", "--quiet"});
    run_git({"add", "-A"});
    run_git({"-c", "user.name=bench", "-c", "user.email=bench@example.invalid", "commit", "--quiet",
             "-m", "generated"});
    refresh_untracked();
    for (int i = 0; i < 100; ++i) write("ignored/i" + std::to_string(i), "ignored");
  }
  ~Project() { stdfs::remove_all(root_); }

  stdfs::path workspace() const { return root_ / "ws"; }
  stdfs::path store() const { return root_ / "store"; }
  stdfs::path git_index() const { return root_ / "git-index"; }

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
      const int file = (i * 7919) % kTrackedFiles;
      write(tracked_path(file), "changed " + std::to_string(generation_) + " " + std::to_string(i));
    }
  }

  void run_git(const std::vector<std::string>& args, bool temporary_index = false) const {
    vintrel::world::Command git = vintrel::session::git_command();
    git.args(args).current_dir(workspace());
    if (temporary_index) git.set_env("GIT_INDEX_FILE", git_index().native());
    auto ran = vintrel::world::run_command(git);
    if (!ran || !ran->status.exited || ran->status.code != 0) {
      std::fprintf(stderr, "git failed: %s\n", ran ? ran->stderr.c_str() : "not started");
      std::exit(1);
    }
  }

 private:
  stdfs::path root_;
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

// Times of the finished benchmarks by name, and the ours/git ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-22s %12s %12s %8s\n", "capture", "ours (ms)", "git (ms)", "ratio");
    const std::pair<const char*, const char*> rows[] = {
        {"first capture", "BM_First"},
        {"no change", "BM_Changed*/0"},
        {"10 changes", "BM_Changed*/10"},
        {"1,000 changes", "BM_Changed*/1000"},
    };
    for (const auto& [label, pattern] : rows) {
      std::string ours_name(pattern);
      std::string git_name(pattern);
      const std::size_t star = ours_name.find('*');
      if (star == std::string::npos) {
        ours_name += "Capture";
        git_name += "Git";
      } else {
        ours_name.replace(star, 1, "Capture");
        git_name.replace(star, 1, "Git");
      }
      const auto ours = find(ours_name);
      const auto git = find(git_name);
      if (!ours || !git) continue;
      std::printf("%-22s %12.1f %12.1f %8.2f\n", label, *ours, *git, *ours / *git);
    }
  }

 private:
  // The time of the run whose name begins with `name` (the library appends its options).
  std::optional<double> find(const std::string& name) const {
    for (const auto& [run, time] : times_) {
      if (run == name || run.starts_with(name + "/")) return time;
    }
    return std::nullopt;
  }

  std::map<std::string, double> times_;
};

}  // namespace

BENCHMARK(BM_FirstCapture)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FirstGit)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ChangedCapture)
    ->Arg(0)
    ->Arg(10)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_ChangedGit)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Project generated;
  project = &generated;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
