/*
 * Follows a fetch from JSON arguments to the text handed back, in two layers. The
 * build_fetch_result tests pass in ready-made pages, so decoding, rendering, caps and wording are
 * checked without a network. The execute tests run the whole tool against a loopback server, whose
 * replies have to be pushed before the call that uses them. Expected outputs are mostly whole
 * texts, so the source line, the notes and their order are all fixed here.
 */
#include "engine/capabilities/tools/web/web_fetch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/web/url.h"
#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/tools/web/address_policy_for_tests.h"
#include "tests/support/encode.h"
#include "tests/support/loopback_http_server.h"

namespace vintrel::tools {
namespace {

using kelvane::testing::ConnectionScript;
using kelvane::testing::encode_as;
using kelvane::testing::LoopbackHttpServer;

// Starts with a full stop because it follows directly on the page's URL and ends that sentence.
constexpr std::string_view kNoReadableText =
    ".\n\nHint: If this page belongs to a specific platform (e.g. Hollect/GitHub issues, "
    "documentation databases, API specs), check if there is a dedicated skill listed under "
    "AVAILABLE SKILLS in the system prompt that can fetch it via API.";
// The count is 2 * 1024 * 1024, written out as a literal so that the wording is checked
// independently of kMaxBodyBytes. The leading blank line sets the note off from whatever text or
// note precedes it.
constexpr std::string_view kExceeded =
    "\n\n[Response exceeded 2097152 bytes — truncated before text extraction]";

kernel::ToolResult ok(std::string output) {
  return {.output = std::move(output)};
}
kernel::ToolResult error(std::string output) {
  return {.output = std::move(output), .is_error = true};
}

// The defaults describe a complete, successful HTML page, so a row names only what differs. The
// URL is fixed, which is why expected texts can spell it out.
FetchedPage page(std::string body, std::optional<std::string> content_type = "text/html",
                 std::uint16_t status = 200, bool body_cut = false) {
  return {.url = "https://example.com/p",
          .status = status,
          .content_type = std::move(content_type),
          .body = std::move(body),
          .body_cut = body_cut};
}

// A row runs through status, decoding, rendering, cap and notes. A failed status wins over the
// body: the 500 page has the text "oops", yet only the status and URL are reported.
TEST(BuildFetchResultTest, ConvertsCapsAndWordsThePage) {
  struct Case {
    std::string_view name;
    FetchedPage page;
    FetchRendering rendering;
    kernel::ToolResult expected;
  };
  constexpr std::string_view kHtml = "<h2>Title</h2><p>Body</p>";
  const std::string kFrom = "Content from https://example.com/p:\n\n";
  // Longer than the cap of 50000 but far below two mebibytes. The row that uses it sets body_cut
  // by hand, which shows that the note about a cut body follows the flag and not the length of the
  // body.
  const std::string kLong(60000, 'x');
  // Caps and totals count characters of the rendered text. "<p>words</p>" has 12 bytes but a total
  // of 5, so a cap of 5 adds no note. The JSON body has 2 spaces, 8 characters and a line break,
  // 11 in total, and a cap of 3 leaves the spaces and the brace. A cap of 0 still succeeds, with
  // the note alone.
  const Case cases[] = {
      {"plain text rendering", page(std::string(kHtml)), {}, ok(kFrom + "Title\nBody")},
      {"markdown rendering",
       page(std::string(kHtml)),
       {.markdown = true},
       ok(kFrom + "## Title\n\nBody")},
      {"non-HTML is used as decoded, untrimmed",
       page("  {\"a\": 1}\n", "application/json"),
       {.markdown = true},
       ok(kFrom + "  {\"a\": 1}\n")},
      {"the cap applies to non-HTML too",
       page("  {\"a\": 1}\n", "application/json"),
       {.max_chars = 3},
       ok(kFrom + "  {\n\n[Truncated at 3 chars, 11 total]")},
      {"a cap of 0",
       page("<p>words</p>"),
       {.max_chars = 0},
       ok(kFrom + "\n\n[Truncated at 0 chars, 5 total]")},
      {"exactly the cap", page("<p>words</p>"), {.max_chars = 5}, ok(kFrom + "words")},
      {"characters, not bytes",
       page("中文字", "text/plain; charset=utf-8"),
       {.max_chars = 2},
       ok(kFrom + "中文\n\n[Truncated at 2 chars, 3 total]")},
      {"a GBK page in Markdown",
       page(encode_as("GBK", "<h1>标题</h1><p>正文</p>"), "text/html; charset=gbk"),
       {.markdown = true},
       ok(kFrom + "# 标题\n\n正文")},
      {"a cut body",
       page("<p>kept</p>", "text/html", 200, true),
       {},
       ok(kFrom + "kept" + std::string(kExceeded))},
      {"a cut body and a cap: the truncation note first",
       page(kLong, "text/plain", 200, true),
       {.max_chars = 50000},
       ok(kFrom + std::string(50000, 'x') + "\n\n[Truncated at 50000 chars, 60000 total]" +
          std::string(kExceeded))},
      {"a failed status",
       page("oops", "text/plain", 500),
       {},
       error("web_fetch: HTTP 500 from https://example.com/p")},
      {"an empty body",
       page(""),
       {},
       error("web_fetch: empty response from https://example.com/p")},
      {"only scripts and styles",
       page("<script>x()</script><style>p{}</style>"),
       {},
       error("web_fetch: page fetched but no readable text at https://example.com/p" +
             std::string(kNoReadableText))},
      {"white space only",
       page(" \n\t", "text/plain"),
       {.markdown = true},
       error("web_fetch: page fetched but no readable text at https://example.com/p" +
             std::string(kNoReadableText))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_fetch_result(c.page, c.rendering), c.expected);
  }
}

// The header, the meta tag and detection from the bytes must all lead to the same text. A wrong
// choice of charset would garble the characters and fail the comparison.
TEST(BuildFetchResultTest, PagesOfEveryCharsetSourceComeOutAsTheirText) {
  // Long enough for the detector to be sure of the language.
  const std::string chinese =
      "北京是中华人民共和国的首都，也是全国的政治、文化和国际交往中心。这座城市有三千多年的建城史"
      "和八百多年的建都史，拥有众多的名胜古迹和丰富的文化遗产。";
  const std::string japanese =
      "東京は日本の首都であり、世界でも有数の大都市です。多くの人々がこの街で働き、生活しています。"
      "古い寺院や神社と近代的な高層ビルが共存しており、訪れる人々を魅了しています。";
  // Builds the page in UTF-8; rows for other charsets encode the finished page, markup included.
  // An empty head leaves the page silent about its charset.
  const auto html = [](std::string_view head, std::string_view title, std::string_view body) {
    return "<html><head>" + std::string(head) + "</head><body><h1>" + std::string(title) +
           "</h1><p>" + std::string(body) + "</p></body></html>";
  };
  struct Case {
    std::string_view name;
    FetchedPage page;
    std::string text;
    std::string markdown;
  };
  const std::string kFrom = "Content from https://example.com/p:\n\n";
  // The "detected" rows have neither a charset in the content type nor a meta tag, so the bytes
  // themselves are the only evidence. Plain text puts the heading and the paragraph on consecutive
  // lines, while Markdown separates them with a blank line.
  const Case cases[] = {
      {"GBK named by the header",
       page(encode_as("GBK", html("", "首都", chinese)), "text/html; charset=GBK"),
       "首都\n" + chinese, "# 首都\n\n" + chinese},
      {"GBK detected",
       page(encode_as("GBK", html("", "首都", chinese)), "text/html"),
       "首都\n" + chinese, "# 首都\n\n" + chinese},
      {"Shift_JIS named by the meta tag",
       page(encode_as("SHIFT_JIS", html("<meta charset=\"shift_jis\">", "東京", japanese)),
            "text/html"),
       "東京\n" + japanese, "# 東京\n\n" + japanese},
      {"Shift_JIS detected",
       page(encode_as("SHIFT_JIS", html("", "東京", japanese)), "text/html"),
       "東京\n" + japanese, "# 東京\n\n" + japanese},
      {"UTF-8 named by the meta tag",
       page(html("<meta charset=\"utf-8\">", "首都", chinese), "text/html"),
       "首都\n" + chinese, "# 首都\n\n" + chinese},
  };
  // Each page is rendered both ways, so a decoding step that worked for only one of the formats
  // would show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_fetch_result(c.page, {}), ok(kFrom + c.text));
    EXPECT_EQ(build_fetch_result(c.page, {.markdown = true}), ok(kFrom + c.markdown));
  }
}

TEST(WebFetchToolTest, DescribesItsArguments) {
  const WebFetchTool tool;
  EXPECT_EQ(tool.name(), "web_fetch");
  EXPECT_FALSE(tool.parallel_safe(R"({"url":"https://example.com"})"));
  EXPECT_FALSE(tool.risk(R"({"url":"https://example.com"})"));
  // Compared as dumped text, so the order of the members counts as well as the wording. Any edit
  // to a description or a new property must be repeated here.
  EXPECT_EQ(tool.parameters_schema().dump(),
            R"({"type":"object","properties":{"url":{"type":"string","description":"The http(s) )"
            R"(URL to fetch"},"max_chars":{"type":"integer","description":"Optional max )"
            R"(characters to return. Omit to get the full page (recommended for code/docs)."},)"
            R"("format":{"type":"string","enum":["text","markdown"],"description":"HTML )"
            R"(rendering: 'text' (default, plain) or 'markdown' (keeps )"
            R"(headings/links/lists/code). Ignored for non-HTML."}},"required":["url"]})");
}

// GoogleTest makes a new fixture object for each test, so the scripted replies and the connection
// count start afresh and a count of zero speaks for that test alone.
class WebFetchExecuteTest : public ::testing::Test {
 protected:
  // A tool that may reach this test's server and has no curl to fall back on.
  static WebFetchTool local_tool() {
    RetrieveOptions options;
    // Loopback is refused by default, as the guarded tool below shows, so the address of the test
    // server has to be exempted by name.
    options.guard.addresses = AddressPolicyForTests::exempting({IpAddress::v4(127, 0, 0, 1)});
    // This path cannot be started, so an outcome seen here comes from the tool's own retrieval and
    // not from a second attempt by a curl that happens to be installed.
    options.curl_program = "/nonexistent/vintrel-test-curl";
    return WebFetchTool(std::move(options));
  }

  // Builds a new tool for every call, so no tool state passes from one call to the next; only the
  // context and the server are shared within a test.
  kernel::ToolResult run(std::string_view arguments) {
    WebFetchTool tool = local_tool();
    return tool.execute(arguments, context_);
  }

  // `{"url":"<server url>"` followed by `rest`.
  std::string call(std::string_view path, std::string_view rest = "}") const {
    // Whatever is passed as rest has to bring its own leading comma and closing brace: a rest of
    // ,"format":"md"} adds a second member after the url. The default only closes the object. The
    // path goes in without JSON escaping, so it must not contain quotes.
    return R"({"url":")" + server_.url(path) + "\"" + std::string(rest);
  }

  LoopbackHttpServer server_;
  kernel::ToolContext context_;
};

TEST_F(WebFetchExecuteTest, RefusesArgumentsThatAreNotItsOwn) {
  struct Case {
    std::string_view arguments;
    std::string error;
  };
  const std::string expected = R"(. Expected {"url":"https://..."}.)";
  // Errors name the place from the root $, such as $.url. The value -1 is an integer and fails on
  // its range, whereas 1.5 already fails on its type, so the two get different wordings.
  const Case cases[] = {
      {"{}", "missing field `url` at $"},
      {R"({"url":5})", "invalid type at $.url: expected a string, found integer"},
      {R"({"url":"https://a.example","max_chars":-1})",
       "number out of range at $.max_chars: expected an unsigned 64-bit integer"},
      {R"({"url":"https://a.example","max_chars":1.5})",
       "invalid type at $.max_chars: expected an unsigned 64-bit integer, found number"},
      {R"({"url":"https://a.example","format":true})",
       "invalid type at $.format: expected a string, found boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const kernel::ToolResult result = run(c.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.output, "web_fetch: invalid arguments: " + c.error + expected);
  }
  // For text that is not JSON only the prefix is fixed, which leaves the parser's own message free
  // to change.
  const kernel::ToolResult broken = run("{not json");
  EXPECT_TRUE(broken.is_error);
  EXPECT_TRUE(broken.output.starts_with("web_fetch: invalid arguments: ")) << broken.output;
  EXPECT_EQ(server_.connections(), 0u);
}

// The three refusals come from successive stages: the text does not parse, the URL parses but has
// another scheme, and the scheme is fine but the address is guarded.
TEST_F(WebFetchExecuteTest, RefusesBadUrlsAndGuardedAddressesBeforeConnecting) {
  // The expected message is taken from Url::parse itself, so this checks that the tool passes the
  // reason on unchanged without repeating its wording.
  const auto parsed = Url::parse("no scheme here");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(run(R"({"url":"no scheme here"})"), error("web_fetch: invalid URL: " + parsed.error()));

  EXPECT_EQ(
      run(R"({"url":"file:///etc/passwd"})"),
      error("web_fetch blocked: scheme `file` not allowed — only http(s) URLs can be fetched"));

  WebFetchTool guarded;  // the product's own guard: loopback is private
  EXPECT_EQ(guarded.execute(call("/"), context_),
            error("web_fetch blocked: refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8) — "
                  "SSRF protection"));
  // The guarded call was aimed at this very server, so a count of zero shows that the refusal came
  // before any connection and not after one.
  EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(WebFetchExecuteTest, ChoosesTheRenderingFromTheFormat) {
  struct Case {
    std::string_view rest;
    std::string_view text;
  };
  // The format is trimmed and compared without regard to case, and "md" is short for Markdown. An
  // unknown name such as "html" falls back to plain text instead of failing, null counts as
  // absent, and a field the tool does not know is ignored.
  const Case cases[] = {
      {R"(,"format":" Markdown "})", "## Title\n\nBody"},
      {R"(,"format":"md"})", "## Title\n\nBody"},
      {R"(,"format":"markdown","extra":[1]})", "## Title\n\nBody"},
      {R"(,"format":"html"})", "Title\nBody"},
      {R"(,"format":null,"max_chars":null})", "Title\nBody"},
      {"}", "Title\nBody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    // The server is shared by all rows, so each row pushes exactly the one reply that its own call
    // uses up.
    server_.push(ConnectionScript::respond(200, "<h2>Title</h2><p>Body</p>",
                                           {{"Content-Type", "text/html; charset=utf-8"}}));
    EXPECT_EQ(run(call("/doc", c.rest)),
              ok("Content from " + server_.url("/doc") + ":\n\n" + std::string(c.text)));
  }
}

// The body length lies between the cap and the request: had the 100000 been honoured, all 60000
// characters would come back without a note.
TEST_F(WebFetchExecuteTest, CapsAtFiftyThousandCharactersWhateverIsAsked) {
  server_.push(
      ConnectionScript::respond(200, std::string(60000, 'y'), {{"Content-Type", "text/plain"}}));
  EXPECT_EQ(run(call("/big", R"(,"max_chars":100000})")),
            ok("Content from " + server_.url("/big") + ":\n\n" + std::string(50000, 'y') +
               "\n\n[Truncated at 50000 chars, 60000 total]"));
}

// The two replies are used in the order they were pushed. The relative Location is resolved
// against the first URL, and the result names /moved, the address the text really came from.
TEST_F(WebFetchExecuteTest, NamesTheFinalUrlOfARedirect) {
  server_.push(ConnectionScript::respond(302, "", {{"Location", "/moved"}}));
  server_.push(ConnectionScript::respond(200, "arrived", {{"Content-Type", "text/plain"}}));
  EXPECT_EQ(run(call("/start")), ok("Content from " + server_.url("/moved") + ":\n\narrived"));
}

// Both replies are complete HTTP exchanges whose failure lies in what they say. An empty body is
// an error even with status 200.
TEST_F(WebFetchExecuteTest, PassesRetrievalFailuresOn) {
  server_.push(ConnectionScript::respond(404, "missing"));
  EXPECT_EQ(run(call("/gone")), error("web_fetch: HTTP 404 from " + server_.url("/gone")));
  server_.push(ConnectionScript::respond(200, ""));
  EXPECT_EQ(run(call("/empty")), error("web_fetch: empty response from " + server_.url("/empty")));
}

// The server sends 1000 bytes more than the limit. The cut comes first, so the total is 2097152
// and not 2098152; each z is one byte and one character, which makes the two counts comparable.
// The cap of 10 is applied to what was kept, and its note precedes the one about the cut.
TEST_F(WebFetchExecuteTest, NotesABodyCutAtTwoMebibytesAfterTheCharacterCap) {
  server_.push(ConnectionScript::respond(200, std::string(kMaxBodyBytes + 1000, 'z'),
                                         {{"Content-Type", "text/plain"}}));
  EXPECT_EQ(run(call("/huge", R"(,"max_chars":10})")), ok("Content from " + server_.url("/huge") +
                                                          ":\n\nzzzzzzzzzz\n\n[Truncated at 10 "
                                                          "chars, 2097152 total]" +
                                                          std::string(kExceeded)));
}

}  // namespace
}  // namespace vintrel::tools
