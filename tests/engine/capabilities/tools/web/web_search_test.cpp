/*
 * Checks the search tool's two back ends, a hosted endpoint that replies with event-stream data
 * and a results page read as HTML, by the requests they send and the texts they make of the
 * replies. hosted_tool and page_tool point the matching base URL at a loopback server; a test
 * pushes a scripted reply, runs execute and then looks at the recorded request or the result. The
 * timeout test also replaces the clock, so no real waiting is involved. The last tests call the
 * parsers and the key lookup directly, without a server.
 */
#include "engine/capabilities/tools/web/web_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/watched_clock.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::Gate;
using kelvane::testing::HeaderList;
using kelvane::testing::LoopbackHttpServer;
using kelvane::testing::ScopedEnv;
using kelvane::testing::WatchedClock;

// Opens with a blank line because it is appended straight to a failure message. It belongs to
// searches that failed; arguments that could not be read are reported without it.
constexpr std::string_view kHint =
    "\n\nIf web search keeps failing here (blocked / unreachable network) and a `web-access` "
    "skill is listed under Available Skills, call it to perform this via a real browser instead "
    "of retrying web_search.";
// Distinctive enough for a search through an output to prove that it is absent. It has only
// letters, digits and hyphens, which need no escaping in a query, so the expected target can be
// built by plain concatenation.
constexpr std::string_view kKey = "exa-key-7f3a9c";

const HeaderList kEventStream = {{"Content-Type", "text/event-stream"}};

std::string with_hint(std::string_view message) {
  return std::string(message) + std::string(kHint);
}

// Wraps the content in a JSON-RPC reply and sends it as one event, ended by the blank line. The
// dumped JSON has to stay on a single line, since a line break would end the data field early.
std::string data_line(const json::Json& content) {
  json::Json event = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"content", content}}}};
  return "data: " + json::dump(event) + "\n\n";
}

json::Json text_items(const std::vector<std::string>& texts) {
  // Starts as an explicit array so that an empty list of texts gives [] and not null.
  json::Json items = json::Json::array();
  for (const std::string& text : texts) items.push_back({{"type", "text"}, {"text", text}});
  return items;
}

// The base has no path of its own, and requests arrive at /mcp. Pass std::nullopt to search
// without a key; leaving the argument out means using kKey.
WebSearchTool hosted_tool(const LoopbackHttpServer& server,
                          std::optional<std::string> key = std::string(kKey)) {
  return WebSearchTool(std::move(key), false,
                       WebSearchOptions{.endpoints = {.hosted_base = server.url("")}});
}

WebSearchTool page_tool(const LoopbackHttpServer& server) {
  // The flag, not the missing key, selects the results page: hosted_tool also works without a key
  // as long as the flag is false. Requests to this base arrive at /html/.
  return WebSearchTool(std::nullopt, true,
                       WebSearchOptions{.endpoints = {.results_page_base = server.url("/")}});
}

// The count is held between 1 and 20 and is 8 when absent, so 0 is sent as 1 and 50 as 20.
// Arguments may also be an array of query and count, which must give the same request.
TEST(WebSearchToolTest, HostedRequestIsOneToolsCallWithTheClampedCount) {
  struct Case {
    std::string_view name;
    std::string arguments;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"default", R"({"query":"rust async"})", 8},
      {"zero becomes one", R"({"query":"rust async","max_results":0})", 1},
      {"above twenty becomes twenty", R"({"query":"rust async","max_results":50})", 20},
      {"positional form", R"(["rust async",3])", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row makes the recorded request at index 0 the one this row sent.
    LoopbackHttpServer server;
    server.push(ConnectionScript::respond(200, data_line(text_items({"hit"})), kEventStream));
    WebSearchTool tool = hosted_tool(server);
    const kernel::ToolResult result = tool.execute(c.arguments, kernel::ToolContext{});
    EXPECT_FALSE(result.is_error) << result.output;

    // Exactly one request: the call is sent without a handshake before it and without a retry
    // after it.
    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    // The key travels in the query string, so any message that quoted the full URL would expose
    // it. This is why the failure tests below search for it.
    EXPECT_EQ(request.target, "/mcp?exaApiKey=" + std::string(kKey));
    EXPECT_EQ(request.header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(request.header("content-type"), "application/json");
    EXPECT_EQ(request.header("user-agent"), std::string(kSearchUserAgent));
    const json::Json expected = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params",
         {{"name", "web_search_exa"},
          {"arguments", {{"query", "rust async"}, {"numResults", c.count}}}}}};
    // Compared as dumped text, so a change in the order of the members would also fail here.
    EXPECT_EQ(request.body, json::dump(expected));
  }
}

TEST(WebSearchToolTest, HostedRequestWithoutKeyHasNoQuery) {
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(200, data_line(text_items({"hit"})), kEventStream));
  WebSearchTool tool = hosted_tool(server, std::nullopt);
  EXPECT_FALSE(tool.execute(R"({"query":"q"})", kernel::ToolContext{}).is_error);
  ASSERT_EQ(server.requests().size(), 1u);
  // Without a key the parameter is left out altogether, not sent with an empty value.
  EXPECT_EQ(server.requests()[0].target, "/mcp");
}

TEST(WebSearchToolTest, HostedRepliesBecomeResultsOrTheirFailureTexts) {
  // Trimming has to come before the cut to 500. After trimming, the first 500 characters are all
  // x; cutting first would spend two of them on the leading spaces and leave only 498. The y tail
  // would show a cut that came too late.
  const std::string long_body = "  " + std::string(550, 'x') + std::string(50, 'y') + "\n";
  struct Case {
    std::string_view name;
    ConnectionScript reply;
    kernel::ToolResult expected;
  };
  // Comment, event, id and retry lines are passed over. The first data line has only empty texts
  // and is skipped, the second supplies C, and D is not added because the search ends at the first
  // event with text.
  const std::string two_events = ": keep-alive\nevent: message\nid: 7\nretry: 10\n" +
                                 data_line(text_items({"", ""})) + data_line(text_items({"C"})) +
                                 data_line(text_items({"D"}));
  // Valid JSON with a usable text, but not on a data line, so it is not taken as a result; the
  // failure reports its size instead.
  const std::string no_data = R"({"result":{"content":[{"text":"A"}]}})";
  // An error body is trimmed and follows the status after a colon; when nothing is left after
  // trimming, the colon goes too. The texts of one event are joined by a blank line.
  const Case cases[] = {
      {"first event's texts joined",
       ConnectionScript::stream(200, {data_line(text_items({"A", "B"}))}, kEventStream),
       {.output = "Search results for \"q\":\n\nA\n\nB"}},
      {"empty texts skip to the next event",
       ConnectionScript::respond(200, two_events, kEventStream),
       {.output = "Search results for \"q\":\n\nC"}},
      {"no data line counts the bytes",
       ConnectionScript::respond(200, no_data, {{"Content-Type", "application/json"}}),
       {.output = with_hint("Exa web search returned no usable results for 'q' (" +
                            std::to_string(no_data.size()) + " bytes received)."),
        .is_error = true}},
      {"rate limited with a body",
       ConnectionScript::respond(429, " slow down \n"),
       {.output = with_hint("Exa web search: HTTP 429 for 'q': slow down"), .is_error = true}},
      {"rate limited with a blank body",
       ConnectionScript::respond(429, " \n\t"),
       {.output = with_hint("Exa web search: HTTP 429 for 'q'"), .is_error = true}},
      {"long error body is cut to 500 characters",
       ConnectionScript::respond(500, long_body),
       {.output = with_hint("Exa web search: HTTP 500 for 'q': " + std::string(500, 'x')),
        .is_error = true}},
      {"an echoed key is masked",
       ConnectionScript::respond(401, "invalid key " + std::string(kKey)),
       {.output = with_hint("Exa web search: HTTP 401 for 'q': invalid key ***"),
        .is_error = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.push(c.reply);
    WebSearchTool tool = hosted_tool(server);
    EXPECT_EQ(tool.execute(R"({"query":"q"})", kernel::ToolContext{}), c.expected);
  }
}

TEST(WebSearchToolTest, HostedTransportFailureNamesTheHostButNeverTheKey) {
  LoopbackHttpServer server;
  // The connection is reset after the request was read but before any status line, so this counts
  // as failing to reach the host and not as a bad reply.
  server.push(ConnectionScript().read_request().reset());
  WebSearchTool tool = hosted_tool(server);
  const kernel::ToolResult result = tool.execute(R"({"query":"q"})", kernel::ToolContext{});
  EXPECT_TRUE(result.is_error);
  // Only the beginning is fixed, since the reason after the colon comes from the transport and may
  // differ between systems.
  EXPECT_TRUE(result.output.starts_with("Exa web search could not reach 127.0.0.1 for 'q': "))
      << result.output;
  EXPECT_TRUE(result.output.ends_with(kHint));
  EXPECT_EQ(result.output.find(kKey), std::string::npos) << result.output;
}

TEST(WebSearchToolTest, HostedReadFailureIsWordedWithoutTheKey) {
  LoopbackHttpServer server;
  // The status and one chunk arrive before the reset, so the failure happens while the body is
  // being read and gets a different wording from a host that could not be reached.
  server.push(ConnectionScript().read_request().head(200, kEventStream).chunk(": first\n").reset());
  WebSearchTool tool = hosted_tool(server);
  const kernel::ToolResult result = tool.execute(R"({"query":"q"})", kernel::ToolContext{});
  EXPECT_TRUE(result.is_error);
  EXPECT_TRUE(result.output.starts_with("Exa web search: failed to read response: "))
      << result.output;
  EXPECT_EQ(result.output.find(kKey), std::string::npos) << result.output;
}

TEST(WebSearchToolTest, ARequestGivesUpAfterTwentyFiveSecondsOnItsClock) {
  using std::chrono::seconds;
  LoopbackHttpServer server;
  // The gate is not opened anywhere in this test, so the server does not answer and only the clock
  // can end the call.
  auto never = std::make_shared<Gate>();
  server.push(ConnectionScript().read_request().wait(never));
  WatchedClock clock;
  WebSearchTool tool(
      std::string(kKey), false,
      WebSearchOptions{.endpoints = {.hosted_base = server.url("")}, .clock = &clock});
  kernel::ToolResult result;
  // execute blocks until the timeout, so it needs a thread of its own, and the result may be read
  // only after the join. The thread is declared after everything it uses, so it is also joined
  // before those objects are destroyed.
  std::jthread call([&] { result = tool.execute(R"({"query":"q"})", kernel::ToolContext{}); });
  ASSERT_TRUE(server.wait_for_requests(1));
  // The timer has to be pending before the clock moves. If the clock advanced first, the deadline
  // would be counted from the later time and the call would still be waiting after 25 seconds.
  ASSERT_TRUE(clock.wait_for_pending(1));
  // 24 seconds must leave the call waiting and one more must end it, which pins the limit at 25
  // from both sides.
  clock.advance(seconds(24));
  ASSERT_TRUE(clock.wait_for_pending(1));  // still waiting
  clock.advance(seconds(1));
  call.join();
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.output,
            with_hint("Exa web search could not reach 127.0.0.1 for 'q': operation timed out"));
}

TEST(WebSearchToolTest, ReplyBodyIsReadOnlyUpToTheCap) {
  // The only usable event lies past the cap, so it is never read.
  const std::string filler = ": " + std::string(kMaxSearchReplyBytes, 'f') + "\n";
  LoopbackHttpServer server;
  server.push(
      ConnectionScript::stream(200, {filler, data_line(text_items({"late"}))}, kEventStream));
  WebSearchTool tool = hosted_tool(server);
  EXPECT_EQ(tool.execute(R"({"query":"q"})", kernel::ToolContext{}),
            (kernel::ToolResult{.output = with_hint("Exa web search returned no usable results for "
                                                    "'q' (" +
                                                    std::to_string(kMaxSearchReplyBytes) +
                                                    " bytes received)."),
                                .is_error = true}));
}

TEST(WebSearchToolTest, UnreadableArgumentsFailWithoutTheHint) {
  struct Case {
    std::string_view name;
    std::string arguments;
    std::string expected;
  };
  // Only the first row fixes the whole message. The other two give just the prefix and leave the
  // parser's reason open.
  const Case cases[] = {
      {"no query", "{}",
       R"(web_search: invalid arguments: missing field `query` at $. Expected {"query":"..."}.)"},
      {"negative count", R"({"query":"q","max_results":-1})", R"(web_search: invalid arguments: )"},
      {"not JSON", "query=q", R"(web_search: invalid arguments: )"},
  };
  LoopbackHttpServer server;
  WebSearchTool tool = hosted_tool(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kernel::ToolResult result = tool.execute(c.arguments, kernel::ToolContext{});
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.starts_with(c.expected)) << result.output;
    // The hint would come after this sentence, so ending with it also proves that the hint was not
    // added.
    EXPECT_TRUE(result.output.ends_with(R"(. Expected {"query":"..."}.)")) << result.output;
  }
  // The tool points at this server, so zero connections show that the arguments are checked before
  // any request is made.
  EXPECT_EQ(server.connections(), 0u);
}

TEST(WebSearchToolTest, ResultsPageIsPostedAsAFormAndListed) {
  // The three links cover a protocol-relative address, which gets https, a local one, which is
  // dropped, and a complete one. Numbers are given only to links that are kept, so "Second" is
  // number 2. Having no snippet, it still gets its indented third line, left blank.
  const std::string page =
      R"(<div><a rel="nofollow" class="result__a" href="//example.com/a">First &amp; best</a>)"
      R"(<a class="result__snippet" href="x">About <b>a</b></a></div>)"
      R"(<div><a class="result__a" href="/local">Local</a></div>)"
      R"(<div><a class="result__a" href="https://example.org/b">Second</a></div>)";
  LoopbackHttpServer server;
  server.push(ConnectionScript::respond(200, page, {{"Content-Type", "text/html"}}));
  WebSearchTool tool = page_tool(server);
  EXPECT_EQ(
      tool.execute(R"({"query":"a b&c"})", kernel::ToolContext{}),
      (kernel::ToolResult{.output = "Search results for \"a b&c\":\n\n"
                                    "1. First & best\n   https://example.com/a\n   About a\n\n"
                                    "2. Second\n   https://example.org/b\n   \n\n"}));
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/html/");
  // Form encoding turns the space into + and the ampersand into %26. Sent as it is, the ampersand
  // would start a second field and cut the query to "a b".
  EXPECT_EQ(request.body, "q=a+b%26c");
  EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
}

TEST(WebSearchToolTest, ResultsPageFailuresCarryTheHint) {
  const std::string empty_page = "<html><body>nothing here</body></html>";
  struct Case {
    std::string_view name;
    ConnectionScript reply;
    std::string expected;
  };
  // A page that loads but has no hits is an error too, and its size is reported. The body of a
  // failed status follows that status.
  const Case cases[] = {
      {"no hit", ConnectionScript::respond(200, empty_page),
       with_hint("web_search: no results for 'q' (" + std::to_string(empty_page.size()) +
                 " bytes received)")},
      {"failed status", ConnectionScript::respond(403, "blocked"),
       with_hint("web_search: HTTP 403 from DuckDuckGo: blocked")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.push(c.reply);
    WebSearchTool tool = page_tool(server);
    EXPECT_EQ(tool.execute(R"({"query":"q"})", kernel::ToolContext{}),
              (kernel::ToolResult{.output = c.expected, .is_error = true}));
  }

  // Tested apart from the table because the middle of the message is the transport's own reason,
  // so only its beginning and its end can be compared.
  LoopbackHttpServer server;
  server.push(ConnectionScript().read_request().reset());
  WebSearchTool tool = page_tool(server);
  const kernel::ToolResult result = tool.execute(R"({"query":"q"})", kernel::ToolContext{});
  EXPECT_TRUE(result.output.starts_with("web_search: request failed for 'q': ")) << result.output;
  EXPECT_TRUE(result.output.ends_with("." + std::string(kHint))) << result.output;
}

TEST(ParseExaSseTest, TakesTheFirstEventWithText) {
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<std::string> expected;
  };
  // The space after "data:" is optional, and a carriage return at the end of the line does no
  // harm. Items without a string text and lines with broken JSON are skipped, so the search goes
  // on to the next candidate. When nothing is found the result is empty, not an empty string.
  const Case cases[] = {
      {"carriage returns",
       "data: " + json::dump({{"result", {{"content", text_items({"A"})}}}}) + "\r\n", "A"},
      {"non-text items skipped",
       "data:" +
           json::dump(
               {{"result", {{"content", json::Json::array({1, {{"text", 2}}, {{"text", "B"}}})}}}}),
       "B"},
      {"broken JSON then text", "data: {nope\n" + data_line(text_items({"C"})), "C"},
      {"content not an array", "data: {\"result\":{\"content\":\"x\"}}\n", std::nullopt},
      {"short line", "data:\n", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_exa_sse(c.body), c.expected);
  }
}

TEST(ParseDdgResultsTest, BuildsUrlsTitlesAndSnippets) {
  // Inserts the link and the title without escaping, so a row can pass markup as a title.
  const auto hit = [](std::string_view href, std::string_view title) {
    return R"(<a class="result__a" href=")" + std::string(href) + R"(">)" + std::string(title) +
           "</a>";
  };
  struct Case {
    std::string_view name;
    std::string page;
    std::size_t limit;
    std::vector<SearchResult> expected;
  };
  // For a redirect link the uddg value is cut at the next & and percent-decoded, which turns
  // %E4%B8%AD into one character. A snippet counts only if it starts near its link: 100 spaces
  // between them are accepted, kSnippetWindowBytes are too many, and the result is then kept with
  // an empty snippet.
  const Case cases[] = {
      {"protocol-relative link", hit("//host/x", "T"), 8, {{"T", "https://host/x", ""}}},
      {"redirect link decoded",
       hit("//duckduckgo.com/l/?uddg=https%3A%2F%2Fhost%2F%E4%B8%AD&rut=abc", "T"),
       8,
       {{"T", "https://host/中", ""}}},
      {"local link dropped", hit("/local", "T"), 8, {}},
      {"title of tags only dropped", hit("https://h/x", "<b> </b>"), 8, {}},
      {"no href dropped", R"(<a class="result__a">T</a>)", 8, {}},
      {"snippet within the window",
       hit("https://h/x", " T ") + std::string(100, ' ') +
           R"(<a class="result__snippet" href="y">S &amp;lt; <b>x</b></a>)",
       8,
       {{"T", "https://h/x", "S < x"}}},
      {"snippet past the window",
       hit("https://h/x", "T") + std::string(kSnippetWindowBytes, ' ') +
           R"(<a class="result__snippet">S</a>)",
       8,
       {{"T", "https://h/x", ""}}},
      {"limit stops the scan",
       hit("https://h/1", "A") + hit("https://h/2", "B"),
       1,
       {{"A", "https://h/1", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ddg_results(c.page, c.limit), c.expected);
  }
}

TEST(StripTagsAndEntitiesTest, DropsTagsThenDecodesInOrder) {
  struct Case {
    std::string_view html;
    std::string_view expected;
  };
  // Tags go before entities are decoded, so the decoded <b> in the second row survives as text.
  // &amp; is decoded before &lt;, which takes "&amp;lt;" through "&lt;" to "<". A lone > is
  // dropped even outside a tag, leaving the two spaces around it.
  const Case cases[] = {
      {"<b>bold</b> text", "bold text"},
      {"a &lt;b&gt; &quot;c&quot; &#x27;d&#39;&nbsp;e", "a <b> \"c\" 'd' e"},
      {"&amp;lt;", "<"},
      {"x > y", "x  y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(strip_tags_and_entities(c.html), c.expected);
  }
}

TEST(ExaApiKeyTest, ReadsTheVariableUntrimmedUnlessBlank) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  // A value of white space only, or one that is not valid UTF-8, counts as unset. Otherwise the
  // value comes back exactly as it is, spaces included: trimming serves only to decide whether it
  // is blank.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {" \t", std::nullopt},
      {"\xFF\xFE", std::nullopt},
      {" key ", " key "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Has to be in place before the key is read and lasts until the end of the row. An empty
    // optional stands for a variable that is not set, which differs from one set to blanks.
    ScopedEnv env("EXA_API_KEY", c.value);
    EXPECT_EQ(exa_api_key(), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::tools
