/*
 * Maps stop reasons and compaction triggers to short fixed names, and supports the tagging of
 * agent commands. A tagged command owns its inner command through a pointer, so comparison and
 * unwrapping follow that pointer, through nested tags if need be.
 */
#include "engine/kernel/event.h"

#include <array>

namespace vintrel::kernel {
namespace {

// Indexed by the enumerator's numeric value, so the order of entries must follow StopReason.
constexpr std::array<std::string_view, 15> kStopReasonNames = {
    "Stopped",       "MaxRounds",     "MaxContinuations", "RepeatLoop",  "ToolLoopDetected",
    "ProviderError", "InternalError", "Timeout",          "Cancelled",   "PromptRejected",
    "PolicyDenied",  "RateLimited",   "StoppedByPolicy",  "RunawayFuse", "InvariantViolated",
};

}  // namespace

std::string_view stop_reason_name(StopReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  return index < kStopReasonNames.size() ? kStopReasonNames[index] : std::string_view("Unknown");
}

std::string_view compaction_trigger_name(const CompactionTrigger& trigger) {
  if (trigger.is<CompactionTrigger::Auto>()) return "auto";
  if (trigger.is<CompactionTrigger::Manual>()) return "manual";
  return "overflow";
}

bool operator==(const AgentCommand::Tagged& a, const AgentCommand::Tagged& b) {
  if (a.tag != b.tag) return false;
  // Keeps a null command from being dereferenced below: two nulls are equal, one null is not.
  if (a.command == nullptr || b.command == nullptr) return a.command == b.command;
  return *a.command == *b.command;
}

AgentCommand AgentCommand::tagged(std::string tag, AgentCommand command) {
  return Tagged{std::move(tag), std::make_unique<AgentCommand>(std::move(command))};
}

AgentCommand AgentCommand::untagged() && {
  AgentCommand current = std::move(*this);
  // A loop rather than recursion: a caller may stack any number of tags.
  while (auto* tagged = current.get_if<Tagged>()) {
    if (tagged->command == nullptr) break;  // only a moved-from wrapper has no command
    // Taken into a local first, because assigning to current destroys the wrapper that owned it.
    std::unique_ptr<AgentCommand> inner = std::move(tagged->command);
    current = std::move(*inner);
  }
  return current;
}

}  // namespace vintrel::kernel
