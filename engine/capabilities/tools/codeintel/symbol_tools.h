// list_symbols and read_symbol: the definitions of one source file with their line ranges, and
// the whole source of one of them, found by parsing the file on every call (no index, no cache).
//
// clang-format off
//   registry.register_tool(std::make_shared<ListSymbolsTool>());
//   // {"file_path":"src/main.rs"} -> "Symbols in src/main.rs (2 total):\n\n     1-   3  main  (function_item)\n..."
//   registry.register_tool(std::make_shared<ReadSymbolTool>());
//   // {"file_path":"src/main.rs","symbol":"main"} -> "main (function_item) [lines 1-3]:\n   1| fn main() {\n..."
// clang-format on
#pragma once

#include <string>
#include <string_view>

#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::tools {

class ListSymbolsTool final : public kernel::Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;
};

class ReadSymbolTool final : public kernel::Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;
};

}  // namespace vintrel::tools
