// The diagnostics tool: the problems the agent's language servers report.
//
// With "file_path" the call is the diagnostics query of `LspTool`: the file (inside the working
// directory, at most 4 MiB of UTF-8) is brought into its language server, started when needed,
// and after the manager's delay (or sooner, once the server has published for it) the file's
// diagnostics are listed, at most 200 with a count of the rest; a server that has not reported
// anything since it started is first given up to the manager's first-report limit for that
// report. Without it the call lists what the servers already running have published, across all
// files, at most 50 files and 50 diagnostics per file, saying how many were left out; nothing is
// started. Every failure of the language-server side is a plain answer that sends the model to
// other tools.
//
// clang-format off
//   auto manager = std::make_shared<LspManager>(LspServerRegistry::with_defaults(), 350ms, 10s);
//   registry.register_tool(std::make_shared<DiagnosticsTool>(manager));
//   // {"file_path":"src/app.py"} -> "Found 1 diagnostics:\nsrc/app.py:3:5 [ERROR] undefined name 'x' (pyflakes)"
// clang-format on
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/codeintel/lsp_manager.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

inline constexpr std::size_t kLspMaxFileBytes = 4194304;
inline constexpr std::size_t kLspMaxListed = 200;
// Bounds of the answer across all files.
inline constexpr std::size_t kWorkspaceMaxFiles = 50;
inline constexpr std::size_t kWorkspaceMaxPerFile = 50;

// The answer for a language-server failure `error`: not an error, and it names other tools.
[[nodiscard]] kernel::ToolResult lsp_unavailable(std::string_view error);

// "Found {n} diagnostics:" and the lines of `list` (sorted, not empty), at most
// `kWorkspaceMaxFiles` files (in their order in `list`) and `kWorkspaceMaxPerFile` lines a file,
// then "… {k} more omitted" and, when files were left out, " ({f} files not listed)".
[[nodiscard]] std::string workspace_answer(const std::vector<codeintel::Diagnostic>& list);

// The diagnostics query of one file, with no name or schema of its own.
class LspTool {
 public:
  explicit LspTool(std::shared_ptr<LspManager> manager) : manager_(std::move(manager)) {}

  // `arguments`: {"operation": "diagnostics", "file_path": ..., "severity": ...}.
  [[nodiscard]] kernel::ToolResult execute(std::string_view arguments,
                                           const kernel::ToolContext& context);

 private:
  std::shared_ptr<LspManager> manager_;
};

class DiagnosticsTool final : public kernel::Tool {
 public:
  explicit DiagnosticsTool(std::shared_ptr<LspManager> manager)
      : manager_(manager), lsp_(std::move(manager)) {}

  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 private:
  std::shared_ptr<LspManager> manager_;
  LspTool lsp_;
};

}  // namespace vintrel::tools
