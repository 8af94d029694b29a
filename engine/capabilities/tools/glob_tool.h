// glob: files by glob pattern under a base directory.
//
// The files come from the world's gitignore-aware walk (regular files only, hidden entries and
// noise directories left out); the tool matches them with `GlobMatcher` against their paths
// relative to the base and returns them sorted, relative to the working directory, at most 100.
// A pattern that begins with an absolute or "~" directory carries its own base:
// "/tmp/work/*.log" searches /tmp/work for "*.log" whatever `path` says.
//
//   registry.register_tool(std::make_shared<GlobTool>(dirs));
//   // {"pattern": "src/**/*.ts"}  ->  "2 files found:\nsrc/a.ts\nsrc/lib/b.ts"
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/capabilities/product_dirs.h"
#include "engine/capabilities/world/world.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

// A pattern with the base directory it names split off.
struct GlobBase {
  std::filesystem::path base;  // empty when the pattern names none
  std::string pattern;         // the part to match below the base
};

// Splits a leading absolute or "~" directory off `pattern`: the directory before the last
// separator that precedes the first wildcard ("*", "?", "[" or "{"), when it is absolute or
// expands from "~". The rest, with "\" written "/", is the pattern ("*" when nothing is left).
[[nodiscard]] GlobBase split_glob_base(std::string_view pattern);

class GlobTool final : public kernel::Tool {
 public:
  // Walks through a new unconfined `LocalFs`; `dirs` names the product dot-directory, which is
  // never entered.
  explicit GlobTool(capabilities::ProductDirs dirs);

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
