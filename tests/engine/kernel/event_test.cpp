/*
 * Checks the small value types that describe commands, stop reasons and compaction triggers.
 * Commands can be wrapped in tags, and the tests check that unwrapping reaches the innermost
 * command and that comparison looks at both tag and content. The two naming functions are checked
 * against tables of expected strings, for stop reasons together with their numeric values.
 */
#include "engine/kernel/event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"

namespace vintrel::kernel {
namespace {

TEST(AgentCommandTest, UntaggedRemovesEveryWrapper) {
  AgentCommand wrapped =
      AgentCommand::tagged("a", AgentCommand::tagged("b", AgentCommand::Cancel{}));
  EXPECT_EQ(std::move(wrapped).untagged(), AgentCommand(AgentCommand::Cancel{}));

  // A command without a tag must come through untagged() unchanged, so callers need not check for
  // a wrapper first.
  AgentCommand bare = AgentCommand::SendMessage{"hi", {}};
  EXPECT_EQ(std::move(bare).untagged(), AgentCommand(AgentCommand::SendMessage{"hi", {}}));

  AgentCommand deep = AgentCommand::Respond{7, "allow"};
  // With 10000 layers, unwrapping that used a stack frame per layer could run out of stack. The
  // value is moved into each new wrapper, so the growing chain is not copied every round.
  for (int i = 0; i < 10000; ++i) deep = AgentCommand::tagged("t", std::move(deep));
  EXPECT_EQ(std::move(deep).untagged(), AgentCommand(AgentCommand::Respond{7, "allow"}));
}

// One pair differs in the tag alone and one in the content alone, so a comparison that skipped
// either part would fail.
TEST(AgentCommandTest, TaggedCommandsCompareByTagAndContent) {
  EXPECT_EQ(AgentCommand::tagged("x", AgentCommand::Shutdown{}),
            AgentCommand::tagged("x", AgentCommand::Shutdown{}));
  EXPECT_NE(AgentCommand::tagged("x", AgentCommand::Shutdown{}),
            AgentCommand::tagged("y", AgentCommand::Shutdown{}));
  EXPECT_NE(AgentCommand::tagged("x", AgentCommand::Shutdown{}),
            AgentCommand::tagged("x", AgentCommand::Cancel{}));
}

TEST(StopReasonTest, NamesAreTheEnumeratorNames) {
  const std::vector<std::pair<StopReason, std::string_view>> cases = {
      {StopReason::Stopped, "Stopped"},
      {StopReason::MaxRounds, "MaxRounds"},
      {StopReason::MaxContinuations, "MaxContinuations"},
      {StopReason::RepeatLoop, "RepeatLoop"},
      {StopReason::ToolLoopDetected, "ToolLoopDetected"},
      {StopReason::ProviderError, "ProviderError"},
      {StopReason::InternalError, "InternalError"},
      {StopReason::Timeout, "Timeout"},
      {StopReason::Cancelled, "Cancelled"},
      {StopReason::PromptRejected, "PromptRejected"},
      {StopReason::PolicyDenied, "PolicyDenied"},
      {StopReason::RateLimited, "RateLimited"},
      {StopReason::StoppedByPolicy, "StoppedByPolicy"},
      {StopReason::RunawayFuse, "RunawayFuse"},
      {StopReason::InvariantViolated, "InvariantViolated"},
  };
  // The position in the table is part of the check: Timeout is the eighth entry and must have the
  // value 7. An enumerator inserted in the middle shifts the later ones and fails here.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [reason, name] = cases[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<std::size_t>(reason), i);
    EXPECT_EQ(stop_reason_name(reason), name);
  }
}

TEST(CompactionTriggerNameTest, ShortNamesIgnoreThePayload) {
  struct Case {
    std::string_view name;
    CompactionTrigger trigger;
    std::string_view expected;
  };
  // Both manual triggers, with and without instructions, must give the same name.
  const std::vector<Case> cases = {
      {"auto", CompactionTrigger::Auto{0.9f}, "auto"},
      {"manual with instructions", CompactionTrigger::Manual{"keep the API notes"}, "manual"},
      {"manual without instructions", CompactionTrigger::Manual{std::nullopt}, "manual"},
      {"overflow", CompactionTrigger::Overflow{2}, "overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compaction_trigger_name(c.trigger), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::kernel
