#include "app/kernel_host/assembly/tool_registration.h"

#include <memory>
#include <optional>
#include <utility>

#include "app/kernel_host/assembly/dev_server_tool.h"
#include "app/kernel_host/assembly/present_files_tool.h"
#include "app/kernel_host/assembly/web_search_config.h"
#include "app/kernel_host/assembly/web_search_hint_tool.h"
#include "app/kernel_host/guards/per_command_grant_bash.h"
#include "app/kernel_host/guards/product_dirs.h"
#include "app/kernel_host/skills/skill_install_tool.h"
#include "app/kernel_host/skills/skills_live.h"
#include "engine/capabilities/tools/codeintel/diagnostics_tool.h"
#include "engine/capabilities/tools/codeintel/register_codeintel_tools.h"
#include "engine/capabilities/tools/coding_tools/coding_tool_set.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/tools/web/web_fetch.h"
#include "engine/capabilities/tools/web/web_search.h"

namespace kelvane::assembly {
namespace {

using vintrel::kernel::ToolRegistry;

void add(Prepared& prepared, std::shared_ptr<vintrel::kernel::Tool> tool) {
  prepared.tool_names.push_back(tool->name());
  prepared.registry.register_tool(std::move(tool));
}

// The search key of the user's settings, else of `EXA_API_KEY`; `configured` says one was found.
std::pair<std::optional<std::string>, bool> web_search_key() {
  std::optional<std::string> key = host_tools::desktop_config::web_search_api_key();
  if (!key) key = vintrel::tools::exa_api_key();
  const bool configured = key.has_value();
  return {std::move(key), configured};
}

}  // namespace

Prepared prepare_with_mcp(const HostConfig& config) {
  Prepared prepared;
  const vintrel::capabilities::ProductDirs dirs = persona::product_dirs();

  vintrel::tools::register_coding_tools_with_vision(prepared.registry, /*vision=*/false, dirs,
                                                    config.working_dir);
  for (std::string_view name : kCodingToolNames) prepared.tool_names.emplace_back(name);
  vintrel::tools::register_codeintel_tools(prepared.registry, dirs);
  for (std::string_view name : vintrel::tools::kCodeintelToolNames) {
    prepared.tool_names.emplace_back(name);
  }
  // The session's language servers live as long as its tool set.
  add(prepared,
      std::make_shared<vintrel::tools::DiagnosticsTool>(
          std::make_shared<vintrel::tools::LspManager>(
              vintrel::tools::LspServerRegistry::with_defaults(), config.diagnostics_delay,
              config.diagnostics_first_report_limit, *config.lsp_clock)));
  // An allow-always answer to a shell call then covers that one command, not every command; the
  // background shell runs commands as much as the foreground one does.
  for (std::string_view name : vintrel::tools::kCommandShellTools) {
    const std::string shell_name(name);
    if (auto shell = prepared.registry.mount({shell_name}).get(shell_name)) {
      prepared.registry.register_tool(
          std::make_shared<bash_grant_scope::PerCommandGrantBash>(std::move(shell)));
    }
  }

  if (config.web_tools) {
    add(prepared, std::make_shared<vintrel::tools::WebFetchTool>());
    auto [key, configured] = web_search_key();
    add(prepared, std::make_shared<host_tools::WebSearchHintTool>(std::move(key), configured));
  }
  if (config.is_project && config.app && config.app->dev_server) {
    add(prepared, std::make_shared<host_tools::DevServerTool>(
                      config.app->dev_server, config.session_id, config.working_dir,
                      config.app->within_opened_project, config.app->script_approvals));
  }
  // The skills as they stand at each call, then the tool that installs a missing one.
  skills_live::register_live_skill_tools(prepared.registry);
  prepared.tool_names.emplace_back("use_skill");
  prepared.tool_names.emplace_back("list_skills");
  add(prepared, std::make_shared<skill_install::InstallSkillTool>());
  add(prepared, std::make_shared<host_tools::PresentFilesTool>());
  return prepared;
}

}  // namespace kelvane::assembly
