#include "engine/kernel/agent/round_recovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vintrel::kernel {
namespace {

TEST(RoundRecoveryTest, TheWindowAdvisoryAppearsOnlyAtTheBudget) {
  struct Case {
    std::string_view name;
    std::uint64_t estimate;
    std::uint32_t window;
    std::uint64_t budget;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"below the budget", 99999, 200000, 100000, std::nullopt},
      {"at the budget", 158616, 200000, 158616,
       "请求约 158K tokens 接近当前模型可用上限（窗口约 200K，需为回复预留空间）：请精简输入或"
       "换用更大窗口的模型。"},
      {"an unknown window", 500000, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(over_window_advisory(c.estimate, c.window, c.budget), c.expected);
  }
}

TEST(RoundRecoveryTest, TheEmptyReplyErrorSaysWhatTheRepliesLikelyMean) {
  struct Case {
    std::string_view name;
    bool unparsable;
    std::uint64_t estimate;
    std::uint32_t window;
    bool advisory_given;
    std::string expected;
  };
  const Case cases[] = {
      {"unparsable chunks", true, 190000, 200000, true,
       "模型连续 5 次返回无法解析的响应（上游偶发）。可直接重试，或稍后再试。"},
      {"far from the window", false, 179999, 200000, false,
       "模型连续 5 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。"},
      {"no window", false, 190000, 0, false,
       "模型连续 5 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。"},
      {"near the window after the advisory", false, 180000, 200000, true,
       "模型连续 5 次返回空响应。如开头所述，本次请求已超过模型上下文窗口——请精简输入或 "
       "/compact 后重试。"},
      {"near the window", false, 185500, 200000, false,
       "模型连续 5 次返回空响应。当前请求约 185K tokens，已接近或超过模型上下文窗口（约 200K），"
       "很可能是请求过大所致。建议 /compact 或精简输入后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(empty_exhaustion_message(c.unparsable, c.estimate, c.window, 5, c.advisory_given),
              c.expected);
  }
}

}  // namespace
}  // namespace vintrel::kernel
