// The streamable HTTP client against loopback servers that speak HTTP/1.1 (the session, header,
// status, body-cap, event-stream and OAuth rules) and against the reference server-everything in
// its streamable HTTP mode.
#include "engine/capabilities/mcp/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/mcp_reference_servers.h"
#include "tests/support/real_time_limit.h"
#include "tests/support/temp_dir.h"

namespace vintrel::mcp {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using kelvane::testing::ConnectionScript;
using kelvane::testing::HeaderList;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::reference_servers_dir;
using kelvane::testing::TempDir;

// Start of the manual clock, in seconds since the epoch. Token expiry times are computed from the
// same number, and the tests don't advance the clock, so a token saved with 30 seconds left still
// has exactly 30 when the client looks at it.
constexpr std::int64_t kClockNow = 1'700'000'000;

// The content type a script sends decides how the client reads the body: as one JSON message with
// this list, as an event stream with the next.
const HeaderList kJson = {{"Content-Type", "application/json"}};
const HeaderList kEvents = {{"Content-Type", "text/event-stream"}};

// Builds the text of a JSON-RPC success reply. The result is pasted in verbatim, so it must
// already be valid JSON. The default answers tools/list: reply(2) gives
// {"id":2,"jsonrpc":"2.0","result":{"tools":[]}}. The id must equal the client's request number,
// which starts at 1 for each new client.
std::string reply(std::uint64_t id, std::string_view result = R"({"tools":[]})") {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":)" + std::string(result) +
         "}";
}

// A handshake result with the fields initialize() needs. The protocol version given here is the
// one later requests must repeat in their mcp-protocol-version header.
std::string init_reply(std::uint64_t id) {
  return reply(id, R"({"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
                   R"("serverInfo":{"name":"fake","version":"1"}})");
}

// Gives each test its own token directory, loopback server and manual clock. A test adjusts
// config_ and pushes one script for each request it expects, in the order the requests will
// arrive, and only then makes a client and calls it.
class HttpMcp : public ::testing::Test {
 protected:
  HttpMcp() : clock_(WallTime(std::chrono::seconds(kClockNow))) {
    config_.url = server_.url("/mcp");
  }

  // Returned without a copy or move, so a test holds the very object built here and its destructor
  // runs once. That matters because dropping a client with a session sends a DELETE.
  HttpClient make() { return HttpClient("srv", config_, store(), clock_); }
  // Each call opens a new store on the same file. The test and the client therefore share tokens
  // through the disk alone, which lets a test check that a refreshed token was really saved.
  McpTokenStore store() const { return McpTokenStore(dir_.path() / "mcp_auth.toml"); }
  static McpOAuthConfig oauth() {
    McpOAuthConfig config;
    config.provider = "srv";
    return config;
  }

  // Saves a token that expires the given number of seconds after the clock's time. The token
  // endpoint is on the same loopback server, so a refresh shows up in requests() beside the MCP
  // calls and is told apart by its target, /token. The assertion here leaves only this helper: the
  // calling test goes on after a failure.
  void save_token(std::int64_t expires_in) {
    McpOAuthToken token;
    token.provider = "srv";
    token.access_token = "stored-access";
    token.refresh_token = "stored-refresh";
    token.expires_at = kClockNow + expires_in;
    token.client_id = "client";
    token.token_endpoint = server_.url("/token");
    ASSERT_TRUE(store().save_token("srv", token).has_value());
  }

  // A client is a local of the test body, so it is destroyed before these members and the server
  // is still running when its destructor sends the DELETE.
  TempDir dir_;
  LoopbackHttpServer server_;
  ManualClock clock_;
  HttpTransport config_;
};

// Follows one session through six requests. The server names the session abc at initialize and
// renames it def in the reply to request 2, so request 2 still carries abc while 3, 4 and the
// DELETE carry def.
TEST_F(HttpMcp, SendsTheSessionIdAndProtocolVersionTheServerGave) {
  server_.push(ConnectionScript::respond(
      200, init_reply(1), {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "abc"}}));
  // Answers the initialized notification, which initialize() sends by itself after reading the
  // handshake reply. Without this script the replies below would go to the wrong requests.
  server_.push(ConnectionScript::respond(202, ""));
  // The header name is in lower case here and in mixed case above, so the client has to match it
  // without regard to case.
  server_.push(ConnectionScript::respond(
      200, reply(2), {{"Content-Type", "application/json"}, {"mcp-session-id", "def"}}));
  server_.push(ConnectionScript::respond(200, reply(3), kJson));
  server_.push(ConnectionScript::respond(200, reply(4), kJson));
  // Answers the DELETE sent when the client goes out of scope.
  server_.push(ConnectionScript::respond(200, ""));
  {
    HttpClient client = make();
    EXPECT_EQ(client.status().state, ServerStatus::State::Disconnected);
    auto init = client.initialize();
    ASSERT_TRUE(init.has_value()) << init.error().message();
    EXPECT_EQ(init->server_info.name, "fake");
    EXPECT_EQ(client.status().state, ServerStatus::State::Connected);
    for (int i = 0; i < 3; ++i) {
      auto tools = client.list_tools();
      ASSERT_TRUE(tools.has_value()) << tools.error().message();
    }
  }
  // Dropping the client ends the session it holds.
  ASSERT_TRUE(server_.wait_for_requests(6));
  const auto requests = server_.requests();
  // What one request must look like. An absent session or version means the header must not be
  // sent at all, as on the initialize request, where neither is known yet.
  struct Expect {
    std::string method;
    std::optional<std::string> session;
    std::optional<std::string> version;
    std::string body_start;
  };
  // The body prefixes depend on the members being written in the order id, jsonrpc, method. They
  // stop after the method, so params are not checked.
  const std::vector<Expect> expected = {
      {"POST", std::nullopt, std::nullopt, R"({"id":1,"jsonrpc":"2.0","method":"initialize")"},
      {"POST", "abc", "2025-06-18", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"POST", "abc", "2025-06-18", R"({"id":2,"jsonrpc":"2.0","method":"tools/list"})"},
      {"POST", "def", "2025-06-18", R"({"id":3,"jsonrpc":"2.0","method":"tools/list"})"},
      {"POST", "def", "2025-06-18", R"({"id":4,"jsonrpc":"2.0","method":"tools/list"})"},
      {"DELETE", "def", "2025-06-18", ""},
  };
  ASSERT_EQ(requests.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(requests[i].target, "/mcp");
    EXPECT_EQ(requests[i].header("mcp-session-id"), expected[i].session);
    EXPECT_EQ(requests[i].header("mcp-protocol-version"), expected[i].version);
    EXPECT_TRUE(requests[i].body.starts_with(expected[i].body_start)) << requests[i].body;
    EXPECT_EQ(requests[i].header("authorization"), std::nullopt);
    if (expected[i].method == "POST") {
      EXPECT_EQ(requests[i].header("accept"), "application/json, text/event-stream");
      EXPECT_EQ(requests[i].header("content-type"), "application/json");
    }
  }
}

// The reply carries no session header, so there is nothing to end. This also shows that
// list_tools() works without initialize() before it, and that its request then has id 1.
TEST_F(HttpMcp, DroppingAClientWithoutASessionSendsNothing) {
  server_.push(ConnectionScript::respond(200, reply(1), kJson));
  {
    HttpClient client = make();
    ASSERT_TRUE(client.list_tools().has_value());
  }
  // Read after the block has closed, so a request or connection made by the destructor would be
  // counted.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.connections(), 1u);
}

// The stored token is good for an hour, so no refresh takes place, and without the configured
// header the request would carry Bearer stored-access. The odd letter case of the names shows that
// the replacement ignores case.
TEST_F(HttpMcp, ConfiguredHeadersTakeThePlaceOfTheClientsOwn) {
  save_token(3600);
  config_.oauth = oauth();
  config_.headers = {
      {"AUTHORIZATION", "Token fixed"}, {"accept", "application/json"}, {"X-Extra", "1"}};
  server_.push(ConnectionScript::respond(200, reply(1), kJson));
  HttpClient client = make();
  ASSERT_TRUE(client.list_tools().has_value());
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto sent = server_.requests()[0];
  EXPECT_EQ(sent.header("authorization"), "Token fixed");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("x-extra"), "1");
  std::size_t accepts = 0;
  // Goes through the raw header list, since a lookup by name gives one value and would hide a
  // second Accept. Both spellings count: the client's own and the configured one.
  for (const auto& [name, value] : sent.headers) accepts += name == "Accept" || name == "accept";
  EXPECT_EQ(accepts, 1u);
}

// The same 401 gives two messages: with OAuth configured the user is told to log in, without it
// the status and body are shown. The redirect fails like any other status, and its Location is not
// requested.
TEST_F(HttpMcp, StatusesOtherThanSuccessFailWithTheirText) {
  struct Case {
    const char* label;
    int status;
    HeaderList headers;
    bool oauth;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"401 without OAuth", 401, {}, false, "MCP server srv returned HTTP 401 Unauthorized: nope"},
      {"403 without OAuth", 403, {}, false, "MCP server srv returned HTTP 403 Forbidden: nope"},
      {"401 with OAuth",
       401,
       {},
       true,
       "MCP server srv requires OAuth; run `vintrel mcp login srv` or `/mcp login srv`"},
      {"404", 404, {}, false, "MCP server srv returned HTTP 404 Not Found: nope"},
      {"a redirect is not followed",
       302,
       {{"Location", "/elsewhere"}},
       true,
       "MCP server srv returned HTTP 302 Found: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The server is shared by all cases and keeps every request, so each case counts from where
    // the last one ended.
    const std::size_t before = server_.requests().size();
    if (c.oauth) {
      save_token(3600);
      config_.oauth = oauth();
    } else {
      // The configuration outlives a case, so OAuth left over from the case before must be
      // cleared.
      config_.oauth.reset();
    }
    server_.push(ConnectionScript::respond(c.status, "nope", c.headers));
    HttpClient client = make();
    auto tools = client.list_tools();
    ASSERT_FALSE(tools.has_value());
    EXPECT_EQ(tools.error().message(), c.error);
    const auto requests = server_.requests();
    // Exactly one more request: no retry after a 401 and no second request to the redirect's
    // target.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().header("authorization"),
              c.oauth ? std::optional<std::string>("Bearer stored-access") : std::nullopt);
  }
}

// The refresh margin lies between the two cases: 30 seconds left causes a refresh, 120 does not.
// Moving the margin outside that range breaks one of them.
TEST_F(HttpMcp, RefreshesATokenAboutToExpireBeforeTheRequest) {
  struct Case {
    const char* label;
    std::int64_t expires_in;
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {"expires in 30 seconds", 30, true},
      {"expires in 2 minutes", 120, false},
  };
  config_.oauth = oauth();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    save_token(c.expires_in);
    const std::size_t before = server_.requests().size();
    if (c.refreshed) {
      // Must be queued before the tools reply, because the client asks for the new token first and
      // sends the MCP request with it.
      server_.push(ConnectionScript::respond(
          200, R"({"access_token":"fresh-access","expires_in":3600,"token_type":"Bearer"})",
          kJson));
    }
    server_.push(ConnectionScript::respond(200, reply(1), kJson));
    HttpClient client = make();
    auto tools = client.list_tools();
    ASSERT_TRUE(tools.has_value()) << tools.error().message();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + (c.refreshed ? 2 : 1));
    EXPECT_EQ(requests.back().target, "/mcp");
    EXPECT_EQ(requests.back().header("authorization"),
              c.refreshed ? "Bearer fresh-access" : "Bearer stored-access");
    if (c.refreshed) {
      EXPECT_EQ(requests[before].target, "/token");
      auto saved = store().load_token("srv");
      // The outer check is that the file could be loaded, the inner one that it holds a token for
      // this server.
      ASSERT_TRUE(saved.has_value() && saved->has_value());
      EXPECT_EQ((*saved)->access_token, "fresh-access");
    }
  }
}

// With 30 seconds left the client tries to refresh, and the refusal ends the call. The one
// recorded request is the one to /token, so the old access token was not sent to the MCP endpoint.
TEST_F(HttpMcp, AFailedRefreshSendsNothingToTheServer) {
  config_.oauth = oauth();
  save_token(30);
  server_.push(ConnectionScript::respond(400, R"({"error":"invalid_grant"})", kJson));
  HttpClient client = make();
  auto tools = client.list_tools();
  ASSERT_FALSE(tools.has_value());
  EXPECT_EQ(tools.error().outermost(),
            "MCP server srv OAuth token is expired; run `vintrel mcp login srv`");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/token");
  // Searches the whole message, not just the outermost part checked above, so the refresh token
  // can't leak through an inner cause either.
  EXPECT_EQ(tools.error().message().find("stored-refresh"), std::string::npos);
}

// The limit is inclusive: 10485760 bytes pass and 10485761 fail. It is checked in two ways. A
// declared length is refused with its number, while a chunked body has no length to quote, so the
// client counts what arrives and reports only that it went over.
TEST_F(HttpMcp, BodiesAreReadUpToTenMebibytes) {
  // A JSON-RPC reply padded with white space to exactly `size` bytes.
  const auto padded = [](std::size_t size) {
    std::string body = reply(1);
    // White space after a JSON value is legal, so the padded body still parses and size alone
    // decides the outcome. A size below the reply's own length would cut it short.
    body.resize(size, ' ');
    return body;
  };
  const std::string limit = std::to_string(kMaxResponseBodyBytes);
  struct Case {
    const char* label;
    std::size_t size;
    bool declared;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"exactly the limit, declared", kMaxResponseBodyBytes, true, ""},
      {"exactly the limit, chunked", kMaxResponseBodyBytes, false, ""},
      {"one byte more, declared", kMaxResponseBodyBytes + 1, true,
       "MCP server srv response body exceeds limit: declared 10485761 bytes (max " + limit +
           " bytes)"},
      {"one byte more, chunked", kMaxResponseBodyBytes + 1, false,
       "MCP server srv response body exceeds limit: received more than " + limit + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string body = padded(c.size);
    if (c.declared) {
      server_.push(ConnectionScript::respond(200, body, kJson));
    } else {
      // Pieces of 1 MiB, the last one crossing the limit.
      std::vector<std::string> pieces;
      // A body at the limit gives ten pieces. One byte more gives an eleventh piece that holds a
      // single byte, so the overrun is noticed only at the very end.
      for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
        pieces.push_back(body.substr(at, 1 << 20));
      }
      server_.push(ConnectionScript::stream(200, pieces, kJson));
    }
    HttpClient client = make();
    auto tools = client.list_tools();
    if (c.error.empty()) {
      EXPECT_TRUE(tools.has_value()) << tools.error().message();
    } else {
      ASSERT_FALSE(tools.has_value());
      EXPECT_EQ(tools.error().message(), c.error);
    }
  }
}

// Tries each cut that leaves both halves non-empty, so a chunk may end inside a field name, a
// number or a CR LF pair. Each round makes a new client, which is why the reply's id can stay 1.
TEST_F(HttpMcp, FindsTheReplyInAnEventStreamSplitAtEveryByte) {
  // Mixes what a reader must cope with: both line endings, a comment, an id field, a notification
  // before the reply, and one reply spread over two data lines. Those lines are joined before
  // parsing, and the break falls between two members, where JSON allows white space.
  const std::string stream =
      "event: message\r\n"
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\r\n"
      "\r\n"
      ": a comment\n"
      "id: 7\n"
      "data: {\"id\":1,\"jsonrpc\":\"2.0\",\n"
      "data: \"result\":{\"tools\":[{\"name\":\"echo\",\"inputSchema\":{}}]}}\n"
      "\n";
  for (std::size_t split = 1; split < stream.size(); ++split) {
    SCOPED_TRACE(split);
    server_.push(ConnectionScript::stream(200, {stream.substr(0, split), stream.substr(split)},
                                          {{"Content-Type", "Text/Event-Stream; charset=utf-8"}}));
    HttpClient client = make();
    auto tools = client.list_tools();
    ASSERT_TRUE(tools.has_value()) << tools.error().message();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0].name, "echo");
  }
}

TEST_F(HttpMcp, UnreadableRepliesFailWithTheirContext) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    HeaderList headers;
    std::string error;
  };
  // The cases fail at successive stages: finding the event, parsing JSON, an error member in the
  // reply, a missing result, and a result that doesn't fit the method. The message names the
  // stage. The content type is reported in lower case though it was sent as Text/HTML.
  const std::vector<Case> cases = {
      {"no matching event", 200, "data: " + reply(9) + "\n\n", kEvents,
       "Failed to parse MCP SSE response from srv (first 200 bytes: data: " + reply(9) +
           "\n\n): event-stream contained no JSON-RPC response matching id 1"},
      {"not JSON-RPC",
       200,
       "<html>",
       {{"Content-Type", "Text/HTML"}},
       "Failed to parse MCP HTTP response from srv (content-type=text/html, first 200 bytes: "
       "<html>)"},
      {"an error reply", 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})", kJson,
       "MCP error Method not found (code -32601): "},
      {"no result", 200, R"({"id":1,"jsonrpc":"2.0"})", kJson, "MCP response missing result"},
      {"a result of the wrong shape", 200, reply(1, R"({"tools":7})"), kJson,
       "Failed to parse tools/list result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.push(ConnectionScript::respond(c.status, c.body, c.headers));
    HttpClient client = make();
    auto tools = client.list_tools();
    ASSERT_FALSE(tools.has_value());
    // Only the start is compared, because some messages go on with details of the underlying
    // cause.
    EXPECT_TRUE(tools.error().message().starts_with(c.error)) << tools.error().message();
  }
}

// Covers a failure to reach the server and a failure to understand it. In both, the state stays
// Connecting, neither back at Disconnected nor on to Connected.
TEST_F(HttpMcp, AFailedHandshakeLeavesTheClientConnecting) {
  struct Case {
    const char* label;
    std::string url;
    std::string error;
  };
  const std::uint16_t closed = kelvane::testing::closed_port();
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed) + "/mcp",
       "HTTP request to MCP server srv failed"},
      {"a bad result", "", "Failed to parse initialize result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.url.empty()) {
      config_.url = c.url;
    } else {
      config_.url = server_.url("/mcp");
      // A well-formed JSON-RPC reply whose result lacks the handshake fields, so the failure comes
      // from reading the result and not from the transport.
      server_.push(ConnectionScript::respond(200, reply(1, "{}"), kJson));
    }
    HttpClient client = make();
    auto init = client.initialize();
    ASSERT_FALSE(init.has_value());
    EXPECT_EQ(init.error().outermost(), c.error);
    EXPECT_EQ(client.status().state, ServerStatus::State::Connecting);
  }
}

TEST_F(HttpMcp, AnAbortEndsAHandshakeTheServerNeverAnswers) {
  // Shared by the script and the test, so the test can release the server if the abort doesn't
  // work.
  auto never = std::make_shared<kelvane::testing::Gate>();
  server_.push(ConnectionScript().read_request().wait(never));
  HttpClient client = make();
  // Runs on its own thread because it blocks until the abort. It holds the client by reference, so
  // the client is declared first and outlives the future.
  auto init = std::async(std::launch::async, [&client] { return client.initialize(); });
  // Makes sure the request has reached the server, so that the abort interrupts a wait already
  // under way and not a call that hasn't started.
  ASSERT_TRUE(server_.wait_for_requests(1));
  // The clock never moves: only the abort can end the wait for the answer.
  client.abort();
  // Measured in real time, since the manual clock stands still. If the limit passes, the gate is
  // opened; otherwise get() below would block for ever and the test would hang instead of failing.
  const bool at_once = init.wait_for(kelvane::testing::kRealTimeLimit) == std::future_status::ready;
  if (!at_once) never->open();  // let it end, then fail
  const auto result = init.get();
  EXPECT_TRUE(at_once) << "the handshake waited for the server";
  EXPECT_FALSE(result.has_value());
}

// Calls the parser directly, without a server. Events that don't match, even ones that aren't
// JSON, are passed over, so each failing case ends in the same error.
TEST(McpEventStream, PicksTheReplyWithTheRequestsId) {
  const std::string three = reply(3, R"({"n":3})");
  struct Case {
    const char* label;
    std::string body;
    bool found;
  };
  // Only the integer 3 matches: "3", 3.0 and -3 do not, and a reply inside an array is not looked
  // for. Field names must be exactly data, in lower case with the colon directly after. The end of
  // the text closes an event as an empty line does.
  const std::vector<Case> cases = {
      {"one event", "event: message\ndata: " + three + "\n\n", true},
      {"split over two data lines",
       "data: {\"id\":3,\ndata: \"jsonrpc\":\"2.0\",\"result\":{}}\n\n", true},
      {"after a notification",
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\ndata: " + three +
           "\n\n",
       true},
      {"after a reply to another id", "data: " + reply(4) + "\n\ndata: " + three + "\n\n", true},
      {"not closed by an empty line", "data: " + three, true},
      {"lines ending in CR LF", "event: message\r\ndata: " + three + "\r\n\r\n", true},
      {"data without a space", "data:" + three + "\n\n", true},
      {"only another id", "data: " + reply(4) + "\n\n", false},
      {"Data: is not a data line", "Data: " + three + "\n\n", false},
      {"data : is not a data line", "data : " + three + "\n\n", false},
      {"an array of replies", "data: [" + three + "]\n\n", false},
      {"a string id",
       R"(data: {"id":"3","jsonrpc":"2.0","result":{}})"
       "\n\n",
       false},
      {"an id with a fraction",
       R"(data: {"id":3.0,"jsonrpc":"2.0","result":{}})"
       "\n\n",
       false},
      {"a negative id",
       R"(data: {"id":-3,"jsonrpc":"2.0","result":{}})"
       "\n\n",
       false},
      {"not JSON", "data: {\n\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_sse_jsonrpc(c.body, 3);
    if (c.found) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(parsed->id, 3u);
      EXPECT_TRUE(parsed->result.has_value());
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(),
                "event-stream contained no JSON-RPC response matching id 3");
    }
  }
}

TEST(McpEverythingHttp, InitialisesListsAndCallsOverASession) {
  if (!stdfs::exists(reference_servers_dir() / "@modelcontextprotocol" / "server-everything")) {
    GTEST_SKIP() << "the MCP reference servers are not installed in " << reference_servers_dir()
                 << " (run scripts/setup)";
  }
  kelvane::testing::EverythingHttpServer server(reference_servers_dir() / "@modelcontextprotocol" /
                                                "server-everything" / "dist" / "index.js");
  // Checked before the URL is read, as the server runs as a separate program that may fail to
  // start.
  ASSERT_TRUE(server.ready());
  TempDir dir;
  HttpTransport config;
  config.url = server.url();
  // Used as the registry uses it: through the interface of every transport.
  const std::unique_ptr<McpClient> owned = std::make_unique<HttpClient>(
      "everything", config, McpTokenStore(dir.path() / "mcp_auth.toml"), Clock::real());
  McpClient& client = *owned;
  EXPECT_EQ(client.server_name(), "everything");
  auto init = client.initialize();
  ASSERT_TRUE(init.has_value()) << init.error().message();
  EXPECT_TRUE(init->capabilities.tools);
  EXPECT_FALSE(init->server_info.name.empty());
  EXPECT_EQ(client.status().state, ServerStatus::State::Connected);

  // The server refuses requests of an unknown session, so these show the session id is sent.
  auto tools = client.list_tools();
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  bool has_echo = false;
  for (const McpToolDefinition& tool : *tools) has_echo = has_echo || tool.name == "echo";
  EXPECT_TRUE(has_echo);

  Json arguments = Json::object();
  arguments["message"] = "over http";
  auto echoed = client.call_tool("echo", arguments);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  ASSERT_FALSE(echoed->content.empty());
  // Gives null when the first block is not text, so the assertion must come before the text is
  // read.
  const auto* text = std::get_if<ContentBlock::Text>(&echoed->content[0].form);
  ASSERT_NE(text, nullptr);
  // Looks for the message inside the text, since the server may put words of its own around it.
  EXPECT_NE(text->text.find("over http"), std::string::npos);

  auto missing = client.call_tool("no-such-tool", Json::object());
  // An unknown tool may be reported as a failed call or as a result marked as an error. Both are
  // accepted, and only a plain success fails the test.
  EXPECT_FALSE(missing.has_value() && !missing->is_error);
}

}  // namespace
}  // namespace vintrel::mcp
