// grep: the agent's content search.
//
// A call searches the files under a directory (or one file) for a regular expression and returns
// the matching lines with their file, line number and context lines, as grep prints them
// ("src/a.c:12:text", "src/a.c-13-context", "--" between groups). The walk and the matching are
// the world's (`FileSystem::search`); the tool settles the case mode, falls back to a literal
// search when the pattern does not compile, and renders the lines.
//
//   registry.register_tool(std::make_shared<GrepTool>(dirs));
//   // {"pattern": "fn main", "path": "src", "max_results": 20, "context": 2}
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

// True unless `pattern` holds an ASCII capital or, from U+00C0 on, a character with the Unicode
// Uppercase property. The raw text is read, so the escape "\S" makes a search case-sensitive.
[[nodiscard]] bool smart_case_insensitive(std::string_view pattern);

class GrepTool final : public kernel::Tool {
 public:
  // Searches through a new unconfined `LocalFs`; `dirs` names the engine home (whose credential
  // files are never searched when a directory is) and the product dot-directory (never entered).
  explicit GrepTool(capabilities::ProductDirs dirs);

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  bool read_only_hint() const override;
  bool parallel_safe(std::string_view arguments) const override;
  // Uses the working directory and the cancellation token of `context`.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  capabilities::ProductDirs dirs_;
  std::shared_ptr<const world::FileSystem> fs_;
};

}  // namespace vintrel::tools
