// parallel_edit_files: the agent's tool for editing several independent files at once.
//
// Each file gets a fresh one-shot sub-agent that is told only its own file, its instruction and
// the call's cross-file contract; all of them run side by side (at most 12 files a call), each
// within `kSubAgentTimeLimit`. The answer has one line per file, and then, when the project has a
// build check (npm, Cargo, Maven or Go), the check's verdict, decided by its exit status, with the
// first lines of its output when it failed.
//
// The sub-agents run unattended, so they are confined to what the call's approval covers: each
// gets the read-only tools of the offered set plus edit_file and write_file, may write only its
// own file (`AssignedFileGate`), asks before reading sensitive paths (`SensitivePathGate`), and
// every host request it makes is denied. The approval request of a call names the build check it
// will run afterwards.
//
//   auto tool = std::make_shared<ParallelEditTool>(
//       [provider] { return provider; }, sub_agent_tool_factory(session_registry),
//       SensitivePaths(engine_home, ".vintrel"), session_working_dir);
//   registry.register_tool(tool);
//   // {"files": [{"path": "src/a.rs", "instruction": "rename foo to bar"},
//   //            {"path": "src/b.rs", "instruction": "call bar instead of foo"}],
//   //  "contract": "fn bar(x: u32) -> u32"}
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/parallel_edit/parallel_edit_runs.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/kernel/agent/builder.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/provider.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

// The most files one call may name.
inline constexpr std::size_t kParallelEditMaxFiles = 12;
// The round cap and the repeated-call thresholds (warn, stop) of each sub-agent.
inline constexpr std::uint32_t kSubAgentMaxRounds = 200;
inline constexpr kernel::ToolLoopPolicy kSubAgentToolLoop{3, 5};

// The tools the host offers the sub-agents: read_file, edit_file and write_file.
inline constexpr std::array<std::string_view, 3> kSubAgentToolNames = {"read_file", "edit_file",
                                                                       "write_file"};

// Gives the model provider of one sub-agent.
using ProviderFactory = std::function<std::shared_ptr<kernel::LlmProvider>()>;
// Gives the tools offered to one sub-agent; only the read-only ones, edit_file and write_file are
// mounted.
using ToolSetFactory = std::function<kernel::MountedTools()>;

// A factory that mounts `kSubAgentToolNames` of `registry` (a handle sharing the session's map).
[[nodiscard]] ToolSetFactory sub_agent_tool_factory(kernel::ToolRegistry registry);

class ParallelEditTool final : public kernel::Tool, public ExplainsApproval {
 public:
  // `sensitive` gates the sub-agents' reads. `working_dir`, the session's, is where the approval
  // request looks for the build check (without it the request lists the possible ones). The
  // sub-agents' waits and time limits, and the build check's, run on `clock`.
  ParallelEditTool(ProviderFactory providers, ToolSetFactory tool_sets, SensitivePaths sensitive,
                   std::shared_ptr<const kernel::SharedWorkingDir> working_dir = nullptr,
                   std::shared_ptr<const Clock> clock = std::make_shared<const RealClock>());

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Every call needs approval.
  bool risk(std::string_view arguments) const override;
  bool parallel_safe(std::string_view arguments) const override;
  // The build check the call will run ("{command} in {directory}"), empty when there is none: an
  // always-allow answer covers the calls that run the same check.
  std::string always_grant_scope(std::string_view arguments) const override;
  // Names the build check the call will run after the edits.
  std::optional<std::string> approval_reason(std::string_view arguments) const override;
  // Uses the working directory, the cancellation token and the progress sink of `context`.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  std::optional<BuildCheck> session_build_check() const;

  ProviderFactory providers_;
  ToolSetFactory tool_sets_;
  SensitivePaths sensitive_;
  std::shared_ptr<const kernel::SharedWorkingDir> working_dir_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace vintrel::tools
