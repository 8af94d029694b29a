// describe_tool: the host's fixed knowledge about a tool name, a `ToolCategory` and a set of flags.
//
// Tool telemetry stores the flags, the spill middleware reads `spill_policy`, the confirm-edits
// gate tests the category and agent assembly warns about every built-in tool that comes back with
// `known` false. The classification is a pure function of the name and the table in
// tool_descriptor.cpp is all of it: MCP tools and names it does not list are "unknown", which
// errs on the side of asking (destructive, needs approval, spilled).
//
//   const ToolDescriptor d = describe_tool(" Read_File ");  // d.name == "read_file"
//   if (!d.known) log::line("tool_descriptor", ...);
//   row.tool_category = std::string(to_text(d.category));    // "file_read"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::tool_descriptor {

// In the stored order; `to_text` gives the lower-case text kept in telemetry rows.
enum class ToolCategory : std::uint8_t {
  FileRead,
  FileWrite,
  Shell,
  Search,
  Web,
  CodeIntel,
  Skill,
  DevServer,
  Todo,
  UserInput,
  Memory,
  PluginInstall,
  Mcp,
  Unknown,
};

// "file_read", "file_write", "shell", "search", "web", "code_intel", "skill", "dev_server",
// "todo", "user_input", "memory", "plugin_install", "mcp", "unknown".
[[nodiscard]] std::string_view to_text(ToolCategory category);

// A property the host cannot decide from the name alone (what a shell command does, for example);
// telemetry stores `Unknown` as NULL.
enum class TriState : std::uint8_t { No, Yes, Unknown };

// How an oversized result is treated: only `kSpillToFile` moves it into a spill file.
inline constexpr std::uint8_t kSpillNever = 0;
inline constexpr std::uint8_t kSpillBounded = 1;
inline constexpr std::uint8_t kSpillToFile = 2;

// The display group of a tool's results.
enum class RenderKind : std::uint8_t {
  Generic = 0,
  Shell = 1,
  File = 2,
  InteractionPanel = 3,
  Rich = 4,  // web, skill, memory and plugin install
};

struct ToolDescriptor {
  std::string name;  // trimmed, ASCII lower case
  bool read_only = false;
  bool side_effect_free = false;  // changes no file and does not interact with the user
  bool destructive = false;
  bool writes_files = false;
  bool requires_approval = false;
  bool known = false;
  TriState writes_outside_workspace = TriState::Unknown;
  TriState uses_network = TriState::Unknown;
  std::uint8_t spill_policy = kSpillToFile;
  RenderKind render_kind = RenderKind::Generic;
  ToolCategory category = ToolCategory::Unknown;

  friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

// The descriptor of `name` after trimming Unicode white space and lowering ASCII capitals. A name
// the table does not list gets the "unknown" flags, with category `Mcp` when it begins with
// "mcp__" or holds "__" anywhere, else `Unknown`. Never fails.
[[nodiscard]] ToolDescriptor describe_tool(std::string_view name);

}  // namespace kelvane::tool_descriptor
