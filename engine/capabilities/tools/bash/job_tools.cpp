#include "engine/capabilities/tools/bash/job_tools.h"

#include <utility>

#include "engine/capabilities/tools/bash/destructive.h"
#include "engine/capabilities/tools/bash/output_text.h"
#include "engine/capabilities/tools/bash/shell_policy.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/world/local_shell.h"

namespace vintrel::tools::bash {
namespace {

constexpr std::string_view kStartName = "bash_start";
constexpr std::string_view kPollName = "bash_poll";
constexpr std::string_view kKillName = "bash_kill";

constexpr std::string_view kStartDescription =
    "Start a shell command in the BACKGROUND and return a job id immediately (does not wait for "
    "it to finish). Use this instead of a large `timeout` for work that legitimately runs longer "
    "than the foreground `bash` limit (builds, servers, long test suites). Collect its output "
    "later with `bash_poll` (repeat until it reports it exited), and stop it early with "
    "`bash_kill`. Same shell, working directory, and environment as `bash`.";
constexpr std::string_view kPollDescription =
    "Read output produced by a background `bash_start` job since your last poll, plus whether it "
    "is still running or has exited. Poll repeatedly until it reports it exited. When a poll has "
    "no new output and still reports running, avoid repeated waiting narration or a new status "
    "update for each check. Report meaningful new output, completion, failure, or a changed plan "
    "instead. Read-only.";
constexpr std::string_view kKillDescription =
    "Stop a background `bash_start` job and kill its whole process tree. Poll once more "
    "afterwards to collect any final output.";

constexpr std::string_view kExpectedStart = R"({"command":"<shell command>"}.)";
constexpr std::string_view kExpectedJob = R"({"job_id":"<id>"}.)";

constexpr std::string_view kDroppedLine = "[earlier output dropped — buffer is capped]";
constexpr std::string_view kStillWritingNote =
    "; what it started is still running and writing here — keep polling, or stop it with "
    "bash_kill";

// The one text field the arguments of each job tool hold.
struct TextField {
  std::string value;
};

Result<TextField, std::string> read_text_field(std::string_view arguments, std::string_view field) {
  auto parsed = ToolArgs::parse(arguments);
  if (!parsed) return Err(std::move(parsed).error());
  TextField read{parsed->required<std::string>(field)};
  VINTREL_TRY_VOID(parsed->status());
  return read;
}

json::Json schema_with(std::string_view field, std::string_view description) {
  return json::Json{
      {"type", "object"},
      {"properties", {{field, {{"type", "string"}, {"description", description}}}}},
      {"required", json::Json::array({field})},
  };
}

kernel::ToolResult ok(std::string text) {
  kernel::ToolResult result;
  result.output = std::move(text);
  return result;
}

kernel::ToolResult job_error(std::string_view tool, JobError error, std::string_view id) {
  if (error == JobError::OtherSession) {
    return err(std::string(tool) + ": background job '" + std::string(id) +
               "' belongs to another session");
  }
  std::string text = std::string(tool) + ": no background job '" + std::string(id) + "'";
  if (tool == kPollName) text += " (already finished-and-collected, or never started)";
  return err(std::move(text));
}

std::string poll_text(const JobPoll& polled) {
  std::string text;
  if (polled.dropped) {
    text += kDroppedLine;
    text += '\n';
  }
  text += polled.output;
  if (!polled.output.empty() && !polled.output.ends_with('\n')) text += '\n';
  text += "status: " + polled.status.describe();
  if (polled.still_writing) text += kStillWritingNote;
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// bash_start

BashStartTool::BashStartTool(SensitivePaths sensitive, JobOwner owner,
                             std::shared_ptr<JobTable> table, const Clock& clock)
    : BashStartTool(std::move(sensitive), ShellWorkspace{}, owner, std::move(table), clock) {}

BashStartTool::BashStartTool(SensitivePaths sensitive, ShellWorkspace workspace, JobOwner owner,
                             std::shared_ptr<JobTable> table, const Clock& clock)
    : sensitive_(std::move(sensitive)), workspace_(std::move(workspace)),
      shell_(std::make_shared<world::LocalShell>(clock, decode_output)), owner_(owner),
      table_(std::move(table)) {}

std::string BashStartTool::name() const {
  return std::string(kStartName);
}

std::string BashStartTool::description() const {
  return std::string(kStartDescription);
}

json::Json BashStartTool::parameters_schema() const {
  return schema_with("command", "The shell command to run in the background");
}

bool BashStartTool::risk(std::string_view arguments) const {
  const auto command = read_text_field(arguments, "command");
  return !command || shell_command_needs_approval(sensitive_, workspace_, command->value);
}

bool BashStartTool::read_only_hint() const {
  return false;
}

bool BashStartTool::parallel_safe(std::string_view) const {
  return false;
}

std::string BashStartTool::always_grant_scope(std::string_view arguments) const {
  const auto command = read_text_field(arguments, "command");
  if (!command) return std::string(arguments);
  return shell_always_grant_scope(sensitive_, workspace_, arguments, command->value);
}

std::optional<std::string> BashStartTool::allow_all_group(std::string_view arguments) const {
  const auto command = read_text_field(arguments, "command");
  return shell_allow_all_group(sensitive_, workspace_, arguments,
                               command ? std::optional<std::string_view>(command->value)
                                       : std::nullopt);
}

kernel::ToolResult BashStartTool::execute(std::string_view arguments,
                                          const kernel::ToolContext& context) {
  auto command = read_text_field(arguments, "command");
  if (!command) return invalid_arguments(kStartName, command.error(), kExpectedStart);
  world::SpawnOptions options;
  if (!context.working_dir.empty()) options.cwd = context.working_dir;
  auto started = table_->start(owner_, std::move(command->value), shell_, options);
  if (!started && started.error().kind == StartError::Kind::TooManyJobs) {
    return err("bash_start: too many background jobs (limit " + std::to_string(kMaxJobs) +
               "); poll or kill existing ones before starting more.");
  }
  if (!started) return err("bash_start: " + started.error().message);
  const std::string& id = *started;
  return ok("Started background job " + id + ". Collect output with bash_poll {\"job_id\":\"" + id +
            "\"} (repeat until it reports it exited); stop it with bash_kill {\"job_id\":\"" + id +
            "\"}.");
}

// ---------------------------------------------------------------------------------------------
// bash_poll

json::Json JobIdTool::parameters_schema() const {
  return schema_with("job_id", "The job id returned by bash_start");
}

std::string BashPollTool::name() const {
  return std::string(kPollName);
}

std::string BashPollTool::description() const {
  return std::string(kPollDescription);
}

bool BashPollTool::read_only_hint() const {
  return true;
}

bool BashPollTool::parallel_safe(std::string_view) const {
  return true;
}

kernel::ToolResult BashPollTool::execute(std::string_view arguments, const kernel::ToolContext&) {
  const auto id = read_text_field(arguments, "job_id");
  if (!id) return invalid_arguments(kPollName, id.error(), kExpectedJob);
  const auto polled = table_->poll(owner_, id->value);
  if (!polled) return job_error(kPollName, polled.error(), id->value);
  return ok(poll_text(*polled));
}

// ---------------------------------------------------------------------------------------------
// bash_kill

std::string BashKillTool::name() const {
  return std::string(kKillName);
}

std::string BashKillTool::description() const {
  return std::string(kKillDescription);
}

bool BashKillTool::read_only_hint() const {
  return false;
}

bool BashKillTool::parallel_safe(std::string_view) const {
  return false;
}

kernel::ToolResult BashKillTool::execute(std::string_view arguments, const kernel::ToolContext&) {
  const auto id = read_text_field(arguments, "job_id");
  if (!id) return invalid_arguments(kKillName, id.error(), kExpectedJob);
  const auto killed = table_->kill(owner_, id->value);
  if (!killed) return job_error(kKillName, killed.error(), id->value);
  if (killed->already_finished) {
    return ok("Background job " + id->value + " (`" + killed->command +
              "`) had already finished (" + killed->status.describe() +
              "); nothing was running to stop. Poll it once more to collect its output.");
  }
  return ok("Signalled background job " + id->value + " (`" + killed->command +
            "`) to stop. Poll it once more to collect final output.");
}

}  // namespace vintrel::tools::bash
