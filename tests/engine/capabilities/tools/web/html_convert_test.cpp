/*
 * Checks two renderings of HTML, as plain text and as Markdown, and the string helpers that go
 * with them. Both renderings cut out scripts, styles, head, nav and footer and accept broken
 * markup, so many cases fix what survives an unclosed tag or comment. The helper tables account
 * for converter results: strip_element shows the rule behind the nested nav case, and
 * pick_dominant_code_block shows when a page shrinks to its code alone.
 */
#include "engine/capabilities/tools/web/html_convert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::tools {
namespace {

struct ConversionCase {
  std::string_view name;
  std::string html;
  std::string expected;
};

// What both renderings agree on: the furniture cut out before anything else.
TEST(HtmlConversionTest, BothModesCutScriptsStylesHeadNavAndFooter) {
  // In the nested nav case the cut runs from the first <nav> to the first </nav> and leaves
  // y</nav>z; the stray closing tag is then dropped, giving yz.
  const ConversionCase cases[] = {
      {"script before a paragraph", "<script>a</script><p>Hi</p>", "Hi"},
      {"names in any case", "<Script>x</SCRIPT>y", "y"},
      {"a header element is not the head", "<header>Top</header>", "Top"},
      {"the head goes", "<head><title>T</title></head>Body", "Body"},
      {"an unclosed script swallows the rest", "a<script>x<p>more</p>", "a"},
      {"a closing tag with a space does not close", "a<script>x</script >y", "a"},
      {"style, nav and footer", "<style>p{}</style>A<nav>menu</nav>B<footer>(c)</footer>", "AB"},
      {"nesting is not counted", "<nav><nav>x</nav>y</nav>z", "yz"},
      {"only scripts and styles", "<script>1</script> <style>2</style>", ""},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One expected value serves both modes, so a new case here must avoid headings, lists and
    // emphasis, which only Markdown marks.
    EXPECT_EQ(html_to_text(c.html), c.expected);
    EXPECT_EQ(html_to_markdown(c.html), c.expected);
  }
}

TEST(HtmlToTextTest, BreaksBlocksDropsTagsAndTidiesLines) {
  // Tags must go before entities are decoded, or &lt;b&gt; would turn into a tag and vanish. A <
  // opens a tag whatever follows it, so a < b loses everything after the a.
  const ConversionCase cases[] = {
      {"two divs", "<div>a</div><div>b</div>", "a\nb"},
      {"blank lines between paragraphs become one", "<p>x</p>\n\n\n<p>y</p>", "x\n\ny"},
      {"a stray > goes, the spaces stay", "a > b", "a  b"},
      {"entities decoded after the tags are gone", "&lt;b&gt;", "<b>"},
      {"lines are trimmed, even in pre", "<pre>  code</pre>", "code"},
      {"inline tags drop without a break", "x <b>bold</b> y", "x bold y"},
      {"self-closing and attribute forms break", "a<br/>b<br>c<p class=x>d", "a\nb\nc\nd"},
      {"a longer name is not the element", "<p>x<param>y", "xy"},
      {"a block tag left open drops the rest", "a<p class", "a"},
      {"a < without a later > drops the rest", "a < b", "a"},
      {"carriage returns and blank ends", "\r\n  a \r\n\r\n\r\n b\t\r\n\r\n", "a\n\nb"},
      {"white space inside a line stays", "<li>a   b</li>", "a   b"},
      {"headings and table rows", "<h1>T</h1><tr><td>1</td><td>2</td></tr>", "T\n12"},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.html), c.expected);
  }
}

TEST(HtmlToMarkdownTest, RendersHeadingsListsEmphasisLinksAndCode) {
  // A closing anchor ends the innermost open one: in <a href=/o>o<a>i</a>!</a> the first </a>
  // belongs to the anchor without href and adds nothing, and the second completes the link to /o.
  // Unlike in plain text, a < with no > after it is kept.
  const ConversionCase cases[] = {
      {"heading then paragraph", "<h2>Title</h2><p>Body</p>", "## Title\n\nBody"},
      {"list items on consecutive lines", "<ul><li>a</li><li>b</li></ul>", "- a\n- b"},
      {"link", "<a href='/x'>link</a>", "[link](/x)"},
      {"link attribute in capitals", "<a HREF='/x'>link</a>", "[link](/x)"},
      {"anchor without href", "<a name='n'>text</a>", "text"},
      {"href entities decoded", "<a href=\"/q?a=1&amp;b=2\">q</a>", "[q](/q?a=1&b=2)"},
      {"nested anchors close in order", "<a href=/o>o<a>i</a>!</a>", "[oi!](/o)"},
      {"a closing anchor without an opening one", "x</a>y", "xy"},
      {"bold and italic", "<b>x</b> <i>y</i>", "**x** *y*"},
      {"strong and em", "<strong>s</strong><em>e</em>", "**s***e*"},
      {"inline code", "<code>x</code>", "`x`"},
      {"pre keeps indentation and entities", "<pre><code>a\n  b &lt;c&gt;</code></pre>",
       "```\na\n  b <c>\n```"},
      {"text collapses white space", "<p>a \n\t b</p>", "a b"},
      {"a lone space is kept once", "<b>x</b> \n <i>y</i>", "**x** *y*"},
      {"a space at the start is dropped", " <p>x</p>", "x"},
      {"br breaks the line", "a<br>b<br/>c", "a\nb\nc"},
      {"heading levels", "<h1>a</h1><h6>b</h6>", "# a\n\n###### b"},
      {"at most one blank line", "<p>a</p><div></div><p>b</p>", "a\n\nb"},
      {"comments vanish even with >", "<!-- a > b -->c", "c"},
      {"an unclosed comment swallows the rest", "a<!-- b <p>c</p>", "a"},
      {"declarations and instructions vanish", "<!DOCTYPE html><?xml version='1'?>x", "x"},
      {"an unmatched < stays as text", "a <b", "a <b"},
      {"only trailing white space of lines goes", "<p>a </p><p> b</p>", "a\n\n b"},
      {"entity decoded once", "&amp;lt;", "&lt;"},
      {"unknown tags render their text", "<span>s</span><td>t</td>", "st"},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_markdown(c.html), c.expected);
  }
}

TEST(DecodeEntitiesTest, DecodesTheFixedSetOnce) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Decoding is a single pass, so &amp;lt; gives &lt; and not <. A lone & is copied and the scan
  // goes on right after it, which is why &&lt;; becomes &<;.
  const Case cases[] = {
      {"&amp;", "&"},
      {"&lt;&gt;&quot;&#x27;&#39;&apos;", "<>\"'''"},
      {"a&nbsp;b&#160;c", "a b c"},
      {"&#x2F;", "/"},
      {"&amp;lt;", "&lt;"},
      {"&amp;amp;", "&amp;"},
      {"&amp;#39;", "&#39;"},
      {"&copy;", "&copy;"},
      {"&LT;", "&LT;"},
      {"&lt", "&lt"},
      {"a & b &&lt;;", "a & b &<;"},
      {"&nbsp &gt;", "&nbsp >"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_entities(c.text), c.expected);
  }
}

TEST(StripElementTest, RemovesFromEachOpeningTagToTheNextClosingTag) {
  struct Case {
    std::string_view html;
    std::string_view name;
    std::string_view expected;
  };
  // In the nested div case <div><div>x</div> goes as one piece and the second </div> stays in the
  // result. An opening tag that never ends, as in a<style, still takes the rest with it.
  const Case cases[] = {
      {"<head>x</head>y", "head", "y"},
      {"<headers>x", "head", "<headers>x"},
      {"a<nav>b</nav>c<nav>d</nav>e", "nav", "ace"},
      {"<div><div>x</div>y</div>z", "div", "y</div>z"},
      {"<NAV class=x>b</Nav>c", "nav", "c"},
      {"a<style", "style", "a"},
      {"<nav\n/>x</nav>y", "nav", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(strip_element(c.html, c.name), c.expected);
  }
}

HtmlToken text(std::string_view t) {
  return {HtmlToken::Text{std::string(t)}};
}
// The name must be given in lower case, as the tokenizer delivers it; attributes is the raw text
// after the name, with quotes and inner spaces kept.
HtmlToken open(std::string_view name, std::string_view attributes = "") {
  return {HtmlToken::Open{std::string(name), std::string(attributes)}};
}
HtmlToken close(std::string_view name) {
  return {HtmlToken::Close{std::string(name)}};
}

TEST(TokenizeHtmlTest, SplitsTextOpeningAndClosingTags) {
  struct Case {
    std::string_view html;
    std::vector<HtmlToken> expected;
  };
  // The slash is dropped in <br/>, where it follows the name, but stays in src=a/, where it
  // belongs to the unquoted value. Tags without a name give no token.
  const Case cases[] = {
      {"a<B class=\"x\">c</b>", {text("a"), open("b", "class=\"x\""), text("c"), close("b")}},
      {"<br/>", {open("br")}},
      {"< / P  x>", {close("p")}},
      {"<a\nhref=x  y>", {open("a", "href=x  y")}},
      {"<img src=a/>", {open("img", "src=a/")}},
      {"<!DOCTYPE html><?php ?><>x", {text("x")}},
      {"</>x", {text("x")}},
      {"a <b", {text("a "), text("<b")}},
      {"x<!-- c", {text("x")}},
      {"<!-->y", {text("y")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(tokenize_html(c.html), c.expected);
  }
}

TEST(ExtractHrefTest, ReadsTheFirstHrefValue) {
  struct Case {
    std::string_view attributes;
    std::optional<std::string> expected;
  };
  // The search is for the letters href, not for a whole attribute name, so data-href=/first wins
  // over the href after it. An unclosed quote runs to the end, and an empty value counts as none.
  const Case cases[] = {
      {"href='/x'", "/x"},
      {"HREF = \"/Case\"", "/Case"},
      {"href=/z class=a", "/z"},
      {"class=a href=\"/u", "/u"},
      {"href=' /s '", "/s"},
      {"href='a&amp;b'", "a&b"},
      {"data-href=/first href=/second", "/first"},
      {"href", std::nullopt},
      {"href x=1", std::nullopt},
      {"href= ", std::nullopt},
      {"href=''", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(extract_href(c.attributes), c.expected);
  }
}

TEST(EnsureBreakTest, EndsANonEmptyOutputWithEnoughLineFeeds) {
  struct Case {
    std::string_view output;
    // Number of blank lines wanted, so a non-empty output must end in at least n + 1 line feeds:
    // with n = 1, "a" gets two and three existing ones are left alone.
    std::size_t n;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", 1, ""},         {"a", 0, "a\n"},           {"a", 1, "a\n\n"},
      {"a\n", 1, "a\n\n"}, {"a\n\n\n", 1, "a\n\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.output << "/" << c.n);
    std::string output(c.output);
    ensure_break(output, c.n);
    EXPECT_EQ(output, c.expected);
  }
}

// A page of prose lines followed by one fenced block of `block_lines` lines (both fences
// included) whose code lines are `code_width` bytes long.
std::string page_with_block(std::size_t prose_lines, std::size_t block_lines,
                            std::size_t code_width) {
  std::string page;
  for (std::size_t i = 0; i < prose_lines; ++i) page += std::string(39, 'p') + "\n";
  page += "```\n";
  // The two fences count as lines. Adding 2 to i, rather than subtracting it from the unsigned
  // block_lines, avoids wrapping round to a huge count when block_lines is below 2.
  for (std::size_t i = 0; i + 2 < block_lines; ++i) page += std::string(code_width, 'c') + "\n";
  page += "```";
  return page;
}

// The rest of the page from the first fence is the block only because page_with_block puts it
// last. Without a fence substr would throw.
std::string block_of(const std::string& page) {
  return page.substr(page.find("```"));
}

TEST(PickDominantCodeBlockTest, KeepsOnlyABlockOfEnoughLinesAndBytes) {
  struct Case {
    std::string_view name;
    std::string page;
    bool picked;
  };
  // The last two pages isolate the line limit: their blocks hold 2419 of 2499 and 2620 of 2700
  // bytes, about 97 percent each, yet 14 lines fail and 15 pass.
  const Case cases[] = {
      // A block of 620 bytes in 1019: 61 %.
      {"20 lines holding 60 percent", page_with_block(10, 20, 33), true},
      // A block of 404 bytes in 803: 50 %.
      {"20 lines holding 50 percent", page_with_block(10, 20, 21), false},
      {"14 lines holding most bytes", page_with_block(2, 14, 200), false},
      {"15 lines holding most bytes", page_with_block(2, 15, 200), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.picked ? block_of(c.page) : c.page;
    EXPECT_EQ(pick_dominant_code_block(c.page), expected);
  }
}

TEST(PickDominantCodeBlockTest, TakesTheLargestBlockAndRunsAnOpenOneToTheEnd) {
  std::string code;
  for (int i = 0; i < 16; ++i) code += "code line " + std::to_string(i % 10) + "\n";
  // 16 code lines and two fences make 18 lines and 202 of the 217 bytes passed below, so both
  // limits are met. The indent and the b after the fence must come back too.
  const std::string large = "  ```b\n" + code + "```";
  EXPECT_EQ(pick_dominant_code_block("```a\nsmall\n```\n" + large), large);

  // With no closing fence the block includes tail; substr(6) skips just intro and its line feed.
  const std::string open = "intro\n```\n" + code + "tail";
  EXPECT_EQ(pick_dominant_code_block(open), open.substr(6));
}

TEST(HtmlToMarkdownTest, ReturnsOnlyTheCodeWhenOneBlockDominates) {
  std::string code;
  for (int i = 0; i < 20; ++i)
    code += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  const std::string html = "<h1>Snippet</h1><p>Copy this.</p><pre><code>" + code + "</code></pre>";
  const std::string markdown = html_to_markdown(html);
  EXPECT_TRUE(markdown.starts_with("```\n    let value_0")) << markdown;
  // The code already ends in a line feed, so no blank line may appear before the closing fence.
  EXPECT_TRUE(markdown.ends_with(");\n```")) << markdown;
}

}  // namespace
}  // namespace vintrel::tools
