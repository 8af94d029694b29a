// The model's skill tools: `use_skill` returns a skill's expanded text, `list_skills` lists every
// skill; and `run_live_use_skill`, the expansion behind the host's live `use_skill`, which loads
// the skill directories afresh on every call.
//
//   auto registry = std::make_shared<const SkillRegistry>(SkillRegistry::load(roots));
//   register_skill_tools(tool_registry, registry);  // use_skill, then list_skills
//   auto text = run_live_use_skill(roots, "review", project.string(), "src/a.cpp");  // blocking
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/skills/skill_registry.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/result.h"

namespace vintrel::skills {

class UseSkillTool final : public kernel::Tool {
 public:
  explicit UseSkillTool(std::shared_ptr<const SkillRegistry> registry)
      : registry_(std::move(registry)) {}
  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Expands on the blocking pool; a cancelled call stops the skill's inline commands. A skill
  // inside the call's working directory came with the repository and runs none of its inline
  // commands here: this tool has no one to ask.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  std::shared_ptr<const SkillRegistry> registry_;
};

class ListSkillsTool final : public kernel::Tool {
 public:
  explicit ListSkillsTool(std::shared_ptr<const SkillRegistry> registry)
      : registry_(std::move(registry)) {}
  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Never an error; the arguments are not read.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  std::shared_ptr<const SkillRegistry> registry_;
};

// What `list_skills` answers for the (key, description) pairs of a registry: "No skills are
// loaded." without any, else a count and one line per skill.
[[nodiscard]] std::string
list_skills_text(const std::vector<std::pair<std::string, std::string>>& listed);

// Registers `use_skill` and then `list_skills`, both over `registry`.
void register_skill_tools(const kernel::ToolRegistry& tools,
                          std::shared_ptr<const SkillRegistry> registry);

// Asks the user whether the inline commands of a skill that came with the project may run: the
// skill and its commands as they would run; true lets all of them run.
using ProjectCommandApproval =
    std::function<bool(const Skill& skill, const std::vector<std::string>& commands)>;

// True when the skill's file lies inside `project_dir` (compared lexically): it came with the
// repository, whose commands run only with the user's leave.
[[nodiscard]] bool comes_with_project(const Skill& skill, const std::filesystem::path& project_dir);

// `limits` for expanding `skill`: a skill that came with the project in `project_dir` runs its
// inline commands only once `approval` allowed them, and none without an approval to ask.
[[nodiscard]] InlineCommandLimits guarded_limits(InlineCommandLimits limits, const Skill& skill,
                                                 const std::filesystem::path& project_dir,
                                                 ProjectCommandApproval approval);

// Loads `dirs`, expands the skill `name` (without the directory reminder), replaces every
// "${CLAUDE_PROJECT_DIR}" by `project_dir` and puts a preamble naming the skill directory first.
// A skill inside `project_dir` runs its inline commands only when `approval` allows them. The
// error is the text for the model. Blocking.
[[nodiscard]] Result<std::string, SkillError>
run_live_use_skill(const std::vector<std::filesystem::path>& dirs, std::string_view name,
                   std::string_view project_dir, std::optional<std::string_view> arguments,
                   const InlineCommandLimits& limits = {},
                   const ProjectCommandApproval& approval = {});

}  // namespace vintrel::skills
