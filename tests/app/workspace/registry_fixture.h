// RegistryTest: the fixture of the project registry's tests.
//
// Every case has its own HOME, a manual clock starting at `kRegistryStart` and a fake session
// store; `start()` loads the registry from ~/.config/kelvane, and `folder()` makes real folders
// under ~/work.
//
//   class ProjectScopeTest : public testing::RegistryTest {};
//   TEST_F(ProjectScopeTest, ...) { auto service = start(); service->open(folder("app")); }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workspace/workspace_service.h"
#include "engine/toolkit/clock.h"
#include "tests/app/workspace/fake_session_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::workspace::testing {

inline constexpr std::uint64_t kRegistryStart = 1'700'000'000;
// What opening a project whose folder is gone (or was moved) answers.
inline constexpr std::string_view kMissingOpenPath = "打开项目失败：目录不存在或已被移动";

// Every case has its own HOME (the data directory is ~/.config/kelvane inside it), no
// `VINTREL_HOME`, a manual clock and a fake session store whose database file is absent until
// the case creates it.
class RegistryTest : public ::testing::Test {
 protected:
  std::filesystem::path home() const { return home_.path(); }
  std::filesystem::path data_dir() const { return home() / ".config" / "kelvane"; }
  std::filesystem::path data(std::string_view name) const { return data_dir() / name; }

  // A folder under the case's work tree, created, as its canonical text.
  std::string folder(std::string_view relative) const {
    const std::filesystem::path path = home() / "work" / relative;
    std::filesystem::create_directories(path);
    return std::filesystem::canonical(path).string();
  }
  void write_data(std::string_view name, std::string_view content) const {
    (void)home_.write(".config/kelvane/" + std::string(name), content);
  }
  // The session database file, so that the registry asks the fake store to open it.
  void create_session_db() const { write_data("kelvane.db", ""); }

  std::shared_ptr<WorkspaceService> start() {
    auto service = WorkspaceService::new_at(data_dir(), {.sessions = sessions_, .clock = &clock_});
    EXPECT_TRUE(service) << (service ? "" : service.error().display());
    return service ? *service : nullptr;
  }

  ProjectStore stored() const {
    auto store = parse_project_store(kelvane::testing::read_file(data("projects.json")));
    EXPECT_TRUE(store) << (store ? "" : store.error().message);
    return store ? *store : ProjectStore{};
  }
  LegacyWorkspaceStore legacy() const {
    auto store = parse_legacy_store(kelvane::testing::read_file(data("workspaces.json")));
    EXPECT_TRUE(store) << (store ? "" : store.error().message);
    return store ? *store : LegacyWorkspaceStore{};
  }
  // The registry file holding `projects`, written as an earlier run would have.
  void write_registry(const std::vector<StoredWorkspaceProject>& projects,
                      std::vector<std::string> absorbed = {}) const {
    write_data("projects.json", serialize_project_store({projects, std::move(absorbed)}));
  }
  void write_legacy(const LegacyWorkspaceStore& store) const {
    write_data("workspaces.json", serialize_legacy_store(store));
  }

  std::uint64_t now() const { return kRegistryStart + elapsed_; }
  void advance(std::uint64_t seconds) {
    clock_.advance(std::chrono::seconds(seconds));
    elapsed_ += seconds;
  }

  static std::vector<std::string> ids(const std::vector<WorkspaceInfo>& infos) {
    std::vector<std::string> out;
    for (const WorkspaceInfo& info : infos) out.push_back(info.id);
    return out;
  }
  static std::vector<std::string> paths(const std::vector<WorkspaceInfo>& infos) {
    std::vector<std::string> out;
    for (const WorkspaceInfo& info : infos) out.push_back(info.path);
    return out;
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  kelvane::testing::ScopedEnv engine_home_{"VINTREL_HOME", std::nullopt};
  vintrel::ManualClock clock_{vintrel::WallTime(std::chrono::seconds(kRegistryStart))};
  std::uint64_t elapsed_ = 0;
  std::shared_ptr<FakeSessionStore> sessions_ = std::make_shared<FakeSessionStore>();
  kelvane::testing::LogCapture logs_;
};

}  // namespace kelvane::workspace::testing
