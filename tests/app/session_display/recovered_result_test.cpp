/*
 * Checks recovered_result_text, which swaps the marker line of a reused tool result for the note
 * shown to the user and returns other text unchanged. The marker comes from the kernel's own
 * constant, so both sides are tested together.
 */
#include "app/session_display/guard_notice.h"
#include "engine/kernel/agent/tool_call.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvane::guard_notice {
namespace {

TEST(RecoveredResultText, OnlyTheWholeMarkerLineBecomesTheNote) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  const std::string marker = std::string(vintrel::kernel::kConfirmedResultReused) + "\n";
  // 60 characters and the line feed. The cases below cut at 60 to drop just that line feed, so a
  // marker of another length has to stop the test here.
  ASSERT_EQ(marker.size(), 61u);
  const Case cases[] = {
      {"marker and rest", marker + "ok", std::string(kRecoveredResultNotice) + "ok"},
      {"marker alone", marker, std::string(kRecoveredResultNotice)},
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
}  // namespace kelvane::guard_notice
