// The host's live skill tools: `use_skill` returns a skill's instructions with the caller's
// arguments filled in, `list_skills` lists the skills by name and description. Neither keeps a
// registry: every call asks its folder provider for the session's skill folders and loads them
// anew on the blocking pool, so a skill installed, created, imported, deleted or switched on or
// off during the session is seen by the very next call.
//
//   register_live_skill_tools(prepared.registry);  // use_skill, then list_skills
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/tool.h"

namespace kelvane::skills_live {

// The ordered skill folders of a working directory.
using SkillFolders =
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path& working_dir)>;

// The standard skill and command folders of the project and the user, the installed plugins'
// skill and command folders, the global skills folder and the project's skills folder.
[[nodiscard]] std::vector<std::filesystem::path>
live_skill_folders(const std::filesystem::path& working_dir);

class LiveUseSkillTool final : public vintrel::kernel::Tool {
 public:
  explicit LiveUseSkillTool(std::shared_ptr<const SkillFolders> folders)
      : folders_(std::move(folders)) {}
  std::string name() const override;
  std::string description() const override;
  vintrel::json::Json parameters_schema() const override;
  vintrel::kernel::ToolResult execute(std::string_view arguments,
                                      const vintrel::kernel::ToolContext& context) override;

 private:
  std::shared_ptr<const SkillFolders> folders_;
};

class LiveListSkillsTool final : public vintrel::kernel::Tool {
 public:
  explicit LiveListSkillsTool(std::shared_ptr<const SkillFolders> folders)
      : folders_(std::move(folders)) {}
  std::string name() const override;
  std::string description() const override;
  vintrel::json::Json parameters_schema() const override;
  // The arguments are not read.
  vintrel::kernel::ToolResult execute(std::string_view arguments,
                                      const vintrel::kernel::ToolContext& context) override;

 private:
  std::shared_ptr<const SkillFolders> folders_;
};

// Registers `use_skill` and then `list_skills`, each with its own provider (`live_skill_folders`
// unless one is given).
void register_live_skill_tools(const vintrel::kernel::ToolRegistry& tools,
                               const SkillFolders& folders = live_skill_folders);

}  // namespace kelvane::skills_live
