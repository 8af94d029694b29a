// memory: the agent's tool for short, durable notes that outlive a conversation.
//
// "remember" appends a one-line entry to the memory file of a scope (unless an equal entry is
// there), "forget" removes the entries containing a keyword from the file of one scope, "list"
// shows one scope or all three. The scopes are "project" (the default; the project's
// .vintrel/memory.md, meant to be committed), "local" (.vintrel/local/memory.md, kept out of git)
// and "global" (memory.md in the engine home). Calls need approval only when
// VINTREL_MEMORY_APPROVAL is "1", "on", "yes" or "true", and then never for "list".
//
//   registry.register_tool(std::make_shared<MemoryTool>(dirs));
//   // {"action": "remember", "content": "Use pnpm, not npm"}
//   // -> "📝 remembered (project): Use pnpm, not npm"
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/capabilities/product_dirs.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

class MemoryTool final : public kernel::Tool {
 public:
  explicit MemoryTool(capabilities::ProductDirs dirs);

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Reads VINTREL_MEMORY_APPROVAL at each call.
  bool risk(std::string_view arguments) const override;
  bool parallel_safe(std::string_view arguments) const override;
  // An always-allow answer covers every memory call.
  std::string always_grant_scope(std::string_view arguments) const override;
  // The working directory of `context` locates the project and local files.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  capabilities::ProductDirs dirs_;
};

}  // namespace vintrel::tools
