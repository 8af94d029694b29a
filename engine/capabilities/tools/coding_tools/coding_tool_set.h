// The coding tool set: the tools every agent session starts with, put into its registry at once.
//
// Sixteen tools at most: read_file, write_file, edit_file, list_directory, open_file, bash,
// bash_start, bash_poll, bash_kill, grep, glob, search_replace and ast_grep always, then todowrite,
// request_user_input and memory unless their environment switch turns them off. The shell tools
// share one sensitive-path set, and the three job tools one job owner, so a session polls and
// kills the jobs it started. A tool the registry already holds under one of these names is
// replaced; one registered afterwards replaces the set's.
//
//   kernel::ToolRegistry registry;
//   register_coding_tools_with_vision(registry, /*vision=*/false,
//                                     capabilities::ProductDirs(engine_home, ".vintrel"));
//   auto tools = registry.mount(registry.names());
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/capabilities/product_dirs.h"
#include "engine/kernel/tool.h"

namespace vintrel::tools {

// The switches of the optional tools, read at each registration.
inline constexpr const char* kTodoSwitch = "VINTREL_TODO";
inline constexpr const char* kRequestUserInputSwitch = "VINTREL_REQUEST_USER_INPUT";
inline constexpr const char* kMemoryToolSwitch = "VINTREL_MEMORY_TOOL";

// Whether an optional tool stays on for the switch's value (none: the variable is unset). Only
// "0", "false" and "off", trimmed and in any ASCII case, turn it off; so does a blank value when
// `blank_is_off`. A value that is not UTF-8 leaves the tool on.
[[nodiscard]] bool tool_switch_on(std::optional<std::string_view> value, bool blank_is_off);

// Registers the coding tool set into `registry`; `vision` chooses read_file's variant that
// attaches images. Reads the three switches now; nothing is kept between calls.
void register_coding_tools_with_vision(const kernel::ToolRegistry& registry, bool vision,
                                       const capabilities::ProductDirs& dirs);
// The same for a session in `workspace`: the shell tools ask before destroying anything outside
// it. Without a workspace every absolute path they destroy counts as outside.
void register_coding_tools_with_vision(const kernel::ToolRegistry& registry, bool vision,
                                       const capabilities::ProductDirs& dirs,
                                       const std::optional<std::filesystem::path>& workspace);

}  // namespace vintrel::tools
