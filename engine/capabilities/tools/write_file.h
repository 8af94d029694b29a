// write_file: the agent's tool for creating a file or replacing its whole content.
//
// Missing parent directories are created. The answer is one line: bytes and lines of a new file,
// or the change in line count of an overwrite, with a warning when an overwrite shrank a sizeable
// file to less than half its lines (often a sign that the model dropped content by accident).
// Content is always written as UTF-8; the previous content is not compared and no lock is taken.
//
//   registry.register_tool(std::make_shared<WriteFileTool>());
//   // {"file_path": "notes/todo.md", "content": "# Todo\n"}
//   // -> "Created notes/todo.md (7 bytes, 1 lines)"
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/capabilities/world/world.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

// An overwrite of a file with more lines than this may warn that it shrank.
inline constexpr std::size_t kShrinkWarningMinLines = 20;

class WriteFileTool final : public kernel::Tool {
 public:
  // Writes through an unconfined `LocalFs`.
  WriteFileTool();
  explicit WriteFileTool(std::shared_ptr<const world::FileSystem> fs);

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  // Every write needs approval.
  bool risk(std::string_view arguments) const override;
  bool parallel_safe(std::string_view arguments) const override;
  // An always-allow answer covers every write.
  std::string always_grant_scope(std::string_view arguments) const override;
  // Only the working directory of `context` is used.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  std::shared_ptr<const world::FileSystem> fs_;
};

}  // namespace vintrel::tools
