#include "engine/kernel/agent/tool_loop_state.h"

#include <limits>
#include <utility>

namespace vintrel::kernel {

ToolLoopVerdict ToolLoopState::observe(std::vector<ToolLoopCallFingerprint> fingerprints) {
  if (!previous || *previous != fingerprints) {
    previous = std::move(fingerprints);
    repeat_count = 1;
    // Thresholds this low mean a single batch is already too many.
    if (stop_at < 2) return ToolLoopVerdict::Stop;
    return warn_at == 1 ? ToolLoopVerdict::Warn : ToolLoopVerdict::Continue;
  }
  if (repeat_count < std::numeric_limits<std::uint32_t>::max()) ++repeat_count;
  if (repeat_count >= stop_at) return ToolLoopVerdict::Stop;
  return repeat_count == warn_at ? ToolLoopVerdict::Warn : ToolLoopVerdict::Continue;
}

}  // namespace vintrel::kernel
