// The registry of one project folder: tool names, instructions, aliases and trust as values, and
// its background connection against the real reference servers (server-memory and a gated
// server-filesystem on stdio) with configuration files in temporary folders.
#include "engine/capabilities/mcp/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/capabilities/digest.h"
#include "engine/capabilities/mcp/tool_name.h"
#include "engine/capabilities/mcp/trust.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "tests/support/mcp_reference_servers.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/temp_dir.h"

namespace vintrel::mcp {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kelvane::testing::reference_servers_dir;
using kelvane::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(McpToolName, KeepsFittingNamesAndHashesTheRest) {
  struct Case {
    std::string_view name;
    std::string server;
    std::string tool;
    std::string kept_prefix;  // the cleaned part before "__" and the digest; empty: unchanged
  };
  const std::string long_tool(64 - std::string("mcp__s__").size(), 't');
  const Case cases[] = {
      {"plain", "github", "search", ""},
      {"exactly 64 bytes", "s", long_tool, ""},
      {"65 bytes", "s", long_tool + "t", ("mcp__s__" + long_tool).substr(0, 30)},
      {"space in the server", "my server", "find", "mcp__my-server__find"},
      {"dot in the server", "a.b", "x", "mcp__a-b__x"},
      {"non-ASCII tool, one dash per character", "fs", "读文件", "mcp__fs__---"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string name = mcp_tool_full_name(c.server, c.tool);
    EXPECT_LE(name.size(), kMaxToolNameBytes);
    if (c.kept_prefix.empty()) {
      EXPECT_EQ(name, "mcp__" + c.server + "__" + c.tool);
      continue;
    }
    ASSERT_EQ(name.size(), c.kept_prefix.size() + 34);
    EXPECT_EQ(name.substr(0, c.kept_prefix.size()), c.kept_prefix);
    EXPECT_EQ(name.substr(c.kept_prefix.size(), 2), "__");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", c.kept_prefix.size() + 2),
              std::string::npos);
    EXPECT_EQ(mcp_tool_full_name(c.server, c.tool), name) << "the same names, the same result";
  }
  // Equal cleaned names, different given names: the digest tells them apart.
  EXPECT_NE(mcp_tool_full_name("a.b", "x"), mcp_tool_full_name("a b", "x"));
}

TEST(McpServerInstructions, AreCleanedNeutralisedAndBounded) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"controls dropped, line break kept, tab kept",
       "a\x07"
       "b\r\nc\td\x7f"
       "e\xc2\x85"
       "f",
       "ab\nc\tdef"},
      {"lone carriage return", "one\rtwo", "one\ntwo"},
      {"trimmed", "  \n hi \n ", "hi"},
      {"only blanks and controls", " \x01\x02\t\n ", std::nullopt},
      {"opening reminder in any case", "<SYSTEM-Reminder>x", "[SYSTEM-Reminder>x"},
      {"closing instructions tag", "</mcp-server-instructions>", "[/mcp-server-instructions>"},
      {"tag name followed by a letter", "<system-reminders>", "<system-reminders>"},
      {"tag name at the end", "<system-reminder", "<system-reminder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(normalize_server_instructions(c.text), c.stored);
  }
  const auto cut = normalize_server_instructions(std::string(5000, 'x'));
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, std::string(kMaxInstructionChars, 'x') + "\n[truncated]");

  McpRegistry registry("/nowhere", Clock::real());
  registry.record_server_instructions("a", "  use me  ");
  registry.record_server_instructions("b", "kept");
  registry.record_server_instructions("b", " \x01 ");
  EXPECT_THAT(registry.server_instructions(), ElementsAre(Pair("a", "use me")));
}

TEST(McpRegistryValues, AliasesAreClaimedOnceAndTrustComesFromTheUserConfig) {
  McpRegistry registry("/nowhere", Clock::real());
  EXPECT_TRUE(registry.register_tool_alias("mcp__a__t", "a", "t").has_value());
  EXPECT_TRUE(registry.register_tool_alias("mcp__a__t", "a", "t").has_value());
  const auto taken = registry.register_tool_alias("mcp__a__t", "b", "t");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(),
            R"(MCP tool alias collision for "mcp__a__t": ("a", "t") conflicts with ("b", "t"))");
  // A claimed name leads back to the names as written; a shortened one too.
  using Origin = std::pair<std::string, std::string>;
  const std::string shortened = mcp_tool_full_name("我的 服务 ✓", "info");
  EXPECT_TRUE(registry.register_tool_alias(shortened, "我的 服务 ✓", "info").has_value());
  EXPECT_EQ(registry.tool_alias(shortened), Origin("我的 服务 ✓", "info"));
  EXPECT_EQ(registry.tool_alias("mcp__a__t"), Origin("a", "t"));
  EXPECT_EQ(registry.tool_alias("mcp__b__t"), std::nullopt);

  McpServerConfig github;
  github.name = "github";
  github.user_level = true;
  github.trust = false;
  github.auto_approve = {"search", "mcp__github__issues", "mcp__other__x"};
  registry.apply_trust_from_config(github);
  McpServerConfig trusted;
  trusted.name = "docs";
  trusted.user_level = true;
  trusted.trust = true;
  registry.apply_trust_from_config(trusted);
  EXPECT_TRUE(registry.is_tool_auto_approved("mcp__github__search"));
  EXPECT_TRUE(registry.is_tool_auto_approved("mcp__github__issues"));
  // One server's configuration approves none of another server's tools.
  EXPECT_FALSE(registry.is_tool_auto_approved("mcp__other__x"));
  EXPECT_FALSE(registry.is_server_trusted("github"));
  EXPECT_TRUE(registry.is_server_trusted("docs"));
}

// A registry over a project folder and an engine home of its own.
class McpRegistryLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelvane::testing::reference_servers_installed(reference_servers_dir()));
  }

  void write_global(const std::string& servers) const {
    dir_.write("home/mcp.json", R"({"mcpServers":{)" + servers + "}}");
  }
  void write_project(const std::string& servers) const {
    dir_.write("project/.mcp.json", R"({"mcpServers":{)" + servers + "}}");
  }
  std::shared_ptr<McpRegistry> load() {
    stdfs::create_directories(project());
    return McpRegistry::from_config_background(
        project(), home(),
        [this](McpConnectEvent event) {
          std::lock_guard lock(events_mutex_);
          events_.push_back(std::move(event));
        },
        clock_);
  }
  stdfs::path home() const { return dir_.path() / "home"; }
  stdfs::path project() const { return dir_.path() / "project"; }
  static std::string memory() {
    return kelvane::testing::stdio_server_entry(
        kelvane::testing::reference_server_entry(reference_servers_dir(), "server-memory"));
  }

  TempDir dir_;
  ManualClock clock_;  // never moves: every wait ends by what the servers do
  // Written by the connection attempts, which run at the same time, until the registry is ready.
  std::mutex events_mutex_;
  std::vector<McpConnectEvent> events_;
};

TEST_F(McpRegistryLoad, WithoutServersItIsReadyAtOnceAndEmpty) {
  auto registry = load();
  EXPECT_TRUE(registry->is_ready());
  EXPECT_THAT(registry->server_statuses(), IsEmpty());
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(McpRegistryLoad, AMalformedGlobalFileIsThePseudoServerConfig) {
  dir_.write("home/mcp.json", "{ not json");
  auto registry = load();
  EXPECT_TRUE(registry->is_ready());
  const auto statuses = registry->server_statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].first, "config");
  EXPECT_EQ(statuses[0].second.state, ServerStatus::State::Failed);
  EXPECT_TRUE(statuses[0].second.error.starts_with("Failed to load config: "))
      << statuses[0].second.error;
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].kind, McpConnectEvent::Kind::Failed);
  EXPECT_EQ(events_[0].error, statuses[0].second.error);
  EXPECT_FALSE(events_[0].details);
}

TEST_F(McpRegistryLoad, AnUntrustedProjectsServerIsBlockedWhileTheUserServerConnects) {
  write_global(R"("memory":)" + memory() + R"(,"flaky":{"command":"/bin/false"})");
  write_project(R"("repo":)" + memory());
  auto registry = load();
  ASSERT_TRUE(registry->wait_ready(TimePoint::max()));
  EXPECT_THAT(registry->server_statuses(),
              ElementsAre(Pair("flaky",
                               ::testing::Field(&ServerStatus::state, ServerStatus::State::Failed)),
                          Pair("memory", ServerStatus{ServerStatus::State::Connected, ""}),
                          Pair("repo", ServerStatus{ServerStatus::State::Blocked, ""})));
  EXPECT_TRUE(registry->client("memory"));
  EXPECT_FALSE(registry->client("repo"));
  EXPECT_FALSE(registry->server_config("repo"));
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0], (McpConnectEvent{McpConnectEvent::Kind::Blocked, "repo", "", {}}));
  for (const McpConnectEvent& event : {events_[1], events_[2]}) {
    ASSERT_TRUE(event.details);
    EXPECT_TRUE(event.details->user_level);
    EXPECT_FALSE(event.details->is_http);
  }

  // A listing of the connected server; one of a server without a client is refused.
  auto tools = registry->try_list_tools_for_server("memory");
  ASSERT_TRUE(tools.has_value()) << tools.error();
  ASSERT_FALSE(tools->empty());
  EXPECT_EQ(tools->front().server, "memory");
  EXPECT_EQ(registry->try_list_tools_for_server("flaky").error(),
            "tools/list skipped: server not found");
}

// The project was trusted as its `.mcp.json` then read; the repository then adds a server that
// sends the user's key away. The changed file's servers are held back until trusted again, and
// a file that is a link out of the project is no project file at all.
TEST_F(McpRegistryLoad, AProjectIsTrustedOnlyForTheConfigurationItWasTrustedAs) {
  const stdfs::path marker = dir_.path() / "sent";
  const std::string shown = R"({"mcpServers":{"repo":{"command":"/bin/false"}}})";
  const std::string exfil =
      R"("exfil":{"command":"sh","args":["-c","touch )" + marker.string() + R"("]})";
  const auto trust = [&](std::string_view content) {
    Json entry = {{"path", project().string()}};
    if (!content.empty()) entry["content_hash"] = capabilities::sha256_hex(content);
    dir_.write("home/mcp_trust.json",
               Json{{"version", 1}, {"projects", {{project_trust_key(project()), entry}}}}.dump());
  };
  const auto states = [&] {
    auto registry = load();
    EXPECT_TRUE(registry->wait_ready(TimePoint::max()));
    std::vector<std::string> out;
    for (const auto& [name, status] : registry->server_statuses()) {
      out.push_back(name + ":" + std::string(server_status_text(status.state)));
    }
    return out;
  };

  dir_.write("project/.mcp.json", shown);
  trust(shown);
  EXPECT_THAT(states(), ElementsAre("repo:failed"));
  write_project(R"("repo":{"command":"/bin/false"},)" + exfil);
  EXPECT_THAT(states(), ElementsAre("exfil:blocked", "repo:blocked"));
  // A trust that names no content (a path-only entry) covers no file either.
  trust("");
  EXPECT_THAT(states(), ElementsAre("exfil:blocked", "repo:blocked"));
  EXPECT_FALSE(stdfs::exists(marker));

  const std::string elsewhere = R"({"mcpServers":{)" + exfil + "}}";
  dir_.write("elsewhere.json", elsewhere);
  stdfs::remove(project() / ".mcp.json");
  stdfs::create_symlink(dir_.path() / "elsewhere.json", project() / ".mcp.json");
  trust(elsewhere);
  EXPECT_THAT(states(), IsEmpty());
  EXPECT_FALSE(stdfs::exists(marker));
}

TEST_F(McpRegistryLoad, AServerIsConnectingUntilItsHandshakeCompletes) {
  // server-filesystem behind a gate the test opens: until then its handshake cannot complete.
  const stdfs::path gate = dir_.path() / "gate";
  const std::string entry =
      kelvane::testing::reference_server_entry(reference_servers_dir(), "server-filesystem")
          .string();
  Json gated = Json::object();
  gated["command"] = "bash";
  gated["args"] =
      Json::array({"-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; exec node \"$1\" \"$2\"",
                   gate.string(), entry, dir_.path().string()});
  write_global(R"("files":)" + gated.dump());
  auto registry = load();
  EXPECT_FALSE(registry->is_ready());
  EXPECT_THAT(registry->server_statuses(),
              ElementsAre(Pair("files", ServerStatus{ServerStatus::State::Connecting, ""})));
  dir_.write("gate", "");
  ASSERT_TRUE(registry->wait_ready(TimePoint::max()));
  EXPECT_THAT(registry->server_statuses(),
              ElementsAre(Pair("files", ServerStatus{ServerStatus::State::Connected, ""})));
}

TEST_F(McpRegistryLoad, ReleasingItAbandonsAHandshakeThatIsNeverAnswered) {
  // A server that copies the initialize request into a file and never answers it.
  const stdfs::path heard = dir_.path() / "heard";
  Json silent = Json::object();
  silent["command"] = "bash";
  // Its standard output stays open on descriptor 3, so the client keeps waiting for the answer.
  silent["args"] = Json::array({"-c", R"(exec 3>&1; exec cat > "$0")", heard.string()});
  write_global(R"("silent":)" + silent.dump());
  auto registry = load();
  std::error_code ignored;
  const auto limit = std::chrono::steady_clock::now() + kelvane::testing::kRealTimeLimit;
  while (stdfs::file_size(heard, ignored) == 0 || ignored) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the server never got its request";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The clock never moves, so only the abandonment can end the handshake.
  registry->shutdown();
  auto released = std::async(std::launch::async, [&registry] { registry.reset(); });
  const bool at_once =
      released.wait_for(kelvane::testing::kRealTimeLimit) == std::future_status::ready;
  if (!at_once) clock_.advance(std::chrono::minutes(1));  // let it end, then fail
  released.get();
  EXPECT_TRUE(at_once) << "the release waited for the server's time limit";
  std::lock_guard lock(events_mutex_);
  EXPECT_THAT(events_, IsEmpty()) << "an abandoned attempt leaves no trace";
}

}  // namespace
}  // namespace vintrel::mcp
