#include "engine/capabilities/jsonc.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/toolkit/json.h"

namespace vintrel::capabilities::jsonc {
namespace {

TEST(StripCommentsTest, BlanksCommentsAndLeavesStringsAlone) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"line comment", "{\"a\": 1} // note\n", "{\"a\": 1}        \n"},
      {"block comment across lines", "{/* a\nb */\"a\":1}", "{    \n    \"a\":1}"},
      {"slashes inside a string", R"({"url": "http://x/*y*/"})", R"({"url": "http://x/*y*/"})"},
      {"quote inside a comment", "// say \"hi\n{}", "          \n{}"},
      {"escaped quote in a string", R"({"a": "x\" // y"})", R"({"a": "x\" // y"})"},
      {"backslash as the last byte", "\"abc\\", "\"abc\\"},
      {"line comment to the end", "1 // end", "1       "},
      {"unterminated block keeps line feeds", "1 /* a\nb", "1     \n "},
      {"trailing slash is copied", "1 /", "1 /"},
      {"lone opener becomes spaces", "1 /*", "1   "},
      {"slash right after the opener does not close", "/*/ x */1", "        1"},
      {"comment holding multibyte text", "// \xE4\xB8\xAD\n1", "      \n1"},
      {"single slash", "a/b", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = strip_comments(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out.size(), c.input.size());
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'),
              std::count(c.input.begin(), c.input.end(), '\n'));
  }
}

TEST(StripCommentsTest, IllFormedUtf8OutsideCommentsReturnsTheInput) {
  const std::string_view input = "{\"a\": \"\xFF\"} // c";
  EXPECT_EQ(strip_comments(input), input);
}

TEST(StripCommentsTest, ParserErrorsPointAtTheLineAsWritten) {
  const std::string text = strip_comments("{\n  // first\n  /* two\n  lines */\n  \"a\": ,\n}");
  const auto parsed = json::parse_strict(text);
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().message.find("line 5"), std::string::npos) << parsed.error().message;
}

}  // namespace
}  // namespace vintrel::capabilities::jsonc
