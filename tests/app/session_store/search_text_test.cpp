#include "app/session_store/search_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::session_store {
namespace {

using vintrel::kernel::Message;

// "c0c1c2...": every character distinct enough to see where a cut fell.
std::string letters(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

TEST(SearchTextTest, IndexesTheNameAndUserAndAssistantTexts) {
  const std::vector<Message> messages = {
      Message::system("system prompt"),
      Message::user("A"),
      Message::tool_result("c1", "tool output", false),
      Message::assistant("", {{"c1", "bash", "{}"}}),
      Message::assistant("B", {}),
  };
  EXPECT_EQ(build_search_text("N", messages), "N\nA\nB");
  EXPECT_EQ(build_search_text("只有名字", {}), "只有名字");
}

TEST(SearchTextTest, CollapsesEveryRunOfUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view collapsed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a \t\n b\u3000c  ", "a b c"},
      {"中文\u00a0文本", "中文 文本"},
      {"one", "one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(collapse_whitespace(c.text), c.collapsed);
  }
}

TEST(SearchTextTest, SnippetsAreCutAroundTheFirstMatch) {
  const std::string fifty = letters(50);  // "abcdefghijklmnopqrstuvwxyzabcd..."
  struct Case {
    std::string_view name;
    std::string text;
    std::string query;
    std::string snippet;
  };
  const std::vector<Case> cases = {
      {"match at 5: the first 28 characters", fifty, "FGH", fifty.substr(0, 28) + "…"},
      {"match at 25: characters 5 to 47", fifty, "zab", "…" + fifty.substr(5, 43) + "…"},
      {"window inside the text", letters(30), "abc", letters(23) + "…"},
      {"window reaches the end", letters(10), "hij", letters(10)},
      {"query trimmed", fifty, "  fgh\t", fifty.substr(0, 28) + "…"},
      {"query of spaces is no match", letters(97), "   ", letters(96) + "…"},
      {"96 characters without a match", letters(96), "zzz", letters(96)},
      {"97 characters without a match", letters(97), "zzz", letters(96) + "…"},
      {"query longer than the text", "abc", "abcd", "abc"},
      {"white space collapsed first", "  a  \n\n b  ", "B", "a b"},
      {"empty text", "", "x", ""},
      {"CJK characters count one each",
       "这是一个很长的会话内容，我们需要在这里找到关键词构建失败然后继续写下去直到超过二十个字符为"
       "止",
       "构建失败",
       "…很长的会话内容，我们需要在这里找到关键词构建失败然后继续写下去直到超过二十个字符为止"},
      {"Greek capitals and small letters", "ΟΔΟΣ ΣΟΦΙΑΣ", "σοφ", "ΟΔΟΣ ΣΟΦΙΑΣ"},
      // A combining accent is a character of its own; lowering the base letter still matches.
      {"combining marks", "cafe\u0301 au lait", "E\u0301", "cafe\u0301 au lait"},
      {"precomposed does not match decomposed", "cafe\u0301", "é", "cafe\u0301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_match_snippet(c.text, c.query), c.snippet);
  }
}

TEST(SearchTextTest, SnippetWindowCountsCombiningMarksAsCharacters) {
  // 25 letters each followed by a combining acute accent: 50 characters before the match.
  std::string text;
  for (int i = 0; i < 25; ++i) text += "a\u0301";
  text += "KEY";
  const std::string snippet = build_match_snippet(text, "key");
  std::string tail;
  for (int i = 0; i < 10; ++i) tail += "a\u0301";
  EXPECT_EQ(snippet, "…" + tail + "KEY");
}

TEST(SearchTextTest, LoweringThatChangesLengthMatchesOnlyWholeCharacters) {
  // "İ" lowers to "i" + U+0307: one character of the text against two of the query, so neither
  // side matches the other, exactly as when the two texts are lowered whole.
  EXPECT_EQ(build_match_snippet("xİy", "i\u0307"), "xİy");
  EXPECT_EQ(build_match_snippet(std::string(30, 'x') + "İ", "İ"), "…" + std::string(20, 'x') + "İ");
  EXPECT_EQ(build_match_snippet(std::string(30, 'x') + "i\u0307", "İ"),
            std::string(30, 'x') + "i\u0307");
}

TEST(SearchTextTest, MultiMegabyteTextsAreSearchedWhole) {
  // A query that a window-by-window comparison would check almost fully at every position; its
  // speed is measured by the sessions benchmark (search_text_bench.cpp).
  const std::string text = std::string(4 << 20, 'a') + "b tail";
  const std::string query = std::string(2000, 'a') + "B";
  EXPECT_EQ(build_match_snippet(text, query), "…" + std::string(2020, 'a') + "b tail");

  std::vector<Message> messages;
  for (int i = 0; i < 64; ++i) messages.push_back(Message::user(std::string(64 << 10, 'x')));
  EXPECT_EQ(build_search_text("n", messages).size(), 1 + 64 * (1 + (64 << 10)));
}

}  // namespace
}  // namespace kelvane::session_store
