#include "engine/capabilities/tools/text_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/text.h"

namespace vintrel::tools {
namespace {

TEST(TextLinesTest, CountsTheLinesThatSplittingGives) {
  for (const std::string_view text : {"", "a", "a\nb\n", "a\r\nb", "a\rb\r", "\n\nx", "\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(count_lines(text), text::split_lines(text).size());
  }
}

TEST(TextLinesTest, FindsAndCountsOccurrencesAsTheStringSearchDoes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::string_view pattern;
    std::size_t count;  // non-overlapping, left to right
  };
  const Case cases[] = {
      {"", "a", 0},          {"a", "a", 1},        {"aaa", "aa", 1},
      {"abab", "ab", 2},     {"xyz", "longer", 0}, {"EXPORT_SYMBOL(x)", "EXPORT_SYMBOL_GPL", 0},
      {"a\r\nb", "\r\n", 1}, {"tail ab", "ab", 1}, {"ab\0ab"sv, "ab", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " " + ::testing::PrintToString(c.pattern));
    EXPECT_EQ(count_occurrences(c.text, c.pattern), c.count);
    for (std::size_t from = 0; from <= c.text.size() + 1; ++from) {
      EXPECT_EQ(find_occurrence(c.text, c.pattern, from), c.text.find(c.pattern, from)) << from;
    }
  }
}

TEST(TextLinesTest, NormalizesLineEndingsBothWays) {
  struct Case {
    std::string_view text;
    std::string_view ending;
    std::string_view expected;
  };
  const Case cases[] = {
      {"a\r\nb\nc", "\n", "a\nb\nc"},
      {"a\r\nb\nc\n", "\r\n", "a\r\nb\r\nc\r\n"},
      {"lone\rreturn\r", "\r\n", "lone\rreturn\r"},
      {"\r\r\n", "\n", "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_line_endings(c.text, c.ending), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::tools
