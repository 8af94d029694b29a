// ast_grep: structural code search through the external ast-grep program.
//
// A call runs `ast-grep run --pattern P --json=compact [--lang L] PATHS...` in the session's
// working directory and lists the matches grouped by file, at most 100, with the total. The
// program is looked up on PATH as "ast-grep", then as "sg"; because Debian ships an unrelated
// `sg` (run a command as another group), an `sg` is used only when its `--version` names
// ast-grep. The child runs in its own process group without the product's secrets, is killed when
// the session cancels the call, and its output is read with a bound.
//
//   registry.register_tool(std::make_shared<AstGrepTool>());
//   // {"pattern": "$X.unwrap()", "paths": ["src"], "lang": "rust"}
//   //   "src/main.rs\n  12: let v = opt.unwrap();\n\n[1 match(es)]"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

// The most bytes of standard output read from the program; a search that prints more is stopped
// and reported, since a cut JSON document cannot be read.
inline constexpr std::size_t kAstGrepMaxOutputBytes = 32 * 1024 * 1024;

// One match as the tool shows it.
struct AstMatch {
  std::string file;
  std::string text;        // the first line of the matched text, trailing white space removed
  std::uint32_t line = 1;  // 1-based line of the match's start

  friend bool operator==(const AstMatch&, const AstMatch&) = default;
};

// The matches of the program's JSON output, in its order; output that is not a JSON array gives
// none.
[[nodiscard]] std::vector<AstMatch> parse_ast_matches(std::string_view output);

// The tool's text for `matches` of `pattern`.
[[nodiscard]] std::string render_ast_matches(const std::vector<AstMatch>& matches,
                                             std::string_view pattern);

class AstGrepTool final : public kernel::Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  bool parallel_safe(std::string_view arguments) const override;
  // Uses the working directory and the cancellation token of `context`.
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;
};

}  // namespace vintrel::tools
