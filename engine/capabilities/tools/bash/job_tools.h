// bash_start, bash_poll and bash_kill: the agent's tools for shell commands that run longer than
// the foreground bash tool waits.
//
// bash_start runs a command in the background through the same shell, working directory and
// environment as bash and answers at once with a job id; bash_poll returns what the job printed
// since the previous poll and whether it still runs; bash_kill kills the job's whole process
// group. The jobs live in a `JobTable` (background_jobs.h), by default the process-wide one, and
// belong to the session whose `JobOwner` the tools were built with.
//
//   JobOwner owner = JobOwner::fresh();
//   registry.register_tool(std::make_shared<BashStartTool>(sensitive, owner));
//   registry.register_tool(std::make_shared<BashPollTool>(owner));
//   registry.register_tool(std::make_shared<BashKillTool>(owner));
//   // bash_start {"command":"npm test"} -> "Started background job bg-1. ..."
//   // bash_poll {"job_id":"bg-1"}       -> "...output...\nstatus: running"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/capabilities/tools/bash/background_jobs.h"
#include "engine/capabilities/tools/bash/shell_policy.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/capabilities/world/world.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools::bash {

class BashStartTool final : public kernel::Tool {
 public:
  // Starts jobs through a new `world::LocalShell` (whose waits use `clock`, decoding with
  // `decode_output`) into `table`, owned by `owner`.
  BashStartTool(SensitivePaths sensitive, JobOwner owner,
                std::shared_ptr<JobTable> table = JobTable::process_wide(),
                const Clock& clock = Clock::real());
  // The same, judging destroyed paths against `workspace`.
  BashStartTool(SensitivePaths sensitive, ShellWorkspace workspace, JobOwner owner,
                std::shared_ptr<JobTable> table = JobTable::process_wide(),
                const Clock& clock = Clock::real());

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Approval for unreadable arguments and for commands whose analysis gives a reason, as for bash.
  bool risk(std::string_view arguments) const override;
  bool read_only_hint() const override;
  bool parallel_safe(std::string_view arguments) const override;
  // `shell_always_grant_scope`; the arguments text itself when they cannot be read.
  std::string always_grant_scope(std::string_view arguments) const override;
  // As for bash (`shell_allow_all_group`): a background command is no less able to destroy.
  std::optional<std::string> allow_all_group(std::string_view arguments) const override;
  // Uses the working directory of `context`.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  SensitivePaths sensitive_;
  ShellWorkspace workspace_;
  std::shared_ptr<world::Shell> shell_;
  JobOwner owner_;
  std::shared_ptr<JobTable> table_;
};

// What bash_poll and bash_kill share: they reach the jobs of one owner by id.
class JobIdTool : public kernel::Tool {
 public:
  json::Json parameters_schema() const override;

 protected:
  JobIdTool(JobOwner owner, std::shared_ptr<JobTable> table)
      : owner_(owner), table_(std::move(table)) {}

  JobOwner owner_;
  std::shared_ptr<JobTable> table_;
};

class BashPollTool final : public JobIdTool {
 public:
  explicit BashPollTool(JobOwner owner, std::shared_ptr<JobTable> table = JobTable::process_wide())
      : JobIdTool(owner, std::move(table)) {}

  std::string name() const override;
  std::string description() const override;
  bool read_only_hint() const override;
  bool parallel_safe(std::string_view arguments) const override;
  // Reads nothing from `context`; never waits for output.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;
};

class BashKillTool final : public JobIdTool {
 public:
  explicit BashKillTool(JobOwner owner, std::shared_ptr<JobTable> table = JobTable::process_wide())
      : JobIdTool(owner, std::move(table)) {}

  std::string name() const override;
  std::string description() const override;
  bool read_only_hint() const override;
  bool parallel_safe(std::string_view arguments) const override;
  // Reads nothing from `context`.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;
};

}  // namespace vintrel::tools::bash
