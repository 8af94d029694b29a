// The dev_server tool behind the real approval middleware, over the real dev-server manager and
// an npm project whose "dev" script runs a node server: the approval card shows the script, an
// approved script starts without a card, and a changed script shows the card again.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/devserver/dev_server_manager.h"
#include "app/kernel_host/assembly/dev_server_tool.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "tests/app/devserver/node_project.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_requester.h"
#include "tests/support/temp_dir.h"

namespace kelvane::host_tools {
namespace {

namespace fs = std::filesystem;
namespace fixture = devserver::testing;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedRequester;
using kelvane::testing::TempDir;
using vintrel::json::Json;
using vintrel::tools::ApprovalMiddleware;
using vintrel::tools::ApprovalResponse;

class NoWindows final : public devserver::DevServerEvents {
 public:
  void emit(std::string_view, const Json&) override {}
};

class DevServerApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture::has_npm()) << "node and npm are needed for the fixture project";
  }

  // The card the middleware showed for `arguments` (none when it asked nothing), and whether
  // the call may run, with `answer` as the user's answer to a card.
  struct Gate {
    std::optional<Json> card;
    bool runs = false;
  };
  Gate gate(std::string_view arguments, const ApprovalResponse& answer) {
    ScriptedRequester host(std::vector<Json>{vintrel::tools::to_json(answer)});
    vintrel::kernel::ToolCall call{
        .id = "c1", .name = "dev_server", .arguments = std::string(arguments)};
    const auto outcome = approvals_.before(call, *tool_, host.requests());
    Gate gate;
    gate.runs = outcome.asks_next();
    const auto asked = host.asked();
    if (!asked.empty()) gate.card = *asked.front().payload;
    return gate;
  }

  std::string run(std::string_view arguments) {
    vintrel::kernel::ToolContext context;
    context.working_dir = project_;
    return tool_->execute(arguments, context).output;
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  ScopedEnv notifier_{"NPM_CONFIG_UPDATE_NOTIFIER", "false"};
  ScopedEnv shell_{"SHELL", "/bin/bash"};
  const fs::path project_ = dir_.path() / "app";
  std::shared_ptr<devserver::DevServerManager> dev_ = std::make_shared<devserver::DevServerManager>(
      std::make_shared<NoWindows>(), devserver::Pidfile(dir_.path() / "kelvane-devserver.pid"));
  std::shared_ptr<DevServerTool> tool_ = std::make_shared<DevServerTool>(
      dev_, "s1", project_, [this](const fs::path& dir) { return dir == project_; },
      std::make_shared<devserver::ScriptApprovals>(dir_.path() / "approvals.json"));
  ApprovalMiddleware approvals_ = ApprovalMiddleware::in_memory();
};

TEST_F(DevServerApprovalTest, TheCardShowsTheScriptAndComesBackWhenTheScriptChanges) {
  const std::uint16_t port = fixture::free_port();
  fixture::write_node_project(project_, port, fixture::Announce::Url);
  const std::string script = "node server.js --port " + std::to_string(port);

  const Gate first = gate(R"({"action":"start"})", ApprovalResponse::allow());
  ASSERT_TRUE(first.card);
  EXPECT_EQ((*first.card)["tool"], "dev_server");
  EXPECT_EQ((*first.card)["reason"], "This starts the project's dev server: `npm run dev` in " +
                                         project_.string() + ", which runs the script `" + script +
                                         "`.");
  ASSERT_TRUE(first.runs);
  const std::string url = "http://localhost:" + std::to_string(port) + "/";
  EXPECT_EQ(run(R"({"action":"start"})"), "Dev server is running at " + url +
                                              " (via \"npm run dev\"). The built-in preview "
                                              "panel is showing it.");
  EXPECT_TRUE(fixture::round_trip(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("hello ") !=
              std::string::npos);

  // The same script again: no card, and the restart serves again.
  const Gate again = gate(R"({"action":"restart"})", ApprovalResponse::deny());
  EXPECT_FALSE(again.card);
  ASSERT_TRUE(again.runs);
  EXPECT_EQ(run(R"({"action":"restart"})").rfind("Dev server is running at " + url, 0), 0u);

  // The agent rewrites the script: the card is back with the new text, and a denial runs nothing.
  const std::uint16_t other_port = fixture::free_port();
  fixture::write_node_project(project_, other_port, fixture::Announce::Url);
  const Gate changed = gate(R"({"action":"restart"})", ApprovalResponse::deny());
  ASSERT_TRUE(changed.card);
  EXPECT_NE((*changed.card)["reason"].get<std::string>().find("`node server.js --port " +
                                                              std::to_string(other_port) + "`"),
            std::string::npos);
  EXPECT_FALSE(changed.runs);
  EXPECT_EQ(fixture::round_trip(other_port, "GET / HTTP/1.1\r\n\r\n"), "(no connection)");

  EXPECT_EQ(run(R"({"action":"stop"})"), "Dev server is stopped.");
  EXPECT_EQ(fixture::round_trip(port, "GET / HTTP/1.1\r\n\r\n"), "(no connection)");
}

}  // namespace
}  // namespace kelvane::host_tools
