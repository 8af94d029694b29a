// list_directory: a directory as an indented tree a few levels deep.
//
// Entries are listed in byte order, two spaces of indent per level, directories with a trailing
// "/". Noise directories (node_modules, .git, build output, the product dot-directory) are shown
// as "name/ (skipped)" and never read, so a large dependency tree costs nothing. At most 200
// lines are returned, then a truncation note.
//
//   registry.register_tool(std::make_shared<ListDirTool>(dirs));
//   // {"path": "src", "depth": 1}
//   //   "app/\n  main.cpp\nlib/\n  util.cpp\nREADME.md"
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/capabilities/product_dirs.h"
#include "engine/capabilities/world/world.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

class ListDirTool final : public kernel::Tool {
 public:
  // Lists through a new unconfined `LocalFs`; `dirs` names the product dot-directory.
  explicit ListDirTool(capabilities::ProductDirs dirs);

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  bool read_only_hint() const override;
  bool parallel_safe(std::string_view arguments) const override;
  // Uses the working directory of `context`; the call is short and never cancelled midway.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  capabilities::ProductDirs dirs_;
  std::shared_ptr<const world::FileSystem> fs_;
};

}  // namespace vintrel::tools
