/*
 * Fills a registry with the code-intelligence tools: three that are built without an index, then
 * five that share one, so a graph built for one of them can serve the others.
 */
#include "engine/capabilities/tools/codeintel/register_codeintel_tools.h"

#include <memory>

#include "engine/capabilities/codeintel/code_index.h"
#include "engine/capabilities/tools/codeintel/find_references.h"
#include "engine/capabilities/tools/codeintel/graph_tools.h"
#include "engine/capabilities/tools/codeintel/symbol_tools.h"

namespace vintrel::tools {

void register_codeintel_tools(const kernel::ToolRegistry& registry,
                              const capabilities::ProductDirs& dirs) {
  registry.register_tool(std::make_shared<ListSymbolsTool>());
  registry.register_tool(std::make_shared<ReadSymbolTool>());
  registry.register_tool(std::make_shared<FindReferencesTool>());
  auto index = std::make_shared<codeintel::CodeIndex>(dirs);
  registry.register_tool(std::make_shared<TraceCallersTool>(index));
  registry.register_tool(std::make_shared<TraceCalleesTool>(index));
  registry.register_tool(std::make_shared<TraceChainTool>(index));
  registry.register_tool(std::make_shared<BlastRadiusTool>(index));
  // Moves the local pointer, so this has to stay the last use of `index`. From here on the tools
  // alone own it.
  registry.register_tool(std::make_shared<FileDependenciesTool>(std::move(index)));
}

}  // namespace vintrel::tools
