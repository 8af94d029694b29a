// The MCP tools as agent tools, against the real server-everything on stdio: their names,
// descriptions, schemas and approval needs, their results, their failures, and their publication
// into a session's tool registry from the workspace's catalogue.
#include "engine/capabilities/mcp/tool_adapter.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/capabilities/mcp/publication.h"
#include "engine/capabilities/mcp/stdio_client.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/mcp_reference_servers.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/temp_dir.h"

namespace vintrel::mcp {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kelvane::testing::reference_server_entry;
using kelvane::testing::reference_servers_dir;
using kelvane::testing::TempDir;
using ::testing::HasSubstr;

class McpToolAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelvane::testing::reference_servers_installed(reference_servers_dir()));
    Json everything = Json::parse(kelvane::testing::stdio_server_entry(
        reference_server_entry(reference_servers_dir(), "server-everything"), {"stdio"}));
    everything["autoApprove"] = Json::array({"get-env"});
    dir_.write("home/mcp.json", Json{{"mcpServers", {{"everything", everything}}}}.dump());
    stdfs::create_directories(dir_.path() / "project");
  }

  std::shared_ptr<McpWorkspace> spawn() {
    return McpWorkspace::spawn_with(
        dir_.path() / "project", dir_.path() / "home", std::chrono::seconds(2),
        std::make_shared<ExponentialBackoff>(std::chrono::seconds(1), std::chrono::seconds(60)), {},
        clock_);
  }

  // The adapter of the workspace's listed tool `tool`.
  static std::shared_ptr<McpToolAdapter> adapter(const McpWorkspace& mcp, std::string_view tool) {
    CatalogVersion seen = mcp.catalog();
    while (seen.catalog->empty()) {
      auto next = mcp.wait_catalog_after(seen.version, Clock::real(),
                                         Clock::real().now() + kelvane::testing::kRealTimeLimit);
      if (!next) return nullptr;
      seen = *next;
    }
    for (const McpToolInfo& info : seen.catalog->at("everything")) {
      if (info.name == tool) return McpToolAdapter::create(mcp.registry(), info).value();
    }
    return nullptr;
  }

  TempDir dir_;
  ManualClock clock_;  // never moves: every exchange ends by what the server does
  kernel::ToolContext context_;
};

TEST_F(McpToolAdapterTest, ToolsCarryTheServersNameSchemaAndApprovalNeeds) {
  auto mcp = spawn();
  struct Case {
    std::string tool;
    std::string name;
    bool risk;  // needs the user's approval
    bool parallel_safe;
  };
  const Case cases[] = {
      {"echo", "mcp__everything__echo", false, true},  // read-only
      {"toggle-simulated-logging", "mcp__everything__toggle-simulated-logging", true, false},
      {"get-env", "mcp__everything__get-env", false, true},  // also auto-approved
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto tool = adapter(*mcp, c.tool);
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->name(), c.name);
    EXPECT_EQ(tool->risk("{}"), c.risk);
    EXPECT_EQ(tool->parallel_safe("{}"), c.parallel_safe);
    EXPECT_TRUE(tool->description().starts_with("[MCP:everything] ")) << tool->description();
    EXPECT_EQ(tool->parameters_schema().value("type", ""), "object");
    EXPECT_EQ(tool->always_grant_scope("{}"), "");
    EXPECT_FALSE(tool->self_bounds_output());
  }
  EXPECT_TRUE(mcp->registry()->is_tool_auto_approved("mcp__everything__get-env"));
}

TEST_F(McpToolAdapterTest, CallsAnswerTheTextBlocksAndFailuresAreErrorResults) {
  auto mcp = spawn();
  auto echo = adapter(*mcp, "echo");
  auto image = adapter(*mcp, "get-tiny-image");
  ASSERT_TRUE(echo && image);
  struct Case {
    std::string_view name;
    std::shared_ptr<McpToolAdapter> tool;
    std::string arguments;
    bool is_error;
    std::string output;  // what the output holds
  };
  const Case cases[] = {
      {"text", echo, R"( {"message":"目录"} )", false, "Echo: 目录"},
      {"not JSON", echo, "{oops", true, "invalid MCP tool arguments: "},
      {"the server's own error", echo, "  {}  ", true, "MCP "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const kernel::ToolResult result = c.tool->execute(c.arguments, context_);
    EXPECT_EQ(result.is_error, c.is_error) << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.output));
  }
  // Text, an image and text again: the two texts, one line feed between them, no image.
  const kernel::ToolResult tiny = image->execute("", context_);
  ASSERT_FALSE(tiny.is_error) << tiny.output;
  EXPECT_EQ(std::count(tiny.output.begin(), tiny.output.end(), '\n'), 1) << tiny.output;
  EXPECT_TRUE(tiny.images.empty());

  // A server gone mid-session: the call is an error the model can read, never a silent success.
  auto client = std::dynamic_pointer_cast<StdioClient>(mcp->registry()->client("everything"));
  ASSERT_TRUE(client && client->process_id());
  ASSERT_EQ(::kill(*client->process_id(), SIGKILL), 0);
  const kernel::ToolResult lost = echo->execute(R"({"message":"x"})", context_);
  EXPECT_TRUE(lost.is_error);
  EXPECT_THAT(lost.output, HasSubstr("MCP"));

  // A server the registry holds no client for.
  McpToolInfo missing{.server = "gone",
                      .name = "t",
                      .description = "",
                      .input_schema = nullptr,
                      .read_only = false};
  auto orphan = McpToolAdapter::create(mcp->registry(), missing).value();
  EXPECT_EQ(orphan->execute("{}", context_).output, "MCP server 'gone' not found");
  EXPECT_EQ(orphan->description(), "MCP tool from server 'gone'. See input schema for details.");
}

TEST_F(McpToolAdapterTest, PublicationMountsTheCatalogueAndFollowsItsVersions) {
  auto mcp = spawn();
  (void)adapter(*mcp, "echo");  // the first catalogue is in
  kernel::ToolRegistry tools;
  const std::vector<std::string> base = {"read_file"};
  auto [mounted, publisher] = tools.mount_updatable(base);
  const CatalogVersion first = mcp->catalog();
  publish_mcp_tools(*first.catalog, mcp->registry(), tools, base, publisher);
  auto snapshot = mounted.snapshot();
  EXPECT_EQ(snapshot->version(), 1u);
  EXPECT_TRUE(snapshot->get("mcp__everything__echo"));

  // A name another server's tool holds is skipped; the rest is still published.
  McpCatalog clash = *first.catalog;
  clash["other"] = {McpToolInfo{.server = "other",
                                .name = "x",
                                .description = "",
                                .input_schema = nullptr,
                                .read_only = false}};
  ASSERT_TRUE(mcp->registry()->register_tool_alias("mcp__other__x", "someone", "x").has_value());
  kelvane::testing::LogCapture log;
  publish_mcp_tools(clash, mcp->registry(), tools, base, publisher);
  EXPECT_EQ(log.count("tool publication skipped: MCP tool alias collision"), 1u);
  EXPECT_FALSE(mounted.get("mcp__other__x"));
  EXPECT_TRUE(mounted.get("mcp__everything__echo"));

  // A new catalogue version is published by the subscriber.
  const std::uint64_t before = mounted.snapshot()->version();
  {
    CatalogSubscription live = spawn_catalog_subscriber(mcp, tools, base, publisher, first.version);
    mcp->refresh();
    auto next = mcp->wait_catalog_after(first.version, Clock::real(),
                                        Clock::real().now() + kelvane::testing::kRealTimeLimit);
    ASSERT_TRUE(next);
    // The subscriber publishes after the catalogue moved; wait for it in real time as a bound.
    const auto limit = Clock::real().now() + kelvane::testing::kRealTimeLimit;
    while (mounted.snapshot()->version() == before && Clock::real().now() < limit) {
      std::this_thread::yield();
    }
    EXPECT_EQ(mounted.snapshot()->version(), before + 1);
  }
  EXPECT_TRUE(mounted.get("read_file") == nullptr) << "a base name the registry lacks is skipped";
}

}  // namespace
}  // namespace vintrel::mcp
