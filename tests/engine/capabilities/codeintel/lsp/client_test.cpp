#include "engine/capabilities/codeintel/lsp/client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/capabilities/codeintel/lsp/uri.h"
#include "engine/toolkit/json.h"
#include "tests/support/fake_lsp_server.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace vintrel::codeintel {
namespace {

using json::Json;
using kelvane::testing::group_exists;
using kelvane::testing::GroupReaper;
using kelvane::testing::TempDir;

using FakeServer = kelvane::testing::FakeLspServer;

std::unique_ptr<LspClient> start_on(FakeServer& server, const std::filesystem::path& root,
                                    const Clock& clock, Json result,
                                    std::vector<Json>* handshake = nullptr) {
  server.serve_handshake(std::move(result), handshake);
  auto client = LspClient::spawn(server.config(), root, clock);
  EXPECT_TRUE(client) << client.error().message;
  server.wait_connected();
  return client ? std::move(*client) : nullptr;
}

class LspClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<LspClient> start(Json result = Json{{"capabilities", Json::object()}},
                                   std::vector<Json>* handshake = nullptr) {
    return start_on(server_, dir_.path(), clock_, std::move(result), handshake);
  }

  // A request sent on a thread of its own, for tests that play the server meanwhile.
  struct Pending {
    std::thread thread;
    std::optional<Result<Json, LspError>> outcome;
    void join() { thread.join(); }
  };
  std::unique_ptr<Pending> request(LspClient& client, std::string method,
                                   std::optional<CancellationToken> cancel = std::nullopt) {
    auto pending = std::make_unique<Pending>();
    Pending* raw = pending.get();
    raw->thread = std::thread([&client, raw, method = std::move(method), cancel] {
      raw->outcome.emplace(client.send_request_inner(method, Json{{"q", method}}, cancel));
    });
    return pending;
  }

  TempDir dir_;
  FakeServer server_{dir_.path()};
  ManualClock clock_;
};

TEST_F(LspClientTest, TheHandshakeSendsInitializeThenInitialized) {
  std::vector<Json> handshake;
  auto client = start(Json{{"capabilities", Json::object()}}, &handshake);
  ASSERT_TRUE(client);
  ASSERT_EQ(handshake.size(), 2U);
  const Json expected_initialize = json::parse_or_discarded(R"({
    "jsonrpc": "2.0", "id": 1, "method": "initialize",
    "params": {
      "processId": null,
      "rootUri": ")" + *path_to_uri(dir_.path()) + R"(",
      "capabilities": {
        "general": {"positionEncodings": ["utf-8", "utf-16", "utf-32"]},
        "workspace": {"configuration": true, "workspaceFolders": true, "applyEdit": false},
        "textDocument": {
          "publishDiagnostics": {"relatedInformation": true},
          "synchronization": {"didOpen": true, "didChange": true},
          "definition": {"dynamicRegistration": true},
          "references": {"dynamicRegistration": true},
          "hover": {"dynamicRegistration": true},
          "diagnostic": {"dynamicRegistration": true}
        }
      },
      "clientInfo": {"name": "vintrel-capabilities", "version": "5.2.3"}
    }
  })");
  EXPECT_EQ(handshake[0], expected_initialize);
  EXPECT_EQ(handshake[1],
            json::parse_or_discarded(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"));
  EXPECT_EQ(client->root_uri(), expected_initialize["params"]["rootUri"]);
}

TEST(LspClientStartTest, TheInitializeAnswerSetsEncodingAndPullDiagnostics) {
  struct Case {
    std::string_view capabilities;
    PositionEncoding encoding;
    bool pull;
  };
  const Case cases[] = {
      {R"({"positionEncoding":"utf-8"})", PositionEncoding::Utf8, false},
      {R"({"positionEncoding":"UTF-8"})", PositionEncoding::Utf16, false},
      {R"({"positionEncoding":"utf-16"})", PositionEncoding::Utf16, false},
      {R"({"positionEncoding":"utf-32"})", PositionEncoding::Utf32, false},
      {R"({"positionEncoding":8})", PositionEncoding::Utf16, false},
      {R"({"diagnosticProvider":false})", PositionEncoding::Utf16, false},
      {R"({"diagnosticProvider":null})", PositionEncoding::Utf16, false},
      {R"({"diagnosticProvider":{}})", PositionEncoding::Utf16, true},
      {R"({"diagnosticProvider":{"interFileDependencies":false}})", PositionEncoding::Utf16, true},
      {R"({"diagnosticProvider":true,"positionEncoding":"utf-32"})", PositionEncoding::Utf32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capabilities);
    TempDir dir;
    FakeServer server(dir.path());
    ManualClock clock;
    auto client = start_on(server, dir.path(), clock,
                           Json{{"capabilities", json::parse_or_discarded(c.capabilities)}});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->position_encoding(), c.encoding);
    EXPECT_EQ(client->pull_diagnostics(), c.pull);
  }
}

TEST(LspClientStartTest, AStartThatCannotBeginFailsWithItsText) {
  TempDir dir;
  struct Case {
    std::string_view name;
    LspServerConfig config;
    std::filesystem::path root;
    std::string error;
  };
  const Case cases[] = {
      {"relative root",
       {.command = "bash"},
       "src/project",
       "invalid project root for LSP: src/project"},
      {"missing program",
       {.command = "no-such-language-server"},
       dir.path(),
       "failed to spawn no-such-language-server: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = LspClient::spawn(c.config, c.root);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message, c.error);
  }
}

TEST(LspClientStartTest, AServerThatExitsAtOnceFailsTheStart) {
  TempDir dir;
  auto client = LspClient::spawn({.command = "true"}, dir.path());
  ASSERT_FALSE(client);
  // How far the start got before the server was gone decides which of the three it is: its output
  // already ended (nothing is written), the write found the pipe closed, or the answer never came.
  const std::string& error = client.error().message;
  EXPECT_TRUE(error == "LSP initialize: language server stream closed" ||
              error == R"(LSP initialize error: {"message":"language server stream closed"})" ||
              error == "Broken pipe")
      << error;
}

TEST_F(LspClientTest, AServerThatNeverAnswersInitializeIsTimedOutAndKilled) {
  std::optional<Result<std::unique_ptr<LspClient>, LspError>> started;
  std::thread starting(
      [&] { started.emplace(LspClient::spawn(server_.config(), dir_.path(), clock_)); });
  const Json initialize = server_.accept_without_answer();
  EXPECT_EQ(initialize["method"], "initialize");
  clock_.wait_for_sleepers(1);
  clock_.advance(LSP_REQUEST_TIMEOUT);
  starting.join();
  ASSERT_FALSE(*started);
  EXPECT_EQ(started->error().message, "LSP initialize: timed out");
  // The server's side of the pipes closes: it was killed with its group.
  EXPECT_TRUE(server_.receive().is_null());
}

TEST_F(LspClientTest, ConcurrentRequestsGetConsecutiveIdsAndTheirOwnAnswers) {
  auto client = start();
  ASSERT_TRUE(client);
  auto first = request(*client, "first");
  const Json a = server_.receive();
  auto second = request(*client, "second");
  const Json b = server_.receive();
  EXPECT_EQ(a["id"], 2);
  EXPECT_EQ(b["id"], 3);
  EXPECT_EQ(a["params"], Json({{"q", "first"}}));
  // Answered in the other order.
  server_.answer(b, "for second");
  server_.answer(a, "for first");
  first->join();
  second->join();
  ASSERT_TRUE(*first->outcome);
  ASSERT_TRUE(*second->outcome);
  EXPECT_EQ(**first->outcome, "for first");
  EXPECT_EQ(**second->outcome, "for second");
}

TEST_F(LspClientTest, ARequestFailsWithTheServersErrorOrItsTimeOut) {
  auto client = start();
  ASSERT_TRUE(client);
  auto failing = request(*client, "failing");
  const Json a = server_.receive();
  server_.send(Json{
      {"jsonrpc", "2.0"}, {"id", a["id"]}, {"error", {{"code", -32000}, {"message", "boom"}}}});
  failing->join();
  ASSERT_FALSE(*failing->outcome);
  EXPECT_EQ(failing->outcome->error().message,
            R"(LSP failing error: {"code":-32000,"message":"boom"})");

  auto slow = request(*client, "slow");
  const Json b = server_.receive();
  clock_.wait_for_sleepers(1);
  clock_.advance(LSP_REQUEST_TIMEOUT);
  slow->join();
  ASSERT_FALSE(*slow->outcome);
  EXPECT_EQ(slow->outcome->error().message, "LSP slow: timed out");

  // The late answer finds no request and is dropped; the next request gets its own answer.
  server_.answer(b, "late");
  auto next = request(*client, "next");
  const Json c = server_.receive();
  server_.answer(c, "on time");
  next->join();
  ASSERT_TRUE(*next->outcome);
  EXPECT_EQ(**next->outcome, "on time");
}

TEST_F(LspClientTest, ACancelledRequestTellsTheServer) {
  auto client = start();
  ASSERT_TRUE(client);
  CancellationToken cancel;
  auto cancelled = request(*client, "long", cancel);
  const Json a = server_.receive();
  cancel.cancel();
  cancelled->join();
  ASSERT_FALSE(*cancelled->outcome);
  EXPECT_EQ(cancelled->outcome->error().message, "LSP long: cancelled");
  EXPECT_EQ(
      server_.receive(),
      json::parse_or_discarded(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":)" +
                               json::dump(a["id"]) + "}}"));
}

TEST_F(LspClientTest, WhenTheServerExitsWaitingAndLaterRequestsFail) {
  auto client = start();
  ASSERT_TRUE(client);
  std::vector<std::unique_ptr<Pending>> waiting;
  for (const char* method : {"a", "b", "c"}) {
    waiting.push_back(request(*client, method));
    EXPECT_EQ(server_.receive()["method"], method);
  }
  server_.close_output();
  for (auto& pending : waiting) {
    pending->join();
    ASSERT_FALSE(*pending->outcome);
    const std::string method = pending->outcome->error().message.substr(4, 1);
    EXPECT_EQ(pending->outcome->error().message,
              "LSP " + method + R"( error: {"message":"language server stream closed"})");
  }
  auto later = client->send_request_inner("d", Json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "LSP d: language server stream closed");
  // Nothing of the refused request was written: the next message the server sees is this one.
  ASSERT_TRUE(client->send_notification("probe", Json::object()));
  EXPECT_EQ(server_.receive()["method"], "probe");
}

TEST_F(LspClientTest, TheServersRequestsAreAnsweredBeforeTheNextMessageIsRead) {
  auto client = start();
  ASSERT_TRUE(client);
  server_.send(json::parse_or_discarded(
      R"({"jsonrpc":"2.0","id":"abc","method":"client/registerCapability","params":{"registrations":[{"id":"1","method":"textDocument/diagnostic"}]}})"));
  EXPECT_EQ(server_.receive(),
            json::parse_or_discarded(R"({"jsonrpc":"2.0","id":"abc","result":null})"));
  EXPECT_TRUE(client->pull_diagnostics());
  server_.send(json::parse_or_discarded(
      R"({"jsonrpc":"2.0","id":9,"method":"workspace/workspaceFolders"})"));
  EXPECT_EQ(server_.receive(),
            Json({{"jsonrpc", "2.0"},
                  {"id", 9},
                  {"result", {{{"uri", client->root_uri()}, {"name", "workspace"}}}}}));
}

TEST_F(LspClientTest, SyncingOpensOnceThenSendsWholeTextChanges) {
  auto client = start();
  ASSERT_TRUE(client);
  const std::filesystem::path file = dir_.path() / "a.py";
  const std::string uri = *path_to_uri(file);
  for (const std::string_view text : {"one", "two", "three"}) {
    ASSERT_TRUE(client->sync_document(file, "python", text));
  }
  EXPECT_EQ(
      server_.receive(),
      Json({{"jsonrpc", "2.0"},
            {"method", "textDocument/didOpen"},
            {"params",
             {{"textDocument",
               {{"uri", uri}, {"languageId", "python"}, {"version", 1}, {"text", "one"}}}}}}));
  for (const auto& [version, text] : {std::pair{2, "two"}, std::pair{3, "three"}}) {
    EXPECT_EQ(server_.receive(), Json({{"jsonrpc", "2.0"},
                                       {"method", "textDocument/didChange"},
                                       {"params",
                                        {{"textDocument", {{"uri", uri}, {"version", version}}},
                                         {"contentChanges", Json::array({{{"text", text}}})}}}}));
  }
  auto relative = client->sync_document("a.py", "python", "x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "not an absolute path: a.py");
}

TEST_F(LspClientTest, PublishedDiagnosticsAreKeptUntilTheNextSync) {
  auto client = start();
  ASSERT_TRUE(client);
  const std::filesystem::path file = dir_.path() / "a.py";
  ASSERT_TRUE(client->sync_document(file, "python", "import os"));
  server_.send(Json{{"jsonrpc", "2.0"},
                    {"method", "textDocument/publishDiagnostics"},
                    {"params",
                     {{"uri", *path_to_uri(file)},
                      {"diagnostics",
                       {{{"range", {{"start", {{"line", 0}, {"character", 0}}}}},
                         {"severity", 2},
                         {"source", "pyflakes"},
                         {"message", "'os' imported but unused"}}}}}}});
  const auto published = client->wait_for_diagnostics(file, std::chrono::seconds(5));
  ASSERT_EQ(published.size(), 1U);
  EXPECT_EQ(published[0].display_line(),
            file.string() + ":1:1 [WARN] 'os' imported but unused (pyflakes)");
  EXPECT_EQ(client->all_diagnostics(), published);
  ASSERT_TRUE(client->sync_document(file, "python", "import os\nos.getcwd()"));
  EXPECT_TRUE(client->diagnostics(file).empty());
}

TEST_F(LspClientTest, DroppingTheClientKillsTheServersProcessGroup) {
  GroupReaper reaper;
  auto client = start();
  ASSERT_TRUE(client);
  const int group = client->process_group();
  ASSERT_TRUE(group_exists(group));
  client.reset();
  GroupReaper::reap(group);
  EXPECT_FALSE(group_exists(group));
  EXPECT_TRUE(server_.receive().is_null());
}

}  // namespace
}  // namespace vintrel::codeintel
