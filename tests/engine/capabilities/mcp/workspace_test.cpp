// The connections of one workspace against real servers: server-memory and server-filesystem on
// stdio, server-everything over streamable HTTP on 127.0.0.1, and a server that crashes at start
// until the test lets it run. Back-off waits run on a watched manual clock that only the test
// moves, so a wait of seconds takes none.
#include "engine/capabilities/mcp/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/log_capture.h"
#include "tests/support/mcp_reference_servers.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watched_clock.h"

namespace vintrel::mcp {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kelvane::testing::reference_server_entry;
using kelvane::testing::reference_servers_dir;
using kelvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr auto kReady = std::chrono::seconds(2);

std::vector<std::string> servers_of(const McpCatalog& catalog) {
  std::vector<std::string> names;
  for (const auto& [server, tools] : catalog) names.push_back(server);
  return names;
}

class McpWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelvane::testing::reference_servers_installed(reference_servers_dir()));
  }

  // The engine home's mcp.json with these servers.
  void configure(const Json& servers) const {
    dir_.write("home/mcp.json", Json{{"mcpServers", servers}}.dump());
  }
  static Json stdio(std::string_view server, const std::vector<std::string>& args = {}) {
    return Json::parse(kelvane::testing::stdio_server_entry(
        reference_server_entry(reference_servers_dir(), server), args));
  }
  // server-memory, run only once the file `flag` exists; until then it exits at once.
  static Json crashing_until(const stdfs::path& flag) {
    Json server = Json::object();
    server["command"] = "bash";
    server["args"] =
        Json::array({"-c", R"([ -e "$0" ] || exit 3; exec node "$1")", flag.string(),
                     reference_server_entry(reference_servers_dir(), "server-memory").string()});
    return server;
  }

  std::shared_ptr<McpWorkspace> spawn() {
    stdfs::create_directories(dir_.path() / "project");
    return McpWorkspace::spawn_with(
        dir_.path() / "project", dir_.path() / "home", kReady,
        std::make_shared<ExponentialBackoff>(std::chrono::seconds(1), std::chrono::seconds(60)),
        [this](const McpConnectEvent& event) {
          std::lock_guard lock(mutex_);
          sunk_.push_back(event);
        },
        clock_);
  }

  // The first catalogue whose servers are `servers`, waited for in real time only as a bound.
  CatalogVersion catalog_with(McpWorkspace& mcp, const std::vector<std::string>& servers) {
    CatalogVersion seen = mcp.catalog();
    while (servers_of(*seen.catalog) != servers) {
      auto next = mcp.wait_catalog_after(seen.version, Clock::real(),
                                         Clock::real().now() + kelvane::testing::kRealTimeLimit);
      if (!next) {
        ADD_FAILURE() << "no catalogue with the expected servers; last version " << seen.version;
        return seen;
      }
      seen = *next;
    }
    return seen;
  }

  std::vector<McpConnectEvent::Kind> sunk_kinds(std::string_view server) const {
    std::lock_guard lock(mutex_);
    std::vector<McpConnectEvent::Kind> kinds;
    for (const McpConnectEvent& event : sunk_) {
      if (event.server == server) kinds.push_back(event.kind);
    }
    return kinds;
  }

  TempDir dir_;
  kelvane::testing::WatchedClock clock_;
  mutable std::mutex mutex_;
  std::vector<McpConnectEvent> sunk_;
};

TEST_F(McpWorkspaceTest, WithoutServersNothingStartsAndTheCatalogueStaysEmpty) {
  auto mcp = spawn();
  EXPECT_THAT(mcp->take_initial_events(), IsEmpty());
  EXPECT_EQ(mcp->catalog().version, 0u);
  EXPECT_THAT(*mcp->catalog().catalog, IsEmpty());
  EXPECT_THAT(mcp->registry()->server_statuses(), IsEmpty());
}

TEST_F(McpWorkspaceTest, StdioAndHttpServersConnectAndACrashingOneBacksOffUntilItReturns) {
  kelvane::testing::EverythingHttpServer http(
      reference_server_entry(reference_servers_dir(), "server-everything"));
  ASSERT_TRUE(http.ready());
  const stdfs::path flag = dir_.path() / "let-it-run";
  Json servers = Json::object();
  servers["memory"] = stdio("server-memory");
  servers["files"] = stdio("server-filesystem", {dir_.path().string()});
  servers["web"] = {{"url", http.url()}};
  servers["flaky"] = crashing_until(flag);
  configure(servers);
  kelvane::testing::LogCapture log;

  // The clock never moves during the start: it returns once the three servers are listed.
  auto mcp = spawn();
  std::vector<std::pair<std::string, McpConnectEvent::Kind>> initial;
  for (const McpConnectEvent& event : mcp->take_initial_events()) {
    initial.emplace_back(event.server, event.kind);
  }
  std::sort(initial.begin(), initial.end());
  EXPECT_THAT(initial, ElementsAre(Pair("files", McpConnectEvent::Kind::Connected),
                                   Pair("flaky", McpConnectEvent::Kind::Failed),
                                   Pair("memory", McpConnectEvent::Kind::Connected),
                                   Pair("web", McpConnectEvent::Kind::Connected)));
  EXPECT_THAT(mcp->take_initial_events(), IsEmpty());
  const CatalogVersion three = catalog_with(*mcp, {"files", "memory", "web"});
  EXPECT_EQ(three.version, 3u);
  for (const auto& [server, tools] : *three.catalog) {
    SCOPED_TRACE(server);
    EXPECT_FALSE(tools.empty());
    for (const McpToolInfo& tool : tools) EXPECT_EQ(tool.server, server);
  }
  const auto statuses = mcp->registry()->server_statuses();
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[1].first, "flaky");
  EXPECT_EQ(statuses[1].second.state, ServerStatus::State::Failed);
  for (const std::size_t connected : {0u, 2u, 3u}) {
    EXPECT_EQ(statuses[connected].second.state, ServerStatus::State::Connected)
        << statuses[connected].first;
  }

  // The crashed server is tried again after 1 s, then after 2 s more, when it runs.
  ASSERT_TRUE(clock_.wait_for_pending_at(clock_.now() + std::chrono::seconds(1)));
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock_.wait_for_pending_at(clock_.now() + std::chrono::seconds(2)));
  EXPECT_EQ(mcp->registry()->server_statuses()[1].second.state, ServerStatus::State::Failed);
  dir_.write("let-it-run", "");
  clock_.advance(std::chrono::seconds(2));

  const CatalogVersion four = catalog_with(*mcp, {"files", "flaky", "memory", "web"});
  EXPECT_EQ(four.version, 4u);
  for (const auto& [server, status] : mcp->registry()->server_statuses()) {
    EXPECT_EQ(status.state, ServerStatus::State::Connected) << server;
  }
  EXPECT_THAT(sunk_kinds("flaky"),
              ElementsAre(McpConnectEvent::Kind::Failed, McpConnectEvent::Kind::Failed,
                          McpConnectEvent::Kind::Connected));
  EXPECT_THAT(log.matching("giving up"), IsEmpty());
}

TEST_F(McpWorkspaceTest, AServerThatNeverStartsIsGivenUpAfterSixAttempts) {
  Json servers = Json::object();
  servers["memory"] = stdio("server-memory");
  servers["broken"] = crashing_until(dir_.path() / "never");
  configure(servers);
  kelvane::testing::LogCapture log;
  auto mcp = spawn();
  const CatalogVersion first = catalog_with(*mcp, {"memory"});
  for (const int seconds : {1, 2, 4, 8, 16, 32}) {
    SCOPED_TRACE(seconds);
    ASSERT_TRUE(clock_.wait_for_pending_at(clock_.now() + std::chrono::seconds(seconds)));
    clock_.advance(std::chrono::seconds(seconds));
  }
  // Giving up publishes once more, without the server.
  auto next = mcp->wait_catalog_after(first.version, Clock::real(),
                                      Clock::real().now() + kelvane::testing::kRealTimeLimit);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->version, first.version + 1);
  EXPECT_THAT(servers_of(*next->catalog), ElementsAre("memory"));
  const auto lines = log.matching("giving up on server 'broken' after 6 retries: ");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_THAT(sunk_kinds("broken"), ::testing::Each(McpConnectEvent::Kind::Failed));
  EXPECT_EQ(sunk_kinds("broken").size(), 7u);  // the first attempt and six more
}

TEST_F(McpWorkspaceTest, ARefreshListsAConnectedServerAgainAndRepublishes) {
  Json servers = Json::object();
  servers["memory"] = stdio("server-memory");
  configure(servers);
  auto mcp = spawn();
  const CatalogVersion first = catalog_with(*mcp, {"memory"});
  mcp->refresh();
  mcp->refresh();
  auto next = mcp->wait_catalog_after(first.version, Clock::real(),
                                      Clock::real().now() + kelvane::testing::kRealTimeLimit);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->version, first.version + 1);
  EXPECT_EQ(*next->catalog, *first.catalog);
}

TEST_F(McpWorkspaceTest, DroppingTheWorkspaceWhileAWorkerSleepsEndsItAndClosesTheCatalogue) {
  Json servers = Json::object();
  servers["broken"] = crashing_until(dir_.path() / "never");
  configure(servers);
  kelvane::testing::LogCapture log;
  auto mcp = spawn();
  ASSERT_TRUE(clock_.wait_for_pending_at(clock_.now() + std::chrono::seconds(1)));
  std::shared_ptr<McpRegistry> registry = mcp->registry();
  mcp.reset();
  EXPECT_TRUE(registry->is_shut_down());
  EXPECT_THAT(log.matching("[mcp]"), IsEmpty());
}

TEST_F(McpWorkspaceTest, DroppingTheWorkspaceAbandonsAHandshakeThatIsNeverAnswered) {
  // A server that never answers its initialize request; its standard output stays open.
  Json servers = Json::object();
  servers["silent"] =
      Json{{"command", "bash"}, {"args", Json::array({"-c", "exec 3>&1; exec cat >/dev/null"})}};
  configure(servers);
  const TimePoint start = clock_.now();
  auto spawned = std::async(std::launch::async, [this] { return spawn(); });
  // The first wait is the readiness bound; the handshake's own time limit lies beyond it.
  ASSERT_TRUE(clock_.wait_for_pending_at(start + kReady));
  ASSERT_TRUE(clock_.wait_for_pending_at(start + std::chrono::milliseconds(kDefaultTimeoutMs)));
  clock_.advance(kReady);
  std::shared_ptr<McpWorkspace> mcp = spawned.get();
  EXPECT_FALSE(mcp->registry()->is_ready());

  // The clock stays put from here, so only the abandonment can end the handshake.
  auto released = std::async(std::launch::async, [&mcp] { mcp.reset(); });
  const bool at_once =
      released.wait_for(kelvane::testing::kRealTimeLimit) == std::future_status::ready;
  // Let it end, then fail: every time limit of the servers' exchanges runs out.
  while (released.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    clock_.advance(std::chrono::minutes(1));
  }
  released.get();
  EXPECT_TRUE(at_once) << "the release waited for the server's time limit";
  EXPECT_THAT(sunk_kinds("silent"), IsEmpty());
}

TEST_F(McpWorkspaceTest, DroppingTheWorkspaceAbandonsAListingThatIsNeverAnswered) {
  // A server that completes the handshake, then copies what it is asked into a file and answers
  // nothing; its standard output stays open.
  const std::string init =
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)"
      R"("protocolVersion":"2025-06-18","serverInfo":{"name":"mute","version":"1"}}})";
  const stdfs::path heard = dir_.path() / "heard";
  Json servers = Json::object();
  servers["mute"] = Json{
      {"command", "bash"},
      {"args", Json::array({"-c", R"(read -r _; printf '%s\n' "$0"; exec 3>&1; exec cat > "$1")",
                            init, heard.string()})}};
  configure(servers);
  auto spawned = std::async(std::launch::async, [this] { return spawn(); });
  const auto limit = std::chrono::steady_clock::now() + kelvane::testing::kRealTimeLimit;
  while (kelvane::testing::read_file(heard).find("tools/list") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the server was never asked its tools";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait for the first listing ends at the readiness time; the listing's own time limit lies
  // far beyond it.
  clock_.advance(kReady);
  std::shared_ptr<McpWorkspace> mcp = spawned.get();
  EXPECT_THAT(sunk_kinds("mute"), ElementsAre(McpConnectEvent::Kind::Connected));

  auto released = std::async(std::launch::async, [&mcp] { mcp.reset(); });
  const bool at_once =
      released.wait_for(kelvane::testing::kRealTimeLimit) == std::future_status::ready;
  // Let it end, then fail: every time limit of the servers' exchanges runs out.
  while (released.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    clock_.advance(std::chrono::minutes(1));
  }
  released.get();
  EXPECT_TRUE(at_once) << "the release waited for the server's time limit";
  EXPECT_THAT(sunk_kinds("mute"), ElementsAre(McpConnectEvent::Kind::Connected));
}

}  // namespace
}  // namespace vintrel::mcp
