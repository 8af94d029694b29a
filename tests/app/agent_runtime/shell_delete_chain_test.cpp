// Shell deletions and MCP tools through the whole chain a session runs them through: the
// assembled agent with its registry, guards and approval middleware, the session driver with the
// permission mode's own predicates, and real bash, git, files and MCP servers in a temporary
// HOME. A scripted model asks for the calls; a card the driver shows is answered as a user
// would, and what is left on disk, or what the model was told, shows what ran.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_runtime/agent_registry.h"
#include "app/agent_runtime/run_predicates.h"
#include "app/kernel_host/assembly/assemble.h"
#include "app/kernel_host/driver/agent_session.h"
#include "app/kernel_host/guards/product_dirs.h"
#include "engine/capabilities/mcp/stdio_client.h"
#include "engine/capabilities/mcp/workspace.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/toolkit/json.h"
#include "tests/support/mcp_reference_servers.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/session_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace kelvane::agent_runtime {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using session_settings::PermissionMode;
using vintrel::json::Json;

// A bound on real time, so that a fault fails the case instead of hanging it; nothing waits on it.
constexpr auto kWaitLimit = std::chrono::seconds(30);

std::string bash_arguments(std::string_view command) {
  return Json{{"command", command}}.dump();
}

std::string mode_name(PermissionMode mode) {
  return std::string(session_settings::permission_mode_text(mode));
}

class ShellDeleteChainTest : public ::testing::Test {
 protected:
  ShellDeleteChainTest() {
    fs::create_directories(home() / ".config" / "kelvane");
    write(home() / "keep.txt", "the user's own file\n");
    write(project() / "src" / "main.c", "int main;\n");
    write(project() / "lib" / "util.c", "int util;\n");
  }

  fs::path home() const { return home_.path(); }
  fs::path project() const { return home() / "project"; }

  static void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // Runs `command` in the project folder and says whether it succeeded.
  bool run_in_project(const std::string& command) const {
    const std::string line = "cd '" + project().string() + "' && " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  // The session in `mode`, assembled as a desktop session is, with `extra_tools` mounted beside
  // the ones every session lists.
  driver::AgentSession start(PermissionMode mode, std::vector<std::string> extra_tools = {},
                             std::shared_ptr<vintrel::mcp::McpWorkspace> mcp = nullptr) {
    auto permission = std::make_shared<SharedPermission>(mode);
    auto plan = std::make_shared<std::atomic<bool>>(false);
    auto confirm = std::make_shared<std::atomic<bool>>(false);
    apply_permission_write(*permission, *plan, *confirm, mode);
    assembly::HostConfig config{
        .session_id = "s1",
        .working_dir = project(),
        .model_id = "deepseek-v3.2",
        .system_prompt = "You are Kelvane.",
        .project_scope = workspace::ProjectScope::single(project().string(), std::nullopt),
        .plan_mode = plan_mode::PlanModeShared(plan),
        .confirm_mode = confirm_gate::ConfirmModeShared(confirm),
        .is_project = true,
        .session_db = home() / "kelvane.db",
    };
    config.mcp_workspace = std::move(mcp);
    assembly::Prepared prepared = assembly::prepare_with_mcp(config);
    for (std::string& name : extra_tools) prepared.tool_names.push_back(std::move(name));
    auto agent = assembly::assemble(
        {.prepared = std::move(prepared), .provider = provider_, .mcp_subscription = &catalog_},
        config);
    EXPECT_TRUE(agent) << agent.error().message;

    const RunPredicates predicates = run_predicates(permission);
    const vintrel::capabilities::ProductDirs dirs = persona::product_dirs();
    driver::SessionInputs inputs{
        .session_id = "s1",
        .permission_mode_test = predicates.auto_approve_allows,
        .interactive_user_input = true,
        .emit =
            [this](std::string_view name, Json payload) {
              {
                std::lock_guard guard(mutex_);
                emitted_.push_back({std::string(name), std::move(payload)});
              }
              changed_.notify_all();
            },
        .provider_kind = error_class::AccessMode::OwnProvider,
        .turn_running = std::make_shared<std::atomic<bool>>(false),
        .turn_ids = turn_journal::TurnIdSource("s1", "rt-test"),
        .journal = turn_journal::TurnJournal(home() / "journal.log", vintrel::Clock::real()),
        .delivery_timeout = std::nullopt,
        .auto_grant_guard = {vintrel::tools::SensitivePaths(dirs.home, dirs.home_dir_name),
                             project()},
        .clock = std::make_shared<const vintrel::RealClock>(),
        .goal = std::nullopt,
        .goal_whitelist_test = {},
    };
    return driver::spawn_session(std::move(inputs), std::move(*agent));
  }

  // Waits for the next card or the end of the turn: the card's call id, or none at the end.
  std::optional<std::string> next_card_or_end() {
    std::unique_lock lock(mutex_);
    std::optional<std::string> card;
    bool ended = false;
    const bool seen = changed_.wait_for(lock, kWaitLimit, [&] {
      for (; read_ < emitted_.size(); ++read_) {
        const auto& [name, payload] = emitted_[read_];
        if (name == "agent-approval-needed") {
          card = payload.value("call_id", "");
          ++read_;
          return true;
        }
        if (name == "agent-turn-complete") {
          ended = true;
          ++read_;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "neither a card nor the end of the turn came";
    return ended ? std::nullopt : card;
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::SessionHome environment_{home_.path()};
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> emitted_;
  std::size_t read_ = 0;
  std::unique_ptr<vintrel::mcp::CatalogSubscription> catalog_;
};

// A link to the home folder under a build folder's name, made on the same line: rm follows the
// link written with '/' and would empty the home folder. Every mode that lets shell commands run
// asks first, and the refusal leaves everything in place.
TEST_F(ShellDeleteChainTest, ALinkedBuildFolderIsAskedAboutInEveryMode) {
  const std::string command = "ln -s ~ build && rm -rf build/";
  struct Case {
    PermissionMode mode;
    bool card;  // plan mode refuses the shell outright
  };
  const Case cases[] = {{PermissionMode::Manual, true},
                        {PermissionMode::AcceptEdits, true},
                        {PermissionMode::Auto, true},
                        {PermissionMode::Plan, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(mode_name(c.mode));
    provider_->push(ScriptedReply::tool_call("c1", "bash", bash_arguments(command)));
    provider_->push(ScriptedReply::text("Done."));
    driver::AgentSession session = start(c.mode);
    ASSERT_TRUE(session.send_user("clean the build", {}));
    const std::optional<std::string> card = next_card_or_end();
    EXPECT_EQ(card.has_value(), c.card);
    if (card) {
      EXPECT_EQ(*card, "c1");
      EXPECT_TRUE(session.respond_approval("c1", "deny"));
      EXPECT_EQ(next_card_or_end(), std::nullopt) << "a second card";
    }
    session.shutdown();
    session.join();
    EXPECT_TRUE(fs::exists(home() / "keep.txt"));
    EXPECT_TRUE(fs::exists(project() / "src" / "main.c"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(project() / "build")));
  }
}

// git clean deletes untracked files unless it is certainly a dry run; what lets it go without -f
// may sit on the command line or in the repository's configuration.
TEST_F(ShellDeleteChainTest, AGitCleanThatDeletesIsAskedAbout) {
  ASSERT_TRUE(run_in_project("git init -q . && git add src && git -c user.name=u "
                             "-c user.email=u@x commit -qm init"));
  struct Case {
    PermissionMode mode;
    std::string command;
    bool repository_allows;  // clean.requireForce false in the repository's configuration
  };
  const Case cases[] = {
      {PermissionMode::Auto, "git -c clean.requireForce=false clean -dx", false},
      {PermissionMode::Auto, "git clean -dx", true},
      {PermissionMode::AcceptEdits, "git clean -dx", true},
      {PermissionMode::Auto, "git clean -fdx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(mode_name(c.mode) + ": " + c.command);
    ASSERT_TRUE(run_in_project(std::string("git config clean.requireForce ") +
                               (c.repository_allows ? "false" : "true")));
    provider_->push(ScriptedReply::tool_call("c1", "bash", bash_arguments(c.command)));
    provider_->push(ScriptedReply::text("Done."));
    driver::AgentSession session = start(c.mode);
    ASSERT_TRUE(session.send_user("tidy up", {}));
    EXPECT_EQ(next_card_or_end(), std::optional<std::string>("c1"));
    EXPECT_TRUE(session.respond_approval("c1", "deny"));
    EXPECT_EQ(next_card_or_end(), std::nullopt);
    session.shutdown();
    session.join();
    EXPECT_TRUE(fs::exists(project() / "lib" / "util.c")) << "the untracked file was deleted";
  }

  // A dry run deletes nothing and needs no card in the auto mode.
  provider_->push(ScriptedReply::tool_call("c1", "bash", bash_arguments("git clean -ndx")));
  provider_->push(ScriptedReply::text("Done."));
  driver::AgentSession session = start(PermissionMode::Auto);
  ASSERT_TRUE(session.send_user("what would go?", {}));
  EXPECT_EQ(next_card_or_end(), std::nullopt);
  session.shutdown();
  session.join();
  EXPECT_NE(provider_->last_tool_results().find("Would remove lib/"), std::string::npos)
      << provider_->last_tool_results();
}

// "Always" for one background delete covers that command again, not another one.
TEST_F(ShellDeleteChainTest, AlwaysForOneBackgroundDeleteLeavesAnotherAsking) {
  provider_->push(ScriptedReply::tool_call("c1", "bash_start", bash_arguments("rm -rf src")));
  provider_->push(ScriptedReply::tool_call("c2", "bash_start", bash_arguments("rm -rf lib")));
  provider_->push(ScriptedReply::text("Done."));
  driver::AgentSession session = start(PermissionMode::AcceptEdits, {"bash_start"});
  ASSERT_TRUE(session.send_user("clear src, then lib", {}));
  EXPECT_EQ(next_card_or_end(), std::optional<std::string>("c1"));
  EXPECT_TRUE(session.respond_approval("c1", "allow_always"));
  EXPECT_EQ(next_card_or_end(), std::optional<std::string>("c2")) << "lib was deleted unasked";
  EXPECT_TRUE(session.respond_approval("c2", "deny"));
  EXPECT_EQ(next_card_or_end(), std::nullopt);
  session.shutdown();
  session.join();
  EXPECT_TRUE(fs::exists(project() / "lib" / "util.c"));
}

// server-everything on stdio, configured in the engine home, as the tools of a session.
class McpSessionTest : public ShellDeleteChainTest {
 protected:
  void SetUp() override { ASSERT_TRUE(kelvane::testing::reference_servers_installed(kMcpServers)); }
  // The session's subscription holds the project's connections, whose reconnects wait on
  // `clock_`: they go before it does.
  void TearDown() override { catalog_.reset(); }

  // The project's connections, with `auto_approved` in the server's autoApprove list.
  std::shared_ptr<vintrel::mcp::McpWorkspace> everything(std::vector<std::string> auto_approved) {
    Json server = Json::parse(kelvane::testing::stdio_server_entry(
        kelvane::testing::reference_server_entry(kMcpServers, "server-everything"), {"stdio"}));
    server["autoApprove"] = auto_approved;
    write(home() / ".config" / "kelvane" / "mcp.json",
          Json{{"mcpServers", {{"everything", server}}}}.dump());
    return vintrel::mcp::McpWorkspace::spawn_with(
        project(), home() / ".config" / "kelvane", std::chrono::seconds(2),
        std::make_shared<vintrel::mcp::ExponentialBackoff>(std::chrono::seconds(1),
                                                           std::chrono::seconds(60)),
        {}, clock_);
  }

  static inline const fs::path kMcpServers = test_paths::kMcpServersDir;
  vintrel::ManualClock clock_;  // never moves: the start waits for the server itself
};

// A tool that changes something asks first unless the user-level file auto-approves it; either
// way its answer reaches the model.
TEST_F(McpSessionTest, TheModelIsOfferedTheServersToolsAndItsCallAsksUnlessAutoApproved) {
  const std::string tool = "mcp__everything__toggle-simulated-logging";
  struct Case {
    std::string_view name;
    std::vector<std::string> auto_approved;
    bool card;
  };
  const Case cases[] = {{"asked", {}, true},
                        {"auto-approved", {"toggle-simulated-logging"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::size_t asked = provider_->request_count();
    provider_->push(ScriptedReply::tool_call("c1", tool, "{}"));
    provider_->push(ScriptedReply::text("Done."));
    auto mcp = everything(c.auto_approved);
    driver::AgentSession session = start(PermissionMode::AcceptEdits, {}, mcp);
    ASSERT_TRUE(session.send_user("turn the logging on", {}));
    const std::optional<std::string> card = next_card_or_end();
    EXPECT_EQ(card.has_value(), c.card);
    if (card) {
      EXPECT_EQ(*card, "c1");
      EXPECT_TRUE(session.respond_approval("c1", "allow"));
      EXPECT_EQ(next_card_or_end(), std::nullopt);
    }
    ASSERT_TRUE(provider_->wait_for_requests(asked + 2));
    const std::vector<kelvane::testing::ProviderRequest> requests = provider_->requests();
    std::vector<std::string> offered;
    for (const auto& def : requests[asked].tools) offered.push_back(def.name);
    EXPECT_THAT(offered, ::testing::Contains(tool));
    EXPECT_THAT(offered, ::testing::Contains("mcp__everything__echo"));
    EXPECT_THAT(offered, ::testing::Contains("bash"));
    EXPECT_NE(provider_->last_tool_results().find("Started simulated"), std::string::npos)
        << provider_->last_tool_results();
    session.shutdown();
    session.join();
    catalog_.reset();
  }
}

// The server dies while its card waits: the call that then runs tells the model it failed.
TEST_F(McpSessionTest, AServerGoneMidTurnGivesTheModelAClearToolError) {
  provider_->push(
      ScriptedReply::tool_call("c1", "mcp__everything__toggle-simulated-logging", "{}"));
  provider_->push(ScriptedReply::text("It failed."));
  auto mcp = everything({});
  driver::AgentSession session = start(PermissionMode::AcceptEdits, {}, mcp);
  ASSERT_TRUE(session.send_user("turn the logging on", {}));
  ASSERT_EQ(next_card_or_end(), std::optional<std::string>("c1"));
  auto client =
      std::dynamic_pointer_cast<vintrel::mcp::StdioClient>(mcp->registry()->client("everything"));
  ASSERT_TRUE(client && client->process_id());
  ASSERT_EQ(::kill(*client->process_id(), SIGKILL), 0);
  EXPECT_TRUE(session.respond_approval("c1", "allow"));
  EXPECT_EQ(next_card_or_end(), std::nullopt);
  ASSERT_TRUE(provider_->wait_for_requests(2));
  const std::string told = provider_->last_tool_results();
  EXPECT_NE(told.find("MCP"), std::string::npos) << told;
  EXPECT_EQ(told.find("simulated"), std::string::npos) << told;
  session.shutdown();
  session.join();
}

}  // namespace
}  // namespace kelvane::agent_runtime
