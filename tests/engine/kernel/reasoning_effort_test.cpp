/*
 * Checks how a configured text becomes a reasoning effort level: letter case and surrounding
 * whitespace are ignored, and whatever does not name a level gives nullopt.
 */
#include "engine/kernel/reasoning_effort.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace vintrel::kernel {
namespace {

TEST(ReasoningEffortTest, ReadsConfiguredTexts) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> text;
    std::optional<ReasoningEffort> expected;
  };
  // Trimming covers tabs and newlines but only at the ends, so "x high" is not read as xhigh.
  // Absent and empty texts give the same result.
  const std::vector<Case> cases = {
      {"low", "low", ReasoningEffort::Low},
      {"medium", "medium", ReasoningEffort::Medium},
      {"high", "High", ReasoningEffort::High},
      {"xhigh in capitals with spaces", "  XHIGH \t", ReasoningEffort::XHigh},
      {"max", "max\n", ReasoningEffort::Max},
      {"unknown level", "minimal", std::nullopt},
      {"empty", "", std::nullopt},
      {"only spaces", "   ", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
      {"inner space", "x high", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasoning_effort_from_config(c.text), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::kernel
