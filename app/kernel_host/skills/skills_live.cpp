/*
 * Runs the two live skill tools as jobs on the shared blocking pool. Each call asks its folder
 * provider on the calling thread, moves what the job needs into the job's closure, and waits for
 * the result with the call's cancel token. A skill's inline commands lead back out of the job
 * through the approval callback, which puts the question to the user over the tool context. Bad
 * arguments, a job without a result and a skill's own error all come back as tool errors.
 */
#include "app/kernel_host/skills/skills_live.h"

#include <optional>
#include <utility>

#include "app/kernel_host/plugins/loader.h"
#include "engine/capabilities/skills/skill_dirs.h"
#include "engine/capabilities/skills/skill_registry.h"
#include "engine/capabilities/skills/skill_tools.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/i18n/texts.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::skills_live {
namespace {

namespace stdfs = std::filesystem;
using vintrel::BlockingPool;
using vintrel::json::Json;
using vintrel::kernel::ToolResult;

constexpr std::string_view kUseSkill = "use_skill";
constexpr std::string_view kExpectedArgs = R"({"name":"<skill>"}.)";

ToolResult ok(std::string text) {
  return ToolResult{.output = std::move(text)};
}

// A skill the repository brought runs its inline commands only once the user allowed them, on
// an approval card that shows them as the shell would run them. No answer runs nothing.
vintrel::skills::ProjectCommandApproval asking_the_user(vintrel::kernel::ToolContext context) {
  // The closure owns its context because it is called from the pool job, away from the stack frame
  // of the `execute` call that supplied the reference.
  return [context = std::move(context)](const vintrel::skills::Skill& skill,
                                        const std::vector<std::string>& commands) {
    std::string script;
    for (const std::string& command : commands) {
      // The newline goes between commands, not after them: `ls` and `pwd` become "ls\npwd".
      if (!script.empty()) script += '\n';
      script += command;
    }
    // A context without a source id still asks, with an empty call id.
    const std::string call_id =
        context.progress.source_id ? *context.progress.source_id : std::string();
    // The request takes the shape of a `bash` call, with the joined script as its `command`
    // argument. One request covers the whole list, so a single answer decides for all the commands
    // together.
    const vintrel::tools::ApprovalRequest request{
        call_id, "bash", vintrel::json::dump(Json{{"command", script}}),
        vintrel::i18n::t_format(vintrel::i18n::TextKey::SkillCommandsApproval, {skill.name}),
        false};
    const Json answer =
        context.request(vintrel::tools::kApprovalRequestKind, vintrel::tools::to_json(request));
    // Null is tested first and counts as a refusal, so only a real answer is read as a decision.
    return !answer.is_null() && vintrel::tools::PermissionDecision::from_value(answer).allows();
  };
}

}  // namespace

std::vector<stdfs::path> live_skill_folders(const stdfs::path& working_dir) {
  return vintrel::skills::skill_discovery_roots(working_dir,
                                                plugins::plugin_asset_dirs(working_dir));
}

std::string LiveUseSkillTool::name() const {
  return std::string(kUseSkill);
}

std::string LiveUseSkillTool::description() const {
  return "Invoke a named skill (a reusable prompt/workflow template) and return its content with "
         "your arguments substituted. Run list_skills first to see what's available.";
}

Json LiveUseSkillTool::parameters_schema() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"name", {{"type", "string"}, {"description", "Skill name (see list_skills)"}}},
        {"arguments",
         {{"type", "string"}, {"description", "Arguments passed to the skill (optional)"}}}}},
      {"required", {"name"}}};
}

ToolResult LiveUseSkillTool::execute(std::string_view arguments,
                                     const vintrel::kernel::ToolContext& context) {
  auto args = vintrel::tools::ToolArgs::parse(arguments);
  if (!args) return vintrel::tools::invalid_arguments(kUseSkill, args.error(), kExpectedArgs);
  std::string skill_name = args->required<std::string>("name");
  std::optional<std::string> skill_arguments = args->optional<std::string>("arguments");
  // One check covers both reads above, so neither value may be used before it has passed.
  if (auto status = args->status(); !status) {
    return vintrel::tools::invalid_arguments(kUseSkill, status.error(), kExpectedArgs);
  }
  std::vector<stdfs::path> folders = (*folders_)(context.working_dir);
  // The project path is handed on as text, so bytes that are not valid UTF-8 are replaced; the
  // folders keep their native paths.
  std::string project = vintrel::utf8::decode_lossy(context.working_dir.native());
  vintrel::skills::InlineCommandLimits limits;
  // The token goes to two places: here for the inline commands, and to `receive` below for the
  // wait on the job.
  limits.cancel = context.cancel;
  auto job = BlockingPool::shared().run(
      [folders = std::move(folders), skill_name = std::move(skill_name),
       skill_arguments = std::move(skill_arguments), project = std::move(project), limits,
       approval = asking_the_user(context)] {
        // Keeps "no arguments" apart from "empty arguments". The view points into the closure's
        // own string, which lives as long as the job's code runs.
        std::optional<std::string_view> given;
        if (skill_arguments) given = *skill_arguments;
        return vintrel::skills::run_live_use_skill(folders, skill_name, project, given, limits,
                                                   approval);
      });
  auto expanded = job.receive(context.cancel);
  // There are two layers of failure: the outer one means that the job delivered nothing, the inner
  // one carries the skill's own error, whose message is passed on unchanged.
  if (!expanded) return vintrel::tools::err("use_skill: expansion task failed");
  if (!*expanded) return vintrel::tools::err(std::move(*expanded).error().message);
  return ok(std::move(*expanded).value());
}

std::string LiveListSkillsTool::name() const {
  return "list_skills";
}

std::string LiveListSkillsTool::description() const {
  return "List the available skills (name + description). Invoke one with use_skill.";
}

Json LiveListSkillsTool::parameters_schema() const {
  return Json{{"type", "object"}, {"properties", Json::object()}};
}

ToolResult LiveListSkillsTool::execute(std::string_view,
                                       const vintrel::kernel::ToolContext& context) {
  std::vector<stdfs::path> folders = (*folders_)(context.working_dir);
  // The registry lives and dies inside the job; only the finished listing crosses back to the
  // caller.
  auto job = BlockingPool::shared().run([folders = std::move(folders)] {
    return vintrel::skills::SkillRegistry::load(folders).list();
  });
  auto listed = job.receive(context.cancel);
  if (!listed) return vintrel::tools::err("list_skills: scan task failed");
  return ok(vintrel::skills::list_skills_text(*listed));
}

// Each tool gets its own copy of the provider. `folders` may be bound to the temporary made from
// the default argument, which is gone after this call while the tools live on.
void register_live_skill_tools(const vintrel::kernel::ToolRegistry& tools,
                               const SkillFolders& folders) {
  tools.register_tool(std::make_shared<LiveUseSkillTool>(std::make_shared<SkillFolders>(folders)));
  tools.register_tool(
      std::make_shared<LiveListSkillsTool>(std::make_shared<SkillFolders>(folders)));
}

}  // namespace kelvane::skills_live
