#include "app/kernel_host/guards/tool_descriptor.h"

#include <array>

#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::tool_descriptor {
namespace {

using enum TriState;

// One row of the classification: everything of a descriptor but its name.
struct Flags {
  ToolCategory category;
  bool read_only;
  bool side_effect_free;
  bool destructive;
  bool writes_files;
  bool requires_approval;
  TriState writes_outside_workspace;
  TriState uses_network;
  std::uint8_t spill_policy;
  RenderKind render_kind;
};

constexpr Flags kFileRead{
    ToolCategory::FileRead, true, true, false, false, false, No, No, kSpillToFile,
    RenderKind::File};
// open_file shows a file to the user outside the chat, which is why it asks.
constexpr Flags kOpenFile{
    ToolCategory::FileRead, true, true, false, false, true, No, No, kSpillNever, RenderKind::File};
constexpr Flags kFileWrite{
    ToolCategory::FileWrite, false, false, true, true, true, No, No, kSpillNever, RenderKind::File};
// What a command line touches is not visible in the tool's name.
constexpr Flags kShell{
    ToolCategory::Shell, false, false, true, true, true, Unknown, Unknown, kSpillToFile,
    RenderKind::Shell};
constexpr Flags kSearch{
    ToolCategory::Search, true, true, false, false, false, No, No, kSpillBounded,
    RenderKind::Generic};
constexpr Flags kWeb{ToolCategory::Web, true, true, false, false, true, No, Yes, kSpillBounded,
                     RenderKind::Rich};
constexpr Flags kCodeIntel{
    ToolCategory::CodeIntel, true, true, false, false, false, No, No, kSpillBounded,
    RenderKind::Generic};
// A skill may run anything its instructions say.
constexpr Flags kUseSkill{
    ToolCategory::Skill, false,           false, false, false, true, Unknown, Unknown,
    kSpillNever,         RenderKind::Rich};
constexpr Flags kListSkills{
    ToolCategory::Skill, true, true, false, false, false, No, No, kSpillNever, RenderKind::Rich};
constexpr Flags kDevServer{
    ToolCategory::DevServer,     false, false, false, false, false, No, No, kSpillNever,
    RenderKind::InteractionPanel};
constexpr Flags kTodo{
    ToolCategory::Todo,          false, false, false, false, false, No, No, kSpillNever,
    RenderKind::InteractionPanel};
// Asking changes nothing but is an interaction with the user, so it is not side-effect free.
constexpr Flags kRequestUserInput{
    ToolCategory::UserInput,     true, false, false, false, false, No, No, kSpillNever,
    RenderKind::InteractionPanel};
constexpr Flags kPresentFiles{
    ToolCategory::UserInput,     true, true, false, false, false, No, No, kSpillNever,
    RenderKind::InteractionPanel};
// The global memory file lies in the engine home, the project's in the project.
constexpr Flags kMemory{
    ToolCategory::Memory, false,           false, false, true, false, Unknown, No,
    kSpillNever,          RenderKind::Rich};
// Skills are installed into the engine home, outside every workspace.
constexpr Flags kInstallSkill{ToolCategory::PluginInstall,
                              false,
                              false,
                              false,
                              false,
                              true,
                              Yes,
                              No,
                              kSpillNever,
                              RenderKind::Rich};

struct Entry {
  std::string_view name;
  const Flags* flags;
};

constexpr std::array kTable{
    Entry{"read_file", &kFileRead},
    Entry{"list_directory", &kFileRead},
    Entry{"fetch_output", &kFileRead},
    Entry{"open_file", &kOpenFile},
    Entry{"write_file", &kFileWrite},
    Entry{"edit_file", &kFileWrite},
    Entry{"search_replace", &kFileWrite},
    Entry{"parallel_edit_files", &kFileWrite},
    Entry{"bash", &kShell},
    Entry{"grep", &kSearch},
    Entry{"glob", &kSearch},
    Entry{"ast_grep", &kSearch},
    Entry{"web_fetch", &kWeb},
    Entry{"web_search", &kWeb},
    Entry{"list_symbols", &kCodeIntel},
    Entry{"read_symbol", &kCodeIntel},
    Entry{"find_references", &kCodeIntel},
    Entry{"trace_callers", &kCodeIntel},
    Entry{"trace_callees", &kCodeIntel},
    Entry{"trace_chain", &kCodeIntel},
    Entry{"blast_radius", &kCodeIntel},
    Entry{"file_dependencies", &kCodeIntel},
    Entry{"diagnostics", &kCodeIntel},
    Entry{"use_skill", &kUseSkill},
    Entry{"list_skills", &kListSkills},
    Entry{"dev_server", &kDevServer},
    Entry{"todowrite", &kTodo},
    Entry{"request_user_input", &kRequestUserInput},
    Entry{"present_files", &kPresentFiles},
    Entry{"memory", &kMemory},
    Entry{"install_skill", &kInstallSkill},
};

// Everything the table does not list, the engine's background shell tools included: treated as
// able to destroy data and as needing approval, so an unclassified tool never slips through.
constexpr Flags kUnknownFlags{
    ToolCategory::Unknown, false, false, true, false, true, Unknown, Unknown, kSpillToFile,
    RenderKind::Generic};

ToolDescriptor from_flags(std::string name, const Flags& flags, bool known) {
  return ToolDescriptor{.name = std::move(name),
                        .read_only = flags.read_only,
                        .side_effect_free = flags.side_effect_free,
                        .destructive = flags.destructive,
                        .writes_files = flags.writes_files,
                        .requires_approval = flags.requires_approval,
                        .known = known,
                        .writes_outside_workspace = flags.writes_outside_workspace,
                        .uses_network = flags.uses_network,
                        .spill_policy = flags.spill_policy,
                        .render_kind = flags.render_kind,
                        .category = flags.category};
}

}  // namespace

std::string_view to_text(ToolCategory category) {
  switch (category) {
  case ToolCategory::FileRead: return "file_read";
  case ToolCategory::FileWrite: return "file_write";
  case ToolCategory::Shell: return "shell";
  case ToolCategory::Search: return "search";
  case ToolCategory::Web: return "web";
  case ToolCategory::CodeIntel: return "code_intel";
  case ToolCategory::Skill: return "skill";
  case ToolCategory::DevServer: return "dev_server";
  case ToolCategory::Todo: return "todo";
  case ToolCategory::UserInput: return "user_input";
  case ToolCategory::Memory: return "memory";
  case ToolCategory::PluginInstall: return "plugin_install";
  case ToolCategory::Mcp: return "mcp";
  case ToolCategory::Unknown: break;
  }
  return "unknown";
}

ToolDescriptor describe_tool(std::string_view name) {
  std::string normalised = vintrel::text::ascii_lower(vintrel::utf8::trim(name));
  for (const Entry& entry : kTable) {
    if (entry.name == normalised) return from_flags(std::move(normalised), *entry.flags, true);
  }
  Flags flags = kUnknownFlags;
  // "mcp__<server>__<tool>" is how MCP tools reach the model; any double underscore is taken as
  // the same namespacing.
  if (normalised.find("__") != std::string::npos) flags.category = ToolCategory::Mcp;
  return from_flags(std::move(normalised), flags, false);
}

}  // namespace kelvane::tool_descriptor
