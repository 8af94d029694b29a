// The fixture of the workspace command tests: the real dispatcher and handler registry, the real
// project registry and session database in the case's own HOME, recording stand-ins for the
// agent runtime and the telemetry events, and calls made from the main window of a headless
// platform, which keeps the events sent to it.
//
//   TEST_F(WorkspaceCommandTest, Opens) {
//     const ipc::Answer answer = call("workspace_open", Json{{"path", folder("app")}});
//     EXPECT_TRUE(answer.ok) << answer.value;
//   }
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/lib/commands/built_handlers.h"
#include "app/lib/commands/workspace/workspace_state.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/platform/headless_platform.h"
#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "app/workspace/workspace_service.h"
#include "engine/toolkit/json.h"
#include "tests/app/lib/commands/devserver/recording_dev_server.h"
#include "tests/support/child_program.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::workspace_commands::testing {

using vintrel::json::Json;

// The agent runtime as the commands see it: the sessions named busy have a turn in flight.
class FakeAgents final : public AgentActivity {
 public:
  bool any_turn_running_in(const std::vector<std::string>& ids) override {
    for (const std::string& id : ids) {
      if (busy.count(id) != 0) return true;
    }
    return false;
  }
  void warm_mcp(std::string_view path) override { warmed.emplace_back(path); }

  std::set<std::string> busy;
  std::vector<std::string> warmed;
};

// One project event: "open", "denied" or "outcome", with what it was given.
struct ProjectEvent {
  std::string kind;
  std::string action;  // empty for "open"
  std::vector<std::string> folders;
  std::optional<std::string> detail;  // the reason of a denial, the error of an outcome
  bool is_new = false;

  friend bool operator==(const ProjectEvent&, const ProjectEvent&) = default;
};

class RecordingEvents final : public ProjectEvents {
 public:
  void project_open(bool is_new, const std::vector<std::string>& folders,
                    std::chrono::milliseconds) override {
    recorded.push_back({"open", "", folders, std::nullopt, is_new});
  }
  void project_edit_denied(std::string_view action, const std::vector<std::string>& folders,
                           std::chrono::milliseconds, std::string_view reason) override {
    recorded.push_back({"denied", std::string(action), folders, std::string(reason)});
  }
  void project_edit_outcome(std::string_view action, const std::vector<std::string>& folders,
                            std::chrono::milliseconds,
                            const std::optional<std::string>& error) override {
    recorded.push_back({"outcome", std::string(action), folders, error});
  }

  std::vector<ProjectEvent> recorded;
};

// The session database itself, with a switch that makes moving sessions fail as a broken database
// would.
class FailableSessions final : public ProjectSessions {
 public:
  Result<std::vector<std::string>, AppError>
  session_ids_of_project(std::string_view project_id) override {
    return store.session_ids_of_project(project_id);
  }
  Result<std::uint64_t, AppError> count_sessions_using_dir(std::string_view dir) override {
    return store.count_sessions_using_dir(dir);
  }
  Result<std::uint64_t, AppError> count_project_sessions_using_dir(std::string_view project_id,
                                                                   std::string_view dir) override {
    return store.count_project_sessions_using_dir(project_id, dir);
  }
  Result<std::uint64_t, AppError> relocate_project_dir(std::string_view project_id,
                                                       std::string_view from,
                                                       std::string_view to) override {
    if (fail_relocation) return vintrel::Err(AppError::msg("database is locked"));
    return store.relocate_project_dir(project_id, from, to);
  }

  StoreProjectSessions store;
  bool fail_relocation = false;
};

class TestState final : public ipc::AppState, public WorkspaceState {
 public:
  explicit TestState(std::shared_ptr<workspace::WorkspaceService> service)
      : service_(std::move(service)), recorder_(service_) {}

  workspace::WorkspaceService& workspace() override { return *service_; }
  ProjectSessions& sessions() override { return sessions_; }
  AgentActivity& agents() override { return agents_; }
  ProjectEvents& events() override { return events_; }
  GitRootsRecorder& git_roots() override { return recorder_; }

  std::shared_ptr<workspace::WorkspaceService> service_;
  FailableSessions sessions_;
  FakeAgents agents_;
  RecordingEvents events_;
  GitRootsRecorder recorder_;
};

using TestManagedState = ipc::testing::GivenManagedState;

class WorkspaceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::register_built_handlers(handlers_);
    auto service = workspace::WorkspaceService::new_default();
    ASSERT_TRUE(service) << service.error().display();
    state_ = std::make_unique<TestState>(*service);
    managed_ = std::make_unique<TestManagedState>(state_.get(), nullptr, &dev_);
    ASSERT_TRUE(platform_.create_window(context::main_window_config()));
    context_ = std::make_unique<ipc::DispatchContext>(
        ipc::DispatchContext{handlers_, *managed_, runtime_});
  }
  void TearDown() override {
    if (state_) state_->recorder_.wait_idle();
  }

  // One call through the dispatcher, as the front end sends it; asynchronous commands run before
  // this returns.
  ipc::Answer call(std::string_view command, Json payload) {
    auto answers = std::make_shared<ipc::testing::Answers>();
    EXPECT_TRUE(ipc::command_dispatcher(
        *context_, ipc::testing::invocation(command, std::move(payload), answers,
                                            platform_.calling_window("main"))));
    runtime_.run_all();
    EXPECT_EQ(answers->received.size(), 1U) << command;
    return answers->received.empty() ? ipc::Answer{} : answers->received[0];
  }
  // The answer of a call that must succeed.
  Json ok(std::string_view command, Json payload) {
    const ipc::Answer answer = call(command, std::move(payload));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
    return answer.value;
  }
  // The error text of a call that must fail.
  std::string refused(std::string_view command, Json payload) {
    const ipc::Answer answer = call(command, std::move(payload));
    EXPECT_FALSE(answer.ok) << command << " answered " << answer.value;
    return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
  }

  // A new folder under the case's work folder, as its canonical path.
  std::string folder(std::string_view relative) const {
    const std::filesystem::path path = home_.path() / "work" / relative;
    std::filesystem::create_directories(path);
    return std::filesystem::canonical(path).string();
  }
  // Writes `text` as the whole file at `path`, making its folders.
  static void put(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // A new repository in folder `name` on "main", with its own committer, a committed "a.txt"
  // ("one\n") and a branch "feature"; answers its canonical path.
  std::string make_repo(std::string_view name) {
    const std::string dir = folder(name);
    git_in(dir, {"init", "-q", "-b", "main"});
    git_in(dir, {"config", "user.name", "t"});
    git_in(dir, {"config", "user.email", "t@example.com"});
    put(std::filesystem::path(dir) / "a.txt", "one\n");
    git_in(dir, {"add", "-A"});
    git_in(dir, {"commit", "-qm", "first"});
    git_in(dir, {"branch", "feature"});
    return dir;
  }
  // Runs the git program in `dir` as the case's own user, with `input` on its standard input;
  // the case fails when git does.
  void git_in(const std::string& dir, const std::vector<std::string>& args,
              std::string_view input = "") {
    const auto program = kelvane::testing::find_program("git");
    ASSERT_TRUE(program) << "git is not installed";
    std::vector<std::string> argv = {program->string(), "-c", "user.name=t", "-c",
                                     "user.email=t@example.com"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto ran =
        kelvane::testing::run_program(argv, kelvane::testing::oracle_env(home_.path()), input, dir);
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
  }
  // A stored session working in `working_dir` (and `group_dir`), of `project_id`.
  void add_session(std::string_view id, std::string_view working_dir,
                   std::optional<std::string> group_dir, std::optional<std::string> project_id) {
    auto db = session_store::open_db();
    ASSERT_TRUE(db) << db.error().display();
    session_store::SessionRow row;
    row.id = std::string(id);
    row.kind = "project";
    row.working_dir = std::string(working_dir);
    row.name = "session " + std::string(id);
    row.permission = "default";
    row.body = "{}";
    row.group_dir = std::move(group_dir);
    row.project_id = std::move(project_id);
    auto written = session_store::write_row(*db, row);
    ASSERT_TRUE(written) << written.error().message;
  }
  // The stored working and group folder of a session.
  std::pair<std::string, std::optional<std::string>> session_dirs(std::string_view id) {
    auto db = session_store::open_db();
    EXPECT_TRUE(db);
    if (!db) return {};
    auto row = session_store::get_row(*db, id);
    EXPECT_TRUE(row && row->has_value());
    if (!row || !row->has_value()) return {};
    return {(*row)->working_dir, (*row)->group_dir};
  }
  // A project of `folders`, the first one primary, created through the command.
  Json create(std::string_view name, const std::vector<std::string>& folders) {
    return ok("workspace_create_project",
              Json{{"name", name}, {"folderPaths", folders}, {"primaryPath", folders.front()}});
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  kelvane::testing::ScopedEnv engine_home_env_{"VINTREL_HOME", std::nullopt};
  platform::HeadlessPlatform platform_;
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
  std::unique_ptr<TestState> state_;
  std::unique_ptr<TestManagedState> managed_;
  kelvane::testing::RecordingDevServer dev_;
  std::unique_ptr<ipc::DispatchContext> context_;
};

}  // namespace kelvane::workspace_commands::testing
