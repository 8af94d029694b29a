// ToolLoopState: the memory of the repeated-tool-call detector, kept across the turns of a session.
//
// Each batch that qualifies leaves a sorted list of fingerprints; a batch whose list equals the
// previous one counts as a repeat. The session loop clears the memory when a new user message
// starts a turn, the turn loop when steering input arrives.
//
//   std::optional<ToolLoopState> detector;
//   if (settings.tool_loop_policy) detector.emplace(*settings.tool_loop_policy);
//   if (detector->observe(fingerprints) == ToolLoopVerdict::Stop) ...  // the model is stuck
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/kernel/agent/builder.h"

namespace vintrel::kernel {

// What identifies one call's outcome for the detector.
struct ToolLoopCallFingerprint {
  std::string tool_name;
  std::string canonical_arguments;
  std::filesystem::path working_dir;
  std::string result_text;
  bool is_error = false;

  friend auto operator<=>(const ToolLoopCallFingerprint&, const ToolLoopCallFingerprint&) = default;
};

// What one more batch means to the detector.
enum class ToolLoopVerdict : std::uint8_t { Continue, Warn, Stop };

struct ToolLoopState {
  explicit ToolLoopState(ToolLoopPolicy policy) : warn_at(policy.first), stop_at(policy.second) {}

  // Forgets the previous batch: no fingerprints, no repeats.
  void reset() {
    previous.reset();
    repeat_count = 0;
  }

  // Compares a batch's sorted fingerprints with the previous batch's: a different batch starts a
  // new count at 1, an equal one adds to it; the verdict is stop at the stop threshold, warn
  // exactly at the warn threshold.
  [[nodiscard]] ToolLoopVerdict observe(std::vector<ToolLoopCallFingerprint> fingerprints);

  std::optional<std::vector<ToolLoopCallFingerprint>> previous;
  std::uint32_t warn_at = 0;
  std::uint32_t stop_at = 0;
  std::uint32_t repeat_count = 0;
};

}  // namespace vintrel::kernel
