#include "engine/capabilities/tools/coding_tools/coding_tool_set.h"

#include <cstdlib>
#include <memory>

#include "engine/capabilities/tools/ast_grep.h"
#include "engine/capabilities/tools/bash/bash_tool.h"
#include "engine/capabilities/tools/bash/job_tools.h"
#include "engine/capabilities/tools/edit_file.h"
#include "engine/capabilities/tools/glob_tool.h"
#include "engine/capabilities/tools/grep_tool.h"
#include "engine/capabilities/tools/list_directory.h"
#include "engine/capabilities/tools/memory_tool.h"
#include "engine/capabilities/tools/open_file.h"
#include "engine/capabilities/tools/read_file.h"
#include "engine/capabilities/tools/request_user_input.h"
#include "engine/capabilities/tools/search_replace.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/capabilities/tools/todowrite.h"
#include "engine/capabilities/tools/write_file.h"
#include "engine/config/config.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

bool tool_switch_on(std::optional<std::string_view> value, bool blank_is_off) {
  if (!value || !utf8::is_valid(*value)) return true;
  if (blank_is_off && utf8::trim(*value).empty()) return false;
  return config::todo_enabled_from_env(value, /*default_on=*/true);
}

void register_coding_tools_with_vision(const kernel::ToolRegistry& registry, bool vision,
                                       const capabilities::ProductDirs& dirs) {
  register_coding_tools_with_vision(registry, vision, dirs, std::nullopt);
}

void register_coding_tools_with_vision(const kernel::ToolRegistry& registry, bool vision,
                                       const capabilities::ProductDirs& dirs,
                                       const std::optional<std::filesystem::path>& workspace) {
  registry.register_tool(std::make_shared<ReadFileTool>(vision));
  registry.register_tool(std::make_shared<WriteFileTool>());
  registry.register_tool(std::make_shared<EditFileTool>());
  registry.register_tool(std::make_shared<ListDirTool>(dirs));
  registry.register_tool(std::make_shared<OpenFileTool>());

  const SensitivePaths sensitive(dirs);
  const bash::JobOwner job_owner = bash::JobOwner::fresh();
  const bash::ShellWorkspace shell_workspace =
      workspace ? bash::ShellWorkspace::at(*workspace) : bash::ShellWorkspace{};
  registry.register_tool(std::make_shared<bash::BashTool>(sensitive, shell_workspace));
  registry.register_tool(
      std::make_shared<bash::BashStartTool>(sensitive, shell_workspace, job_owner));
  registry.register_tool(std::make_shared<bash::BashPollTool>(job_owner));
  registry.register_tool(std::make_shared<bash::BashKillTool>(job_owner));

  registry.register_tool(std::make_shared<GrepTool>(dirs));
  registry.register_tool(std::make_shared<GlobTool>(dirs));
  registry.register_tool(std::make_shared<SearchReplaceTool>(dirs));
  registry.register_tool(std::make_shared<AstGrepTool>());

  if (tool_switch_on(env_value(kTodoSwitch), /*blank_is_off=*/false)) {
    registry.register_tool(std::make_shared<TodoTool>());
  }
  if (tool_switch_on(env_value(kRequestUserInputSwitch), /*blank_is_off=*/true)) {
    registry.register_tool(std::make_shared<RequestUserInputTool>());
  }
  if (tool_switch_on(env_value(kMemoryToolSwitch), /*blank_is_off=*/false)) {
    registry.register_tool(std::make_shared<MemoryTool>(dirs));
  }
}

}  // namespace vintrel::tools
