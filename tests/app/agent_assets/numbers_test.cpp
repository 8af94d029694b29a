/*
 * One table fixes which digit runs extract_numbers returns, as text and in order of appearance.
 */
#include "app/agent_assets/numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane::agent_assets {
namespace {

TEST(ExtractNumbers, TakesMaximalAsciiDigitRuns) {
  struct Case {
    std::string_view text;
    std::vector<std::string> runs;
  };
  // A comma between digits joins them, so 1,234,567 is one run; other commas, dots and hyphens end
  // a run. Leading zeros stay, as in 01.
  const Case cases[] = {
      {"", {}},
      {"no digits", {}},
      {"PR 123 and 45", {"123", "45"}},
      {"v2.0.1", {"2", "0", "1"}},
      {"1,234,567 rows", {"1234567"}},
      {",5 and 7,", {"5", "7"}},
      {"a1b22", {"1", "22"}},
      {"全角１２３ and 0", {"0"}},
      {"2026-01-02", {"2026", "01", "02"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_numbers(c.text), c.runs);
  }
}

}  // namespace
}  // namespace kelvane::agent_assets
