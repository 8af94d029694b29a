/*
 * Feeds ToolLoopState a series of one-call batches and compares the verdict observe returns for
 * each with a table, then checks separately that reset empties the count.
 */
#include "engine/kernel/agent/tool_loop_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vintrel::kernel {
namespace {

// The result is the only part that varies, so two batches are equal exactly when their result
// strings are.
std::vector<ToolLoopCallFingerprint> batch(const std::string& result) {
  return {ToolLoopCallFingerprint{"read", R"({"path":"a"})", "/work", result, false}};
}

TEST(ToolLoopStateTest, EqualBatchesCountUpToTheThresholdsAndADifferentOneStartsAgain) {
  struct Case {
    std::string_view name;
    ToolLoopPolicy policy;
    std::vector<std::string> results;  // one batch per entry
    std::vector<ToolLoopVerdict> expected;
  };
  using V = ToolLoopVerdict;
  // In the second row the policy is warn at 2, stop at 3: "y" arrives third but counts as 1, so it
  // gets Continue, and the stop comes two batches later.
  const Case cases[] = {
      {"warn at 2, stop at 3", {2, 3}, {"x", "x", "x"}, {V::Continue, V::Warn, V::Stop}},
      {"a new result starts the count again",
       {2, 3},
       {"x", "x", "y", "y", "y"},
       {V::Continue, V::Warn, V::Continue, V::Warn, V::Stop}},
      {"the warning comes once, at its threshold",
       {2, 5},
       {"x", "x", "x", "x", "x"},
       {V::Continue, V::Warn, V::Continue, V::Continue, V::Stop}},
      {"a warn threshold of 1 warns at the first batch", {1, 3}, {"x", "y"}, {V::Warn, V::Warn}},
      {"a stop threshold below 2 stops at once", {0, 1}, {"x", "x"}, {V::Stop, V::Stop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolLoopState state(c.policy);
    std::vector<ToolLoopVerdict> verdicts;
    for (const std::string& result : c.results) verdicts.push_back(state.observe(batch(result)));
    EXPECT_EQ(verdicts, c.expected);
  }
}

TEST(ToolLoopStateTest, ResetForgetsThePreviousBatch) {
  ToolLoopState state(ToolLoopPolicy{2, 3});
  EXPECT_EQ(state.observe(batch("x")), ToolLoopVerdict::Continue);
  EXPECT_EQ(state.observe(batch("x")), ToolLoopVerdict::Warn);
  state.reset();
  // If the earlier batches still counted, the next "x" would be the third and give Stop.
  EXPECT_EQ(state.repeat_count, 0u);
  EXPECT_EQ(state.observe(batch("x")), ToolLoopVerdict::Continue);
  EXPECT_EQ(state.repeat_count, 1u);
}

}  // namespace
}  // namespace vintrel::kernel
