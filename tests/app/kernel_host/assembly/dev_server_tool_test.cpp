#include "app/kernel_host/assembly/dev_server_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/toolkit/json.h"
#include "engine/kernel/tool_context.h"
#include "tests/support/step_clock.h"

namespace kelvane::host_tools {
namespace {

using kelvane::testing::StepClock;
using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;
using vintrel::kernel::ToolContext;

const std::filesystem::path kProject = "/work/project";

// The project's dev server as the tool sees it: the state each operation leaves, and the states
// that `status` reads in turn (the last one repeats).
class ScriptedDevServer final : public DevServerService {
 public:
  Result<DevStatus, std::string> start(const std::filesystem::path& dir) override {
    return act("start", dir);
  }
  Result<DevStatus, std::string> restart(const std::filesystem::path& dir) override {
    return act("restart", dir);
  }
  Result<DevStatus, std::string> stop(const std::filesystem::path& dir) override {
    return act("stop", dir);
  }
  Result<DevStatus, std::string> status(const std::filesystem::path& dir) override {
    calls.push_back("status " + dir.string());
    if (status_error) return Err(*status_error);
    const std::size_t at = std::min(status_reads++, statuses.size() - 1);
    return statuses[at];
  }

  std::vector<std::string> calls;
  std::optional<std::string> action_error;
  std::optional<std::string> status_error;
  DevStatus after_action{.state = DevState::Starting};
  std::vector<DevStatus> statuses{DevStatus{}};
  std::size_t status_reads = 0;

 private:
  Result<DevStatus, std::string> act(std::string_view name, const std::filesystem::path& dir) {
    calls.push_back(std::string(name) + " " + dir.string());
    if (action_error) return Err(*action_error);
    return after_action;
  }
};

const DevStatus kRunning{
    .state = DevState::Running, .url = "http://localhost:5173/", .command_label = "npm run dev"};

struct Fixture {
  std::shared_ptr<ScriptedDevServer> service = std::make_shared<ScriptedDevServer>();
  StepClock clock{std::chrono::milliseconds(250)};
  DevServerTool tool{service, [](const std::filesystem::path& dir) { return dir == kProject; },
                     &clock};

  vintrel::kernel::ToolResult run(std::string_view arguments,
                                  std::filesystem::path dir = kProject) {
    ToolContext context;
    context.working_dir = std::move(dir);
    return tool.execute(arguments, context);
  }
};

TEST(DevServerToolTest, AnswersTheFixedIdentity) {
  Fixture f;
  EXPECT_EQ(f.tool.name(), "dev_server");
  EXPECT_EQ(f.tool.description().size(), 532u);
  EXPECT_FALSE(f.tool.read_only_hint());
  EXPECT_FALSE(f.tool.self_bounds_output());
  EXPECT_FALSE(f.tool.parallel_safe(R"({"action":"status"})"));
  EXPECT_EQ(f.tool.allow_all_group(R"({"action":"start"})"), std::nullopt);
  const Json schema = f.tool.parameters_schema();
  EXPECT_EQ(vintrel::json::dump(schema),
            R"({"type":"object","properties":{"action":{"type":"string","enum":["start",)"
            R"("restart","stop","status"],"description":"What to do with the dev server."}},)"
            R"("required":["action"]})");
}

TEST(DevServerToolTest, StartingAsksForApprovalAndDifferentActionsAreDifferentGrants) {
  struct Case {
    std::string_view arguments;
    bool asks;
  };
  // Starting runs the project's scripts, which the agent may have written itself.
  const Case cases[] = {
      {R"({"action":"start"})", true},
      {R"(["restart"])", true},
      {R"({"action":"stop"})", false},
      {R"({"action":"status","x":1})", false},
      {R"({"action":"launch"})", true},
      {"not json", true},
      {R"({"action":"status","action":"start"})", true},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(f.tool.risk(c.arguments), c.asks);
    EXPECT_EQ(f.tool.always_grant_scope(c.arguments), c.arguments);
  }
  EXPECT_NE(f.tool.always_grant_scope(R"({"action":"start"})"),
            f.tool.always_grant_scope(R"({"action":"restart"})"));
}

TEST(DevServerToolTest, ParseActionReadsBothFormsAndNamesFailures) {
  EXPECT_EQ(*dev_tool::parse_action(R"({"action":"status"})"), "status");
  EXPECT_EQ(*dev_tool::parse_action(R"(["status"])"), "status");
  EXPECT_EQ(*dev_tool::parse_action(R"({"action":"status","path":"/x"})"), "status");
  EXPECT_EQ(dev_tool::parse_action("{}").error().message, "missing field `action`");
  EXPECT_EQ(dev_tool::parse_action(R"({"action":"a","action":"b"})").error().message,
            "duplicate field `action`");
  EXPECT_FALSE(dev_tool::parse_action(R"({"action":3})"));
}

TEST(DevServerToolTest, DescribesEachState) {
  struct Case {
    std::string_view name;
    DevStatus status;
    std::string_view text;
  };
  const Case cases[] = {
      {"stopped", DevStatus{}, "Dev server is stopped."},
      {"starting", DevStatus{.state = DevState::Starting},
       "Dev server is starting (no URL yet). It will appear in the preview panel shortly."},
      {"running with label", kRunning,
       "Dev server is running at http://localhost:5173/ (via \"npm run dev\"). The built-in "
       "preview panel is showing it."},
      {"running without label", DevStatus{.state = DevState::Running, .url = "http://x:1/"},
       "Dev server is running at http://x:1/ (via \"dev server\"). The built-in preview panel "
       "is showing it."},
      {"running without url", DevStatus{.state = DevState::Running},
       "Dev server is running (URL not detected yet); check the preview panel."},
      {"failed", DevStatus{.state = DevState::Failed, .error = "port in use"},
       "Dev server failed: port in use."},
      {"failed without text", DevStatus{.state = DevState::Failed},
       "Dev server failed: unknown error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_dev_status(c.status), c.text);
  }
}

TEST(DevServerToolTest, RunsEachActionOnTheProjectsServer) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::vector<std::string> calls;
    std::string_view output;
  };
  const std::string dir = kProject.string();
  const Case cases[] = {
      {"status", R"({"action":"status"})", {"status " + dir}, "Dev server is stopped."},
      {"stop",
       R"(["stop"])",
       {"stop " + dir},
       "Dev server is starting (no URL yet). It will "
       "appear in the preview panel shortly."},
      {"start waits until ready",
       R"({"action":"start"})",
       {"start " + dir, "status " + dir, "status " + dir, "status " + dir},
       "Dev server is running at http://localhost:5173/ (via \"npm run dev\"). The built-in "
       "preview panel is showing it."},
      {"restart waits until ready",
       R"({"action":"restart"})",
       {"restart " + dir, "status " + dir, "status " + dir, "status " + dir},
       "Dev server is running at http://localhost:5173/ (via \"npm run dev\"). The built-in "
       "preview panel is showing it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.name != "status") {
      f.service->statuses = {DevStatus{.state = DevState::Starting},
                             DevStatus{.state = DevState::Running}, kRunning};
    }
    const auto result = f.run(c.arguments);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(f.service->calls, c.calls);
  }
}

TEST(DevServerToolTest, RefusesBadArgumentsAndFoldersOutsideOpenedProjects) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::filesystem::path dir;
    std::string_view output;
  };
  const Case cases[] = {
      {"unknown action", R"({"action":"launch"})", kProject, kDevServerInvalidArguments},
      {"empty object", "{}", kProject, kDevServerInvalidArguments},
      {"not json", "start", kProject, kDevServerInvalidArguments},
      {"not in a project", R"({"action":"start"})", "/elsewhere", kDevServerNotInProject},
      {"no working dir", R"({"action":"status"})", "", kDevServerNotInProject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto result = f.run(c.arguments, c.dir);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, c.output);
    EXPECT_TRUE(f.service->calls.empty());
  }
}

TEST(DevServerToolTest, ReportsFailuresOfTheService) {
  struct Case {
    std::string_view arguments;
    std::string_view output;
  };
  const Case cases[] = {
      {R"({"action":"start"})", "dev_server: failed to start: 未找到 dev/start/serve 脚本"},
      {R"({"action":"restart"})", "dev_server: failed to start: 未找到 dev/start/serve 脚本"},
      {R"({"action":"stop"})", "dev_server: failed to stop: 未找到 dev/start/serve 脚本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Fixture f;
    f.service->action_error = "未找到 dev/start/serve 脚本";
    const auto result = f.run(c.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, c.output);
  }
  Fixture f;
  f.service->status_error = "gone";
  EXPECT_EQ(f.run(R"({"action":"status"})").output, "dev_server: failed to read the status: gone");
}

TEST(DevServerToolTest, WaitingForReadinessEndsAtTheLimitOrOnCancel) {
  {
    Fixture f;
    f.service->statuses = {DevStatus{.state = DevState::Starting}};
    const auto result = f.run(R"({"action":"start"})");
    EXPECT_EQ(result.output, describe_dev_status(DevStatus{.state = DevState::Starting}));
    // One read every 250 ms over 20 s, and no more.
    EXPECT_GE(f.service->status_reads, 2u);
    EXPECT_LE(f.service->status_reads, 81u);
  }
  {
    Fixture f;
    f.service->statuses = {DevStatus{.state = DevState::Starting}};
    vintrel::CancellationToken cancel;
    cancel.cancel();
    ToolContext context;
    context.working_dir = kProject;
    context.cancel = cancel;
    const auto result = f.tool.execute(R"({"action":"start"})", context);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(f.service->status_reads, 1u);
  }
  {
    Fixture f;
    f.service->statuses = {DevStatus{.state = DevState::Failed, .error = "exit 1"}};
    EXPECT_EQ(f.run(R"({"action":"start"})").output, "Dev server failed: exit 1.");
    EXPECT_EQ(f.service->status_reads, 1u);
  }
}

TEST(DevServerToolTest, TheStandInStartsNothingAndSaysSo) {
  DevServerTool tool(std::make_shared<UnavailableDevServerService>(),
                     [](const std::filesystem::path&) { return true; });
  ToolContext context;
  context.working_dir = kProject;
  const auto started = tool.execute(R"({"action":"start"})", context);
  EXPECT_TRUE(started.is_error);
  EXPECT_EQ(started.output, "dev_server: failed to start: no dev-server service in this build");
  const auto status = tool.execute(R"({"action":"status"})", context);
  EXPECT_TRUE(status.is_error);
  EXPECT_EQ(status.output,
            "dev_server: failed to read the status: no dev-server service in this build");
}

}  // namespace
}  // namespace kelvane::host_tools
