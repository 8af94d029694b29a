// The project registry's rebuild step that adds a hidden project for each session folder
// (`add_session_dir_projects`), at 1,000 and 10,000 folders: once into an empty registry, where
// every folder becomes a project, and once more into the registry that gave, where none does.
//
//   kelvane_workspace_bench
//
// The folders do not exist, so normalising one is a failed look-up and the figures are the
// registry's own work.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "app/workspace/project_store.h"

namespace {

using kelvane::workspace::ProjectStore;

std::vector<std::string> folders(int count) {
  std::vector<std::string> dirs;
  dirs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) dirs.push_back("/nowhere/projects/p" + std::to_string(i));
  return dirs;
}

void BM_AddSessionDirProjects(benchmark::State& state) {
  const std::vector<std::string> dirs = folders(static_cast<int>(state.range(0)));
  const bool again = state.range(1) != 0;
  ProjectStore filled;
  kelvane::workspace::add_session_dir_projects(filled, dirs, 1);
  for (auto _ : state) {
    ProjectStore store = again ? filled : ProjectStore{};
    kelvane::workspace::add_session_dir_projects(store, dirs, 1);
    benchmark::DoNotOptimize(store.projects.data());
  }
  state.SetLabel(again ? "all known" : "all new");
}

BENCHMARK(BM_AddSessionDirProjects)
    ->ArgNames({"folders", "again"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
