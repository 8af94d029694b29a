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
