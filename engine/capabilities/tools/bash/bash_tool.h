// bash: the agent's foreground shell tool.
//
// A call runs one command line with `bash -c` in the session's working directory, waits for it
// (60 s unless the call asks for up to 300 s) and returns the cleaned-up text of its standard
// output, then its standard error under "[stderr]", then "[exit code N]" when it failed. A
// time-out or a cancelled call kills the command's whole process group before the tool answers.
//
//   registry.register_tool(std::make_shared<BashTool>(sensitive_paths));
//   // {"command": "git status --short"}
//   // {"command": "make -j8 test", "timeout": 240}
//
// Output kept of each stream is bounded (world::kCollectedHeadBytes and kCollectedTailBytes): a
// command that prints more gets the start and the end of its output with a notice between them
// that says how much was left out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/bash/shell_policy.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/capabilities/world/world.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools::bash {

// The time limit of a call without a `timeout`, and the largest one a call may ask for.
inline constexpr std::uint64_t kDefaultTimeoutSeconds = 60;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 300;

class BashTool final : public kernel::Tool {
 public:
  // Runs commands through a new `world::LocalShell` that decodes with `decode_output`; time
  // limits are measured on `clock`.
  explicit BashTool(SensitivePaths sensitive, const Clock& clock = Clock::real());
  // The same, judging destroyed paths against `workspace`.
  BashTool(SensitivePaths sensitive, ShellWorkspace workspace, const Clock& clock = Clock::real());

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Approval is needed for unreadable arguments and for commands whose analysis gives a reason
  // (`shell_command_needs_approval`).
  bool risk(std::string_view arguments) const override;
  bool read_only_hint() const override;
  bool self_bounds_output() const override;
  // Only for commands that provably read and print (`is_parallel_safe_command`).
  bool parallel_safe(std::string_view arguments) const override;
  // `shell_always_grant_scope`; the arguments text itself when they cannot be read.
  std::string always_grant_scope(std::string_view arguments) const override;
  // `shell_allow_all_group`: "bash" unless the call touches a sensitive, outside or unknown path.
  std::optional<std::string> allow_all_group(std::string_view arguments) const override;
  // Uses the working directory and the cancellation token of `context`.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  SensitivePaths sensitive_;
  ShellWorkspace workspace_;
  std::shared_ptr<world::Shell> shell_;
  const Clock* clock_;
};

}  // namespace vintrel::tools::bash
