// The stdio client against real servers: the official reference servers from npm (everything,
// filesystem, memory), which scripts/setup installs, and a scripted bash server for the odd but
// valid things servers do. Every wait runs on a manual clock that never moves, so a request ends
// only by what the server does.
#include "engine/capabilities/mcp/stdio_client.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "tests/support/mcp_reference_servers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace vintrel::mcp {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kelvane::testing::read_file;
using kelvane::testing::reference_servers_dir;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// Runs the stdio client through its whole life: start, handshake, listing, tool calls, a lost
// server and the restart after it. One fixture launches the node reference servers, the other a
// bash script that records what it receives and misbehaves on request. `initialize` comes before
// any listing or call; from then on `generation` counts the servers started, 1 for the first and 2
// after a restart. Tests that need a call to block run it on a second thread and use the manual
// clock to learn when it is waiting.
const stdfs::path kFixtures = kelvane::test_paths::kMcpFixtures;

// Joins the text blocks in order with nothing between them and skips blocks of other kinds, so a
// result without text gives an empty string.
std::string text_of(const CallToolResult& result) {
  std::string out;
  for (const ContentBlock& block : result.content) {
    if (const auto* text = std::get_if<ContentBlock::Text>(&block.form)) out += text->text;
  }
  return out;
}

// Clients are created inside the tests, so they are destroyed before the clock and the folder of
// this fixture.
class ReferenceServer : public ::testing::Test {
 protected:
  // Looks for all three servers whichever one the test uses. A skip raised in `SetUp` also keeps
  // the test body from running.
  void SetUp() override {
    for (const char* server : {"server-everything", "server-filesystem", "server-memory"}) {
      if (!stdfs::exists(entry(server))) {
        GTEST_SKIP() << "the MCP reference servers are not installed in " << reference_servers_dir()
                     << " (run scripts/setup)";
      }
    }
  }

  static stdfs::path entry(std::string_view server) {
    return reference_servers_dir() / "@modelcontextprotocol" / server / "dist" / "index.js";
  }

  // The script path has to come first: node takes it as the program and hands the rest to the
  // server, as in `node index.js stdio`.
  static StdioTransport node(std::string_view server, std::vector<std::string> args = {}) {
    StdioTransport config;
    config.command = "node";
    config.args.push_back(entry(server).string());
    for (std::string& arg : args) config.args.push_back(std::move(arg));
    return config;
  }

  ManualClock clock_;
  TempDir dir_;
};

TEST_F(ReferenceServer, EverythingInitialisesListsAndCallsThroughItsNotifications) {
  // Set in the environment of the test process, not in the server's configuration. The `get-env`
  // call at the end shows whether it reached the server.
  ScopedEnv secret("EXA_API_KEY", "secret-exa-key");
  StdioTransport config = node("server-everything", {"stdio"});
  config.env["MCP_TEST_PASSED"] = "passed-through";
  StdioClient client("everything", config, clock_);
  // Constructing the client connects nothing; the state stays `Disconnected` until `initialize`.
  EXPECT_EQ(client.status().state, ServerStatus::State::Disconnected);

  // The server announces a changed tool list before it answers `initialize`.
  auto init = client.initialize();
  ASSERT_TRUE(init.has_value()) << init.error().message();
  EXPECT_TRUE(init->capabilities.tools);
  EXPECT_FALSE(init->server_info.name.empty());
  EXPECT_EQ(client.status().state, ServerStatus::State::Connected);
  EXPECT_EQ(client.generation(), 1u);

  auto tools = client.list_tools();
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  std::vector<std::string> names;
  for (const McpToolDefinition& tool : *tools) names.push_back(tool.name);
  // Looks for one known tool instead of comparing the list, so other tools may come and go with
  // the server's release.
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());

  // Log notifications every few seconds from now on; they are skipped.
  ASSERT_TRUE(client.call_tool("toggle-simulated-logging", Json::object()).has_value());
  // Several calls in a row show that a notification arriving between request and reply does not
  // shift the replies. The last message checks that text outside ASCII survives both directions.
  for (const std::string_view message : {"hi", "second", "目录"}) {
    SCOPED_TRACE(std::string(message));
    auto echoed = client.call_tool("echo", Json{{"message", message}});
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
    EXPECT_EQ(text_of(*echoed), "Echo: " + std::string(message));
    EXPECT_FALSE(echoed->is_error);
  }

  // The tool reports the server's own environment. A variable named in the configuration must be
  // there, while the key set in the test process must not. The search is for the values, so a copy
  // under another name would be found too.
  auto env = client.call_tool("get-env", Json::object());
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_NE(text_of(*env).find("passed-through"), std::string::npos);
  EXPECT_EQ(text_of(*env).find("secret-exa-key"), std::string::npos);
}

// The allowed folder reaches the server as a command line argument; the second file lies next to
// that folder, not in it.
TEST_F(ReferenceServer, FilesystemReadsOnlyItsAllowedFolder) {
  const stdfs::path allowed = dir_.path() / "allowed";
  dir_.write("allowed/notes.txt", "hello from the allowed folder");
  dir_.write("outside.txt", "not for the server");
  StdioClient client("fs", node("server-filesystem", {allowed.string()}), clock_);
  ASSERT_TRUE(client.initialize().has_value());
  struct Case {
    std::string_view name;
    stdfs::path path;
    bool is_error;
    std::string_view text;
  };
  const Case cases[] = {
      {"inside", allowed / "notes.txt", false, "hello from the allowed folder"},
      {"outside", dir_.path() / "outside.txt", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = client.call_tool("read_text_file", Json{{"path", c.path.string()}});
    // There are two levels of failure. A refusal by the tool is still an answered request, so the
    // result has a value and `is_error` is set; an error in the result itself would mean that the
    // exchange failed.
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->is_error, c.is_error) << text_of(*read);
    if (!c.is_error) {
      EXPECT_EQ(text_of(*read), c.text);
    }
  }
}

// Reads the file directly afterwards, so the variable is proven by where the data lands and not by
// what the server replies.
TEST_F(ReferenceServer, MemoryWritesWhereItsEnvironmentSays) {
  const stdfs::path memory = dir_.path() / "memory.jsonl";
  StdioTransport config = node("server-memory");
  config.env["MEMORY_FILE_PATH"] = memory.string();
  StdioClient client("memory", config, clock_);
  ASSERT_TRUE(client.initialize().has_value());
  auto created = client.call_tool(
      "create_entities",
      Json::parse(
          R"({"entities":[{"name":"kelvane-test","entityType":"project","observations":["x"]}]})"));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_FALSE(created->is_error) << text_of(*created);
  EXPECT_NE(read_file(memory).find("kelvane-test"), std::string::npos);
}

// A tool may have acted before its server died, and the client cannot know. It therefore reports
// the result as unknown and restarts the server without sending the call again.
TEST_F(ReferenceServer, AToolCallCutOffByAKilledServerIsNotRepeated) {
  StdioClient client("everything", node("server-everything", {"stdio"}), clock_);
  ASSERT_TRUE(client.initialize().has_value());
  // Kept from before the kill, because the restarted server has another id. The signal is sent to
  // the negated id, which addresses the process group, so child processes in it die too.
  const std::optional<int> first = client.process_id();
  ASSERT_TRUE(first.has_value());

  // `Result` needs a value before the thread assigns one; this text would appear in a failure if
  // the call had never run.
  Result<CallToolResult, McpError> cut = Err(McpError("not run"));
  std::thread caller([&] {
    cut = client.call_tool("trigger-long-running-operation", Json{{"duration", 600}, {"steps", 1}});
  });
  clock_.wait_for_sleepers(1);  // the call is written and waits for its reply
  ::kill(-*first, SIGKILL);
  // Joining comes before reading `cut`, which the other thread writes.
  caller.join();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(
      cut.error().outermost(),
      "MCP tool execution result is unknown; request was not replayed to avoid duplicate side "
      "effects, and stdio recovery continues in the background");

  // The next call waits for the recovery in the background, then goes to the new server.
  auto echoed = client.call_tool("echo", Json{{"message", "after"}});
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(text_of(*echoed), "Echo: after");
  // One restart, one step: 1 after the handshake, 2 now. A higher number would mean that the
  // server was started more often than needed.
  EXPECT_EQ(client.generation(), 2u);
  EXPECT_NE(client.process_id(), first);
  EXPECT_EQ(client.status().state, ServerStatus::State::Connected);
}

// Unlike a tool call, a listing changes nothing, so it can be sent again to the new server. The
// caller sees one successful result, and just the generation tells of the restart.
TEST_F(ReferenceServer, AListingCutOffByAKilledServerIsRepeatedOnce) {
  StdioClient client("everything", node("server-everything", {"stdio"}), clock_);
  ASSERT_TRUE(client.initialize().has_value());
  ::kill(-*client.process_id(), SIGKILL);
  auto tools = client.list_tools();
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  EXPECT_FALSE(tools->empty());
  EXPECT_EQ(client.generation(), 2u);
}

// The script gets the path of its log as an argument and is started by `initialize`, not by this
// constructor.
class ScriptedServer : public ::testing::Test {
 protected:
  ScriptedServer()
      : client_("scripted",
                StdioTransport{"bash",
                               {(kFixtures / "scripted_server.sh").string(), log().string()},
                               {},
                               std::nullopt},
                clock_) {}

  stdfs::path log() const { return dir_.path() / "received.jsonl"; }

  // Both this folder and the clock must be declared before `client_`: its initialiser calls
  // `log()`, which reads `dir_`, and the client has to be destroyed before them.
  TempDir dir_;
  ManualClock clock_;
  StdioClient client_;
};

TEST_F(ScriptedServer, AnswersTheServersRequestsAndMatchesRepliesById) {
  auto init = client_.initialize();
  ASSERT_TRUE(init.has_value()) << init.error().message();
  EXPECT_EQ(init->server_info.name, "scripted");

  auto tools = client_.list_tools();  // a hundred log lines first, then an indented reply
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  EXPECT_EQ(tools->size(), 2u);

  auto mine = client_.call_tool("stale", Json::object());
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_EQ(text_of(*mine), "mine");

  // The client numbers its own requests 1, 2, 3. `s1` and 70 are ids chosen by the server and come
  // back with their type kept, string or number. Both replies stand before
  // `notifications/initialized`, so the client must answer while its own `initialize` is still
  // open. The lines are compared as text, which makes the sorted order of the keys part of the
  // check.
  const std::vector<std::string> expected = {
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
      R"("clientInfo":{"name":"vintrel","version":"5.2.3"},"protocolVersion":"2025-11-25"}})",
      R"({"id":"s1","jsonrpc":"2.0","result":{}})",
      R"({"error":{"code":-32601,"message":"Method not found"},"id":70,"jsonrpc":"2.0"})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})",
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"stale"}})",
  };
  std::vector<std::string> received;
  std::istringstream lines(read_file(log()));
  for (std::string line; std::getline(lines, line);) received.push_back(line);
  EXPECT_EQ(received, expected);
}

// All cases share one client, so their order matters and the expected generation carries over from
// case to case.
TEST_F(ScriptedServer, FailsRequestsAsTheirRepliesSay) {
  ASSERT_TRUE(client_.initialize().has_value());
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string_view message;
    ServerStatus::State state_after;
    std::uint64_t generation_after;
  };
  const Case cases[] = {
      {"an error reply is no lost connection", "unknown",
       "MCP error Method not found (code -32601)", ServerStatus::State::Connected, 1},
      {"endless log output", "noisy",
       "MCP stdio: too many non-protocol lines (>100), last line: log line 101 of a server that "
       "never stops talking",
       ServerStatus::State::Connected, 1},
      {"a declared body over 16 MiB drops the connection", "huge",
       "MCP stdio: Content-Length 17000000 exceeds 16777216 bytes", ServerStatus::State::Failed, 1},
      {"a line over 16 MiB drops the connection", "long line",
       "MCP stdio: a line exceeds 16777216 bytes", ServerStatus::State::Failed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = client_.call_tool(c.tool, Json::object());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
    // State and generation are read before the listing below, which would already have replaced
    // the failed connection.
    EXPECT_EQ(client_.status().state, c.state_after);
    EXPECT_EQ(client_.generation(), c.generation_after);
    if (c.state_after == ServerStatus::State::Failed) {
      // The next listing finds the connection gone, starts the server again and is answered.
      auto tools = client_.list_tools();
      ASSERT_TRUE(tools.has_value()) << tools.error().message();
      EXPECT_EQ(client_.status().state, ServerStatus::State::Connected);
    }
  }
}

TEST_F(ScriptedServer, AServerThatStopsReadingTimesTheWriteOut) {
  ASSERT_TRUE(client_.initialize().has_value());
  // This call is still answered; the server stops reading its input afterwards, so the next
  // request is the one that gets stuck.
  ASSERT_TRUE(client_.call_tool("deaf", Json::object()).has_value());
  // Far more than a pipe holds, so the write waits for a reader that never comes.
  const Json big{{"data", std::string(4 * 1024 * 1024, 'x')}};
  Result<CallToolResult, McpError> stuck = Err(McpError("not run"));
  std::thread caller([&] { stuck = client_.call_tool("echo", big); });
  // The clock may move only once the write is waiting. Advanced earlier, it would set the deadline
  // 30 seconds after the new time, and with nobody moving the clock again the call would hang.
  clock_.wait_for_sleepers(1);
  // One millisecond past the limit of 30000, so the deadline has passed however the comparison
  // treats equality.
  clock_.advance(std::chrono::milliseconds(kDefaultTimeoutMs + 1));
  caller.join();
  ASSERT_FALSE(stuck.has_value());
  // The second entry of the chain is the cause. Its words `while writing` tell this timeout from
  // one spent waiting for a reply.
  ASSERT_EQ(stuck.error().chain.size(), 2u);
  EXPECT_EQ(stuck.error().chain[1], "MCP request tools/call timed out after 30000ms while writing");
  // The server is started again in the background; the next request waits for it.
  auto tools = client_.list_tools();
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  EXPECT_EQ(client_.generation(), 2u);
}

// The inner block forces the client's destructor to run while another process still holds the
// write end of the output pipe. A destructor that waited for the end of the output would hang
// here, as the clock never moves.
TEST_F(ScriptedServer, AProgramLeftHoldingTheOutputDoesNotHoldTheClient) {
  {
    StdioClient client("scripted",
                       StdioTransport{"bash",
                                      {(kFixtures / "scripted_server.sh").string(),
                                       (dir_.path() / "other.jsonl").string()},
                                      {},
                                      std::nullopt},
                       clock_);
    ASSERT_TRUE(client.initialize().has_value());
    ASSERT_TRUE(client.call_tool("escape", Json::object()).has_value());
  }  // the client goes although the escaped program still has the output open
  // The script leaves the process id in a file named after its log. A `kill` that returns 0 shows
  // that the process was still there after the client had gone, and it ends the process so that it
  // does not outlive the test.
  const int escaped = std::stoi(read_file(dir_.path() / "other.jsonl.escaped"));
  EXPECT_EQ(::kill(escaped, SIGKILL), 0);
}

// A command that does not exist is reported by `initialize`, not by the constructor, and the
// reason stays readable in the status afterwards.
TEST_F(ScriptedServer, AProgramThatCannotStartFailsTheHandshake) {
  StdioClient missing("missing", StdioTransport{"/nonexistent/mcp-server", {}, {}, std::nullopt},
                      clock_);
  auto init = missing.initialize();
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error().outermost(), "Failed to spawn MCP server: /nonexistent/mcp-server");
  const ServerStatus status = missing.status();
  EXPECT_EQ(status.state, ServerStatus::State::Failed);
  // The status puts the failed step in front of the error. Just the beginning is compared, which
  // leaves the reason after the last colon open.
  EXPECT_TRUE(status.error.starts_with("stdio initialize failed: Failed to spawn MCP server: "))
      << status.error;
}

}  // namespace
}  // namespace vintrel::mcp
