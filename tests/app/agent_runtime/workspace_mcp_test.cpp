// The registry's MCP managers over the real MCP client: two reference servers on stdio and
// server-everything over streamable HTTP, configured in the engine home of the case's HOME.
#include "app/agent_runtime/workspace_mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/app/agent_runtime/registry_fixture.h"
#include "tests/support/mcp_reference_servers.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/recording_emitter.h"

namespace kelvane::agent_runtime::testing {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::reference_server_entry;
using kelvane::testing::reference_servers_dir;
using ::testing::ElementsAre;

class WorkspaceMcpTest : public RegistryTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelvane::testing::reference_servers_installed(reference_servers_dir()));
    real_mcp_ = std::make_shared<WorkspaceMcpClient>(clock_);
  }

  // The engine home's mcp.json: the fixture's HOME, no VINTREL_HOME.
  void configure(const std::vector<std::string>& names) const {
    Json servers = Json::object();
    for (const std::string& name : names) {
      if (name == "web") {
        servers[name] = {{"url", http_.url()}};
      } else if (name == "memory") {
        servers[name] = Json::parse(kelvane::testing::stdio_server_entry(
            reference_server_entry(reference_servers_dir(), "server-memory")));
      } else {
        servers[name] = Json::parse(kelvane::testing::stdio_server_entry(
            reference_server_entry(reference_servers_dir(), "server-filesystem"),
            {home_.path().string()}));
      }
    }
    const stdfs::path home = home_.path() / ".config" / "kelvane";
    stdfs::create_directories(home);
    home_.write(".config/kelvane/mcp.json", Json{{"mcpServers", servers}}.dump());
  }

  // "name status" of each server of the status list.
  std::vector<std::string> listed(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const McpServerStatusView& view : registry().mcp_status_snapshot()) {
      EXPECT_EQ(view.working_dir, dir.string());
      out.push_back(view.name + " " + std::string(server_status_text(view.status.state)));
    }
    return out;
  }

  // The folder's catalogue once it lists `servers`.
  vintrel::mcp::CatalogVersion catalog_with(const stdfs::path& dir,
                                            const std::vector<std::string>& servers) {
    auto manager = registry().mcp_manager(dir);
    if (!manager || !manager->workspace()) {
      ADD_FAILURE() << "no manager runs for " << dir;
      return {};
    }
    auto workspace = manager->workspace();
    vintrel::mcp::CatalogVersion seen = workspace->catalog();
    const auto names = [](const vintrel::mcp::McpCatalog& catalog) {
      std::vector<std::string> out;
      for (const auto& [server, tools] : catalog) out.push_back(server);
      return out;
    };
    while (names(*seen.catalog) != servers) {
      auto next = workspace->wait_catalog_after(seen.version, vintrel::Clock::real(),
                                                vintrel::Clock::real().now() +
                                                    kelvane::testing::kRealTimeLimit);
      if (!next) {
        ADD_FAILURE() << "the catalogue never listed the expected servers";
        return seen;
      }
      seen = *next;
    }
    return seen;
  }

  kelvane::testing::EverythingHttpServer http_{
      reference_server_entry(reference_servers_dir(), "server-everything")};
};

TEST_F(WorkspaceMcpTest, AWarmedFolderListsItsServersAndAConfigChangeRepublishes) {
  ASSERT_TRUE(http_.ready());
  configure({"files", "memory", "web"});
  const auto app = folder("app");
  registry().warm_mcp(app.string());
  registry().wait_background();

  // The warm-up waited for the first connections and listings, on a clock that never moved.
  EXPECT_THAT(listed(app), ElementsAre("files connected", "memory connected", "web connected"));
  std::vector<std::string> connected;
  for (const auto& event : windows_->events()) {
    EXPECT_EQ(event.name, "mcp-connect");
    EXPECT_EQ(event.payload.value("state", ""), "connected");
    connected.push_back(event.payload.value("server", ""));
  }
  std::sort(connected.begin(), connected.end());
  EXPECT_THAT(connected, ElementsAre("files", "memory", "web"));
  const auto before = catalog_with(app, {"files", "memory", "web"});
  EXPECT_EQ(before.version, 3u);

  // The user drops one server; the reload takes the folder's session down and starts the
  // folder's connections again from the file.
  auto agent = install("s1", app);
  configure({"memory", "web"});
  registry().reload_mcp_and_restart_sessions();
  registry().wait_background();
  EXPECT_THAT(listed(app), ElementsAre("memory connected", "web connected"));
  const auto after = catalog_with(app, {"memory", "web"});
  EXPECT_TRUE(agent->dropped);
  ASSERT_GT(after.version, 0u);
  EXPECT_EQ(after.catalog->at("memory"), before.catalog->at("memory"));
}

}  // namespace
}  // namespace kelvane::agent_runtime::testing
