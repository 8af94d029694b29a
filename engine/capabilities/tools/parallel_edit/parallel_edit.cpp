#include "engine/capabilities/tools/parallel_edit/parallel_edit.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/tools/approval/sensitive_path_gate.h"
#include "engine/capabilities/tools/parallel_edit/assigned_file_gate.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/i18n/texts.h"
#include "engine/kernel/agent/one_shot.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

using kernel::Outcome;
using kernel::StopReason;
using text::fill_text;

constexpr std::string_view kName = "parallel_edit_files";

constexpr std::string_view kSystemPrompt =
    "You are a focused file editor working on ONE file as part of a parallel batch. Read the file "
    "if needed, make exactly the change described in the instruction, and honor the cross-file "
    "contract. Do not edit any other file. When the edit is complete, stop with a one-line summary "
    "of what you changed.";

constexpr std::string_view kDescription =
    "Edit multiple INDEPENDENT files in parallel via fork sub-agents.\n\n"
    "Use ONLY when:\n"
    "- You have 2+ concrete files to edit, each with a clear instruction\n"
    "- Edits in different files don't depend on each other\n"
    "- You can express any cross-file invariants (shared trait/type/interface) in `contract`\n\n"
    "Do NOT use when:\n"
    "- You're still exploring or the edit isn't fully decided\n"
    "- Files have impl/decl splits that need coordinated edits (use sequential edit_file)\n"
    "- You want to read more files first (use read_file)\n\n"
    "Each sub-agent sees only its assigned file content + the contract you provide. Cross-file "
    "changes that aren't expressed in `contract` will be missed by the merge — the "
    "sub-agents cannot see each other's edits. After all sub-agents settle, the framework runs a "
    "build probe (cargo/npm/mvn/go) and surfaces compile errors so you can repair cross-file gaps.";

constexpr std::string_view kPathDescription =
    "File path. Absolute, or relative to the working directory.";
constexpr std::string_view kInstructionDescription =
    "Concrete edit description for THIS file. Be specific: what to add/modify/remove and why. The "
    "sub-agent sees only this instruction + the file content + the contract — no other "
    "context.";
constexpr std::string_view kContractDescription =
    "Cross-file invariants every sub-agent must honour: shared traits, type signatures, interface "
    "contracts, naming conventions. Empty if files are fully independent.";

// Appended to the argument decoder's message.
constexpr std::string_view kArgumentsShape =
    " (parallel_edit_files arguments must be {\"files\": [{\"path\": \"…\", "
    "\"instruction\": \"…\"}, …], \"contract\": \"…\"?})";
constexpr std::string_view kTooFewFiles =
    "parallel_edit_files requires at least 2 files. For a single file, call edit_file directly.";
// {} the limit, then the number sent.
constexpr std::string_view kTooManyFiles =
    "parallel_edit_files capped at {} files; you sent {}. Split into smaller batches or run "
    "sequentially.";
// {} the file's index.
constexpr std::string_view kEmptyPath = "files[{}].path is empty";
constexpr std::string_view kEmptyInstruction =
    "files[{}].instruction is empty. Each file needs a concrete edit description; a sub-agent with "
    "no instruction will either fake an edit or burn its budget.";

// {} the trimmed contract.
constexpr std::string_view kContractBlock = "\n\nCross-file contract (honor exactly):\n{}";
// {} the path, the instruction and the contract block, as given.
constexpr std::string_view kPrompt =
    "File to edit: {}\n\nInstruction:\n{}{}\n\nEdit ONLY this file using your tools, then stop.";
// {} the number of files. "Editing {} files in parallel (sub-agents)".
constexpr i18n::UiText kStartedProgress{i18n::TextKey::ParallelEditStarted};

constexpr std::string_view kNoSummary = "(edited)";
constexpr std::string_view kTaskFailed = "child task panicked/aborted";
// {} ok, fail, total.
constexpr std::string_view kReportHeader = "Sub-agents: {} ok, {} fail (of {})\n";
// {} the mark, the path, the number of tool results and the summary.
constexpr std::string_view kReportLine = "  {} {} ({}T) — {}\n";
// {} the reason as a quoted literal.
constexpr std::string_view kReasonLine = "      reason: {}\n";
constexpr std::string_view kOkMark = "✓";
constexpr std::string_view kFailMark = "✗";

constexpr std::string_view kBuildPassed = "\n✓ Build verification passed.\n";
// {} the first lines of the output.
constexpr std::string_view kBuildErrors =
    "\n⚠ BUILD ERRORS after merge:\n{}\nFix these before proceeding.\n";
// {} the command, then the limit in seconds.
constexpr std::string_view kBuildTimedOut =
    "\n⚠ Build check `{}` did not finish within {} s and was stopped.\n";
// {} the command.
constexpr std::string_view kBuildCancelled = "\n⚠ Build check `{}` was cancelled.\n";
constexpr std::size_t kBuildErrorLines = 15;

// {} the command, then the directory.
constexpr std::string_view kApprovalReason =
    "After the edits, this call runs the build check `{}` with sh -c in {}.";
constexpr std::string_view kApprovalReasonUnknownDir =
    "After the edits, this call runs the project's build check with sh -c, if it has one: npm run "
    "build, cargo check, mvn compile -q or go build ./...";

struct FileEdit {
  std::string path;
  std::string instruction;
};

struct Args {
  std::vector<FileEdit> files;
  std::string contract;
};

Result<Args, std::string> decode_args(std::string_view arguments) {
  auto args = ToolArgs::parse(arguments, {"files", "contract"});
  if (!args) return Err(std::move(args).error());
  const json::Json files = args->required<json::Json>("files");
  Args decoded;
  decoded.contract = args->optional<std::string>("contract").value_or("");
  if (auto status = args->status(); !status) return Err(std::move(status).error());

  const std::string files_path = json::member_path(args->path(), "files");
  if (!files.is_array()) return Err(json::invalid_type(files_path, "an array", files).message);
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto file = ToolArgs::nested(files[i], json::element_path(files_path, i));
    if (!file) return Err(std::move(file).error());
    FileEdit edit;
    edit.path = file->required<std::string>("path");
    edit.instruction = file->required<std::string>("instruction");
    if (auto status = file->status(); !status) return Err(std::move(status).error());
    decoded.files.push_back(std::move(edit));
  }
  return decoded;
}

// The first error of the arguments' checks, in the order the model should fix them.
std::optional<std::string> invalid_files(const std::vector<FileEdit>& files) {
  if (files.size() < 2) return std::string(kTooFewFiles);
  if (files.size() > kParallelEditMaxFiles) {
    return fill_text(kTooManyFiles,
                     {std::to_string(kParallelEditMaxFiles), std::to_string(files.size())});
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string index = std::to_string(i);
    if (utf8::trim(files[i].path).empty()) return fill_text(kEmptyPath, {index});
    if (utf8::trim(files[i].instruction).empty()) return fill_text(kEmptyInstruction, {index});
  }
  return std::nullopt;
}

// The offered tools a sub-agent may use: those that only read, and the two that write one file
// (which `AssignedFileGate` keeps to the assigned one). A shell, say, could write anywhere.
kernel::MountedTools confine(const kernel::MountedTools& offered) {
  kernel::ToolRegistry registry;
  std::vector<std::string> names;
  for (const auto& [name, tool] : offered.snapshot()->tools()) {
    const std::string own_name = tool->name();
    if (!tool->read_only_hint() && own_name != "write_file" && own_name != "edit_file") continue;
    registry.register_tool(tool);
    names.push_back(own_name);
  }
  return registry.mount(names);
}

// What one file's sub-agent produced, as the report shows it.
struct FileResult {
  std::string path;
  std::string summary;
  std::vector<std::string> reasons;
  std::uint64_t tool_calls = 0;
  bool ok = false;
};

std::string first_line_trimmed(std::string_view text) {
  const std::vector<std::string_view> lines = text::split_lines(text);
  return lines.empty() ? std::string() : std::string(utf8::trim(lines.front()));
}

// `run` is empty when the sub-agent's task itself failed; the file is still named.
FileResult file_result(const FileEdit& file,
                       const std::optional<std::pair<std::string, Outcome>>& run) {
  if (!run) return FileResult{file.path, "", {std::string(kTaskFailed)}, 0, false};
  const Outcome& outcome = run->second;
  FileResult result{run->first, "", {}, outcome.tool_results.size(), false};
  if (outcome.stop_reason == StopReason::Stopped) {
    result.summary = first_line_trimmed(outcome.text);
    if (result.summary.empty()) result.summary = kNoSummary;
    result.ok = true;
    return result;
  }
  if (outcome.error && !outcome.error->empty()) {
    result.reasons.push_back(*outcome.error);
  } else {
    result.reasons.emplace_back(kernel::stop_reason_name(outcome.stop_reason));
  }
  return result;
}

std::string render_results(const std::vector<FileResult>& results) {
  std::size_t ok = 0;
  for (const FileResult& result : results) ok += result.ok ? 1 : 0;
  std::string text =
      fill_text(kReportHeader, {std::to_string(ok), std::to_string(results.size() - ok),
                                std::to_string(results.size())});
  for (const FileResult& result : results) {
    text += fill_text(kReportLine,
                      {result.ok ? kOkMark : kFailMark, result.path,
                       std::to_string(result.tool_calls), first_line_trimmed(result.summary)});
    if (result.ok) continue;
    for (const std::string& reason : result.reasons) {
      text += fill_text(kReasonLine, {json::dump(json::Json(reason))});
    }
  }
  return text;
}

// The build section of the report, and whether it reports a problem. Empty when the check could
// not be started.
std::pair<std::string, bool> render_build(const BuildCheck& check, const BuildCheckRun& run) {
  switch (run.status) {
  case BuildCheckRun::Status::NotStarted: return {"", false};
  case BuildCheckRun::Status::TimedOut: {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(kBuildCheckTimeLimit).count();
    return {fill_text(kBuildTimedOut, {check.command, std::to_string(seconds)}), true};
  }
  case BuildCheckRun::Status::Cancelled: return {fill_text(kBuildCancelled, {check.command}), true};
  case BuildCheckRun::Status::Exited: break;
  }
  if (run.passed()) return {std::string(kBuildPassed), false};
  std::string head;
  const std::vector<std::string_view> lines = text::split_lines(run.output);
  for (std::size_t i = 0; i < lines.size() && i < kBuildErrorLines; ++i) {
    if (i > 0) head += '\n';
    head += lines[i];
  }
  return {fill_text(kBuildErrors, {head}), true};
}

std::string check_text(const BuildCheck& check) {
  return check.command + " in " + capabilities::pathnorm::to_display(check.dir);
}

// A sink that forwards to `inner` one line at a time: the sub-agents report from their own
// threads.
kernel::ProgressSink serialized(const kernel::ProgressSink& inner) {
  auto lock = std::make_shared<std::mutex>();
  return kernel::ProgressSink{
      std::make_shared<const kernel::ProgressSink::Callback>([lock, inner](std::string_view text) {
        std::lock_guard guard(*lock);
        inner.emit(text);
      }),
      inner.source_id};
}

// The outcome of a sub-agent that could not even be built.
Outcome unbuilt(std::string message) {
  Outcome outcome;
  outcome.error = std::move(message);
  outcome.code = "internal_error";
  outcome.stop_reason = StopReason::InternalError;
  return outcome;
}

}  // namespace

ToolSetFactory sub_agent_tool_factory(kernel::ToolRegistry registry) {
  return [registry = std::move(registry)] {
    return registry.mount(
        std::vector<std::string>(kSubAgentToolNames.begin(), kSubAgentToolNames.end()));
  };
}

ParallelEditTool::ParallelEditTool(ProviderFactory providers, ToolSetFactory tool_sets,
                                   SensitivePaths sensitive,
                                   std::shared_ptr<const kernel::SharedWorkingDir> working_dir,
                                   std::shared_ptr<const Clock> clock)
    : providers_(std::move(providers)), tool_sets_(std::move(tool_sets)),
      sensitive_(std::move(sensitive)), working_dir_(std::move(working_dir)),
      clock_(std::move(clock)) {}

std::string ParallelEditTool::name() const {
  return std::string(kName);
}

std::string ParallelEditTool::description() const {
  return std::string(kDescription);
}

json::Json ParallelEditTool::parameters_schema() const {
  json::Json file = json::Json::object();
  file["type"] = "object";
  file["properties"] = json::Json::object();
  file["properties"]["path"] = schema_property("string", kPathDescription);
  file["properties"]["instruction"] = schema_property("string", kInstructionDescription);
  file["required"] = json::Json::array({"path", "instruction"});

  json::Json files = json::Json::object();
  files["type"] = "array";
  files["minItems"] = 2;
  files["maxItems"] = kParallelEditMaxFiles;
  files["items"] = std::move(file);

  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = json::Json::object();
  schema["properties"]["files"] = std::move(files);
  schema["properties"]["contract"] = schema_property("string", kContractDescription);
  schema["required"] = json::Json::array({"files"});
  return schema;
}

bool ParallelEditTool::risk(std::string_view) const {
  return true;
}

bool ParallelEditTool::parallel_safe(std::string_view) const {
  return false;
}

std::optional<BuildCheck> ParallelEditTool::session_build_check() const {
  if (!working_dir_) return std::nullopt;
  return find_build_check(working_dir_->get(), *clock_);
}

std::string ParallelEditTool::always_grant_scope(std::string_view) const {
  const std::optional<BuildCheck> check = session_build_check();
  return check ? check_text(*check) : std::string();
}

std::optional<std::string> ParallelEditTool::approval_reason(std::string_view) const {
  if (!working_dir_) return std::string(kApprovalReasonUnknownDir);
  const std::optional<BuildCheck> check = session_build_check();
  if (!check) return std::nullopt;
  return fill_text(kApprovalReason,
                   {check->command, capabilities::pathnorm::to_display(check->dir)});
}

kernel::ToolResult ParallelEditTool::execute(std::string_view arguments,
                                             const kernel::ToolContext& context) {
  auto args = decode_args(arguments);
  if (!args) return err(std::move(args).error() + std::string(kArgumentsShape));
  const std::vector<FileEdit>& files = args->files;
  if (std::optional<std::string> invalid = invalid_files(files)) return err(std::move(*invalid));

  const std::string_view contract = utf8::trim(args->contract);
  const std::string contract_block =
      contract.empty() ? std::string() : fill_text(kContractBlock, {contract});
  // Looked for before the sub-agents start, so that their edits cannot change which check runs.
  const std::optional<BuildCheck> check = find_build_check(context.working_dir, *clock_);

  const kernel::ProgressSink progress = serialized(context.progress);
  progress.emit(fill_text(kStartedProgress, {std::to_string(files.size())}));

  // One slot per file, written only by that file's task; a slot left empty names a task that
  // failed.
  std::vector<std::optional<std::pair<std::string, Outcome>>> runs(files.size());
  {
    std::vector<Task> tasks;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const FileEdit& file = files[i];
      kernel::AgentBuilder builder;
      builder.system_prompt = kSystemPrompt;
      builder.working_dir = context.working_dir;
      builder.max_rounds = kSubAgentMaxRounds;
      builder.tool_loop_policy = kSubAgentToolLoop;
      builder.clock = clock_;
      // The approval of this call covers the assigned file's writes (the gate allows them);
      // anything else risky is put to the host, which the run denies.
      auto built =
          std::move(builder)
              .provider(providers_())
              .tools(confine(tool_sets_()))
              .cancel_token(context.cancel.child())
              .middleware(std::make_shared<SensitivePathGate>(sensitive_))
              .middleware(std::make_shared<AssignedFileGate>(file.path, context.working_dir))
              .middleware(std::make_shared<ApprovalMiddleware>(ApprovalMiddleware::in_memory()))
              .build();
      if (!built) {
        runs[i].emplace(file.path, unbuilt(std::move(built).error().message));
        continue;
      }
      auto agent = std::make_shared<kernel::Agent>(std::move(built).value());
      auto prompt = std::make_shared<const std::string>(
          fill_text(kPrompt, {file.path, file.instruction, contract_block}));
      try {
        tasks.push_back(Task::spawn("parallel-edit", [&runs, i, agent, prompt, progress,
                                                      path = file.path](const CancellationToken&) {
          try {
            runs[i] = run_file_agent(std::move(*agent), path, progress, *prompt,
                                     kernel::AutoRespond::Deny, kSubAgentTimeLimit);
          } catch (...) {
            // The slot stays empty and the file is reported as failed.
          }
        }));
      } catch (...) {
        // No thread for this file: reported as failed like a task that broke.
      }
    }
    for (Task& task : tasks) task.join();
  }

  std::vector<FileResult> results;
  results.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) results.push_back(file_result(files[i], runs[i]));
  std::string text = render_results(results);
  bool failed = false;
  for (const FileResult& result : results) failed = failed || !result.ok;

  if (check) {
    const BuildCheckRun run =
        run_build_check(*check, *clock_, kBuildCheckTimeLimit, context.cancel);
    auto [section, problem] = render_build(*check, run);
    text += section;
    failed = failed || problem;
  }
  return kernel::ToolResult{.output = std::move(text), .is_error = failed};
}

}  // namespace vintrel::tools
