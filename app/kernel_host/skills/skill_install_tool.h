// `install_skill`: fetches a skill the agent was told to use but does not have. It checks that no
// enabled skill of that name exists, searches the local clones of the registered marketplaces for
// a plugin that ships it ("plugins/{plugin}/skills/{name}/SKILL.md", else
// "plugins/{plugin}/skills/{name}.md"), and installs that plugin. Since the live skill tools
// reload their folders on every call, the skill is usable at once.
//
// Clones and plugins are searched by folder name, so the first in that order wins. Only
// marketplaces recorded in `marketplaces.json` are searched, and links among the clones and
// their plugins are not followed, so nothing outside the registered clones is ever installed. Each
// call needs the user's approval; the approval names the plugin, its marketplace and the address
// the marketplace was added from.
//
//   tools.register_tool(std::make_shared<InstallSkillTool>());
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/approval/approval.h"
#include "engine/kernel/tool.h"
#include "engine/toolkit/result.h"

namespace kelvane::skill_install {

// What an install answers: the installed version, if the plugin names one.
struct InstalledPlugin {
  std::optional<std::string> version;
};

// Installs plugin `plugin` of marketplace `marketplace`; the error is the installer's text.
using PluginInstall = std::function<vintrel::Result<InstalledPlugin, std::string>(
    std::string_view plugin, std::string_view marketplace)>;

// The plugins settings' install: under `plugin_lock`, through the plugin installer.
[[nodiscard]] vintrel::Result<InstalledPlugin, std::string>
install_plugin(std::string_view plugin, std::string_view marketplace);

// The plugin of a registered marketplace clone that ships `skill`.
struct SkillSource {
  std::string marketplace;
  std::string plugin;
  std::string address;  // where the marketplace was added from
};
[[nodiscard]] std::optional<SkillSource> find_skill_source(std::string_view skill);

class InstallSkillTool final : public vintrel::kernel::Tool,
                               public vintrel::tools::ExplainsApproval {
 public:
  explicit InstallSkillTool(PluginInstall install = install_plugin)
      : install_(std::move(install)) {}
  std::string name() const override;
  std::string description() const override;
  vintrel::json::Json parameters_schema() const override;
  bool risk(std::string_view arguments) const override;
  std::optional<std::string> approval_reason(std::string_view arguments) const override;
  vintrel::kernel::ToolResult execute(std::string_view arguments,
                                      const vintrel::kernel::ToolContext& context) override;

 private:
  PluginInstall install_;
};

}  // namespace kelvane::skill_install
