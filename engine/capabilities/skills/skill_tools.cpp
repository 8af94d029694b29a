/*
 * Lets the model list skills and expand one by name, either through two tools that share a loaded
 * registry or through a live call that scans the directories again. Both ways look the skill up,
 * pass its limits through `guarded_limits` and then expand it, so the rule for commands that come
 * with a project is applied in one place. They differ in what goes before the text: the tool uses
 * the skill's own directory reminder, the live call its own preamble and a project directory
 * substitution.
 */
#include "engine/capabilities/skills/skill_tools.h"

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::skills {
namespace {

constexpr std::string_view kUseSkill = "use_skill";
constexpr std::string_view kListSkills = "list_skills";
constexpr std::string_view kUseSkillDescription =
    "Invoke a named skill (a reusable prompt/workflow template) and return its content with your "
    "arguments substituted. The name must exactly match a skill listed under '=== AVAILABLE "
    "SKILLS ===' in the system prompt or returned by list_skills. Never invent or guess a skill "
    "name. Trigger a skill when the task matches its listed description \xE2\x80\x94 not only when "
    "the user names it. list_skills shows any lower-priority skills omitted from the prompt "
    "catalog.";
constexpr std::string_view kListSkillsDescription =
    "List the available skills (name + description). Invoke one with use_skill.";
constexpr std::string_view kExpectedArgs = R"({"name":"<skill>"}.)";
constexpr std::string_view kNoGuessing =
    ". Do not guess another skill name; use an exact available name or continue without a skill";
constexpr std::string_view kExpansionFailed = "use_skill: expansion task failed";
constexpr std::string_view kNoSkills = "No skills are loaded.";
constexpr std::string_view kProjectDirPlaceholder = "${CLAUDE_PROJECT_DIR}";
// The single "{}" takes the skill directory, which the text tells the model to put before relative
// paths.
constexpr std::string_view kLivePreamble =
    "以下内容的根目录：{}\n其中 `scripts/`、`rules/`、`samples/` 等相对路径一律以此为前缀，不要用 "
    "`~` 或自行拼接路径。\n\n";

// "use_skill: skill '{name}' not found. Available: {keys}" ("(none)" without skills).
std::string not_found(std::string_view name, const SkillRegistry& registry) {
  std::string available;
  // The keys arrive in key order, so the same set of skills gives the same message each time.
  for (const std::string& key : registry.keys()) {
    if (!available.empty()) available += ", ";
    available += key;
  }
  if (available.empty()) available = "(none)";
  return "use_skill: skill '" + std::string(name) + "' not found. Available: " + available;
}

}  // namespace

std::string UseSkillTool::name() const {
  return std::string(kUseSkill);
}

std::string UseSkillTool::description() const {
  return std::string(kUseSkillDescription);
}

json::Json UseSkillTool::parameters_schema() const {
  return json::Json{
      {"type", "object"},
      {"properties",
       {{"name",
         {{"type", "string"},
          {"description", "Exact skill name from AVAILABLE SKILLS or list_skills; never invent a "
                          "name"}}},
        {"arguments",
         {{"type", "string"}, {"description", "Arguments passed to the skill (optional)"}}}}},
      {"required", {"name"}}};
}

kernel::ToolResult UseSkillTool::execute(std::string_view arguments,
                                         const kernel::ToolContext& context) {
  auto args = tools::ToolArgs::parse(arguments);
  if (!args) return tools::invalid_arguments(kUseSkill, args.error(), kExpectedArgs);
  const std::string skill_name = args->required<std::string>("name");
  const std::string skill_arguments = args->optional<std::string>("arguments").value_or("");
  // Both fields are read before this one check, so neither value may be used until it has passed.
  if (auto status = args->status(); !status) {
    return tools::invalid_arguments(kUseSkill, status.error(), kExpectedArgs);
  }
  // The shared pointer keeps the skill alive for the task on the pool.
  std::shared_ptr<const Skill> skill = registry_->get(skill_name);
  if (!skill) return tools::err(not_found(skill_name, *registry_) + std::string(kNoGuessing));

  InlineCommandLimits limits;
  limits.cancel = context.cancel;
  // The working directory stands for the project, and the empty approval makes guarded_limits
  // install a callback that refuses.
  limits = guarded_limits(std::move(limits), *skill, context.working_dir, {});
  // Everything is captured by value, so the task holds its own copies and does not depend on this
  // call's locals if the wait below ends first.
  auto expansion = BlockingPool::shared().run([skill, skill_arguments, limits] {
    return skill->expand_for_injection(skill_arguments, "", limits);
  });
  // The wait watches the same cancel signal as the inline commands, so a cancelled call is not
  // held until the expansion ends. Having no result for whatever reason gives the one general
  // error.
  auto expanded = expansion.receive(context.cancel);
  if (!expanded) return tools::err(std::string(kExpansionFailed));
  return kernel::ToolResult{.output = std::move(expanded).value()};
}

std::string ListSkillsTool::name() const {
  return std::string(kListSkills);
}

std::string ListSkillsTool::description() const {
  return std::string(kListSkillsDescription);
}

json::Json ListSkillsTool::parameters_schema() const {
  return json::Json{{"type", "object"}, {"properties", json::Json::object()}};
}

kernel::ToolResult ListSkillsTool::execute(std::string_view, const kernel::ToolContext&) {
  return kernel::ToolResult{.output = list_skills_text(registry_->list())};
}

std::string list_skills_text(const std::vector<std::pair<std::string, std::string>>& listed) {
  if (listed.empty()) return std::string(kNoSkills);
  std::string text = "Available skills (" + std::to_string(listed.size()) + "):\n";
  for (const auto& [key, description] : listed) {
    text += "- " + key;
    // A skill without a description is listed as "- review", with no dangling colon.
    if (!description.empty()) text += ": " + description;
    text += '\n';
  }
  return text;
}

void register_skill_tools(const kernel::ToolRegistry& tools,
                          std::shared_ptr<const SkillRegistry> registry) {
  // The first tool copies the pointer and the second takes it over, so `registry` must not be used
  // after the second call.
  tools.register_tool(std::make_shared<UseSkillTool>(registry));
  tools.register_tool(std::make_shared<ListSkillsTool>(std::move(registry)));
}

bool comes_with_project(const Skill& skill, const std::filesystem::path& project_dir) {
  if (project_dir.empty()) return false;
  // Both paths are normalised first, so "/p/../q/SKILL.md" is not taken to lie in "/p". Whole
  // components are compared: against "/p", "/p/s/SKILL.md" gives "s/SKILL.md" and is inside, while
  // "/p-old/SKILL.md" gives "../p-old/SKILL.md" and is not.
  const std::filesystem::path inside =
      skill.source_path.lexically_normal().lexically_relative(project_dir.lexically_normal());
  // The empty test must come first, as an empty path has no first component to read.
  return !inside.empty() && *inside.begin() != "..";
}

InlineCommandLimits guarded_limits(InlineCommandLimits limits, const Skill& skill,
                                   const std::filesystem::path& project_dir,
                                   ProjectCommandApproval approval) {
  // A skill from elsewhere keeps the limits as passed in, including any approval callback already
  // set.
  if (!comes_with_project(skill, project_dir)) return limits;
  if (!approval) {
    // Refusal does not stop the expansion: each inline command is replaced by an error text and
    // the rest of the skill is still returned.
    limits.approve = [](const std::vector<std::string>&) {
      return false;
    };
    return limits;
  }
  // The callback owns copies of the skill and the approval, so it may outlive the references
  // passed to this function. It replaces any callback already in `limits`.
  limits.approve = [skill,
                    approval = std::move(approval)](const std::vector<std::string>& commands) {
    return approval(skill, commands);
  };
  return limits;
}

Result<std::string, SkillError>
run_live_use_skill(const std::vector<std::filesystem::path>& dirs, std::string_view name,
                   std::string_view project_dir, std::optional<std::string_view> arguments,
                   const InlineCommandLimits& limits, const ProjectCommandApproval& approval) {
  // Scanning on each call means that skills added or edited since the last one are seen without a
  // restart.
  const SkillRegistry registry = SkillRegistry::load(dirs);
  std::shared_ptr<const Skill> skill = registry.get(name);
  if (!skill) return Err(SkillError{not_found(name, registry)});
  const std::string& dir = skill->dir.native();
  // The preamble must name the real directory, and a lossy decoding would point the model to a
  // path that does not exist. Checking before the expansion also means no command has run when
  // this fails.
  if (!utf8::is_valid(dir)) {
    return Err(SkillError{"use_skill: skill dir is not valid UTF-8: " +
                          capabilities::pathnorm::to_display(skill->dir)});
  }
  std::string expanded = skill->expand(
      arguments.value_or(""), "",
      guarded_limits(limits, *skill, std::filesystem::path(std::string(project_dir)), approval));
  // This comes after the expansion, so an inline command reaches the shell with the placeholder as
  // written, and the unquoted project path is not pasted into it. Command output and arguments
  // that contain the placeholder are replaced too.
  text::replace_all(expanded, kProjectDirPlaceholder, project_dir);
  // Only the preamble goes through fill_text, so braces in the expanded skill are left as they
  // are.
  return text::fill_text(kLivePreamble, {dir}) + expanded;
}

}  // namespace vintrel::skills
