/*
 * Exercises a function that swaps a marker line at the very start of a stored result for a
 * readable note and returns other text unchanged.
 */
#include "app/kernel_host/approval_store/recovered_result.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane::approval_store {
namespace {

TEST(RecoveredResultText, OnlyTheWholeMarkerLineBecomesTheNote) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  const std::string marker(kRecoveryMarkerLine);
  // The 61 bytes include the closing line feed, so substr(0, 60) below is the marker without it,
  // which must not be replaced.
  ASSERT_EQ(marker.size(), 61u);
  const Case cases[] = {
      {"marker and rest", marker + "ok", std::string(kRecoveredResultNote) + "ok"},
      {"marker alone", marker, std::string(kRecoveredResultNote)},
      {"marker without its line feed", marker.substr(0, 60), marker.substr(0, 60)},
      {"marker later in the text", "x" + marker, "x" + marker},
      {"plain output", "done", "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recovered_result_text(c.input), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::approval_store
