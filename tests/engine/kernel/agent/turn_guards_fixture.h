// Helpers shared by the turn guard tests that run a whole session: a reply cut by the output
// limit, the message that continues it, and a session with one tool mounted.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/kernel/agent/builder.h"
#include "engine/kernel/tool.h"
#include "tests/engine/kernel/agent/session_harness.h"

namespace vintrel::kernel::testing {

inline constexpr std::string_view kOutputLimitHit =
    "Output limit hit — your last response was cut off before finishing. If the task is already "
    "complete, reply with a short summary and stop (no tool calls). Otherwise resume where you "
    "left off, writing the remaining content INCREMENTALLY to a file (append the next section "
    "with edit_file) rather than re-emitting it all in one response.";

inline ScriptedReply cut_reply(const std::string& text) {
  return ScriptedReply::events({StreamEvent::TextDelta{text}, StreamEvent::Done{true}});
}

inline SessionHarness::Options with_tool(std::shared_ptr<Tool> tool,
                                         SessionHarness::Configure configure = {}) {
  return SessionHarness::Options{.tools = {std::move(tool)}, .configure = std::move(configure)};
}

}  // namespace vintrel::kernel::testing
