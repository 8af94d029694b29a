// The git panel's status summary (`git_ops::repo_status`) and the file tree's statuses
// (`git_ops::tree_git_statuses`) of a large tree, each beside `git status --porcelain=v2` on the
// same tree in the same run, with the ratio of the medians.
//
//   kelvane_git_ops_status_bench                            # a generated tree (below)
//   KELVANE_BENCH_TREE=<dir> kelvane_git_ops_status_bench   # a copy of a git work tree
//
// The generated tree is one commit of 60,000 files in 600 folders, with a few changes on top: 5
// modified files, 1 deleted, 1 staged, 3 untracked; `KELVANE_BENCH_CHANGES=100` makes ten times as
// many, `KELVANE_BENCH_CHANGES=0` none. On an outside tree (copied with `cp -a`, so
// the tree itself is never changed) the same changes are made to files of its own. git runs with
// the summary's options (untracked files one by one, renames detected) for the summary's row and
// with the file tree's (untracked folders as one entry, ignored files, no renames) for the tree's
// row. Both sides start from an index whose stat data is fresh, as they would in a project the
// user works in; each repetition times one call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/git_ops/status.h"
#include "bench/checkpoint_bench_tree.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::bench::BenchFolder;

constexpr int kTopDirs = 30;
constexpr int kModules = 20;
constexpr int kFilesPerModule = 100;  // 30 * 20 * 100 = 60,000 files

std::string numbered(std::string_view prefix, int n, std::string_view suffix = {}) {
  std::string name(prefix);
  name += std::to_string(n);
  name += suffix;
  return name;
}

void write(const stdfs::path& file, const std::string& content) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

class Project {
 public:
  Project() : folder_("kelvane-git-status-bench") {
    folder_.fill([](const stdfs::path& root) { generate(root); });
    const std::vector<std::string> files = kelvane::bench::changeable_files(workspace());
    const auto pick = [&](std::size_t i) {
      return files[i * 7919 % files.size()];
    };
    // Per ten changes: 5 modified files, 1 deleted, 1 staged, 3 untracked.
    const std::size_t tens = changes() / 10;
    std::size_t next = 0;
    for (std::size_t i = 0; i < 5 * tens; ++i, ++next) {
      write(workspace() / pick(next), "modified " + pick(next));
    }
    for (std::size_t i = 0; i < tens; ++i, ++next) stdfs::remove(workspace() / pick(next));
    for (std::size_t i = 0; i < tens; ++i, ++next) {
      write(workspace() / pick(next), "staged");
      git({"add", "--", pick(next)});
    }
    for (std::size_t i = 0; i < 3 * tens; ++i) {
      write(workspace() / numbered("untracked/new", static_cast<int>(i), ".txt"), "new");
    }
    // Fresh stat data in the index: no entry is newer than the index file itself (git status
    // writes the index it refreshed).
    ::sleep(1);
    git({"status", "--porcelain"});
  }

  // `KELVANE_BENCH_CHANGES`: how many changes, made ten at a time (10 by default; 0: none).
  static std::size_t changes() {
    const char* text = std::getenv("KELVANE_BENCH_CHANGES");
    return text == nullptr ? 10 : std::strtoul(text, nullptr, 10);
  }

  stdfs::path workspace() const { return folder_.workspace(); }
  void git(const std::vector<std::string>& args) const {
    kelvane::bench::run_git(workspace(), args);
  }

 private:
  static void generate(const stdfs::path& root) {
    std::string body;
    for (int line = 0; line < 40; ++line) body += "some source text of a generated file\n";
    for (int t = 0; t < kTopDirs; ++t) {
      for (int m = 0; m < kModules; ++m) {
        const stdfs::path module = root / numbered("pkg", t) / numbered("mod", m);
        for (int f = 0; f < kFilesPerModule; ++f) {
          write(module / numbered("file", f, ".rs"), body + numbered("id ", f));
        }
      }
    }
    write(root / ".gitignore", "target/\n*.o\n");
    write(root / "target" / "out.o", "built");
    kelvane::bench::run_git(root, {"init", "--quiet"});
    kelvane::bench::run_git(root, {"add", "-A"});
    kelvane::bench::run_git(root,
                            {"-c", "user.name=bench", "-c", "user.email=bench@example.invalid",
                             "commit", "--quiet", "-m", "generated"});
  }

  BenchFolder folder_;
};

Project* project = nullptr;

void BM_RepoStatus(benchmark::State& state) {
  for (auto _ : state) {
    auto status = kelvane::git_ops::repo_status(project->workspace().string());
    if (!status) state.SkipWithError(status.error().display().c_str());
    benchmark::DoNotOptimize(status);
  }
}

void BM_TreeStatuses(benchmark::State& state) {
  for (auto _ : state) {
    auto statuses = kelvane::git_ops::tree_git_statuses(project->workspace().string());
    if (!statuses) state.SkipWithError(statuses.error().display().c_str());
    benchmark::DoNotOptimize(statuses);
  }
}

void BM_GitStatusSummary(benchmark::State& state) {
  for (auto _ : state) {
    project->git({"--no-optional-locks", "status", "--porcelain=v2", "--branch",
                  "--untracked-files=all", "--find-renames"});
  }
}

void BM_GitStatusTree(benchmark::State& state) {
  for (auto _ : state) {
    project->git({"--no-optional-locks", "status", "--porcelain=v2", "--untracked-files=normal",
                  "--ignored=traditional", "--no-renames"});
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Project project_tree;
  project = &project_tree;
  const auto summary = kelvane::git_ops::repo_status(project->workspace().string());
  if (!summary) kelvane::bench::fail("repo_status failed: " + summary.error().display());
  std::fprintf(stderr, "staged %zu, unstaged %zu paths\n", summary->staged_paths.size(),
               summary->unstaged_paths.size());
  for (const auto& [name, body] : {std::pair{"BM_RepoStatus", &BM_RepoStatus},
                                   std::pair{"BM_GitStatusSummary", &BM_GitStatusSummary},
                                   std::pair{"BM_TreeStatuses", &BM_TreeStatuses},
                                   std::pair{"BM_GitStatusTree", &BM_GitStatusTree}}) {
    benchmark::RegisterBenchmark(name, body)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(9);
  }
  kelvane::bench::SpreadReporter reporter(
      {{"status summary", "BM_RepoStatus", "BM_GitStatusSummary"},
       {"file tree", "BM_TreeStatuses", "BM_GitStatusTree"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
