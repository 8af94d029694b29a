// register_codeintel_tools: puts the eight code-intelligence tools into an agent's registry.
//
// In this order: list_symbols, read_symbol, find_references, then the five graph tools around
// one new `CodeIndex` (trace_callers, trace_callees, trace_chain, blast_radius,
// file_dependencies). Nothing is started or built: the index builds its graph on the first graph
// call, in that call's working directory. Registering again replaces the eight tools, the graph
// tools then sharing a new index with an empty cache.
//
// clang-format off
//   register_coding_tools(registry, ...);
//   register_codeintel_tools(registry, dirs);
// clang-format on
#pragma once

#include <array>
#include <string_view>

#include "engine/capabilities/product_dirs.h"
#include "engine/kernel/tool.h"

namespace vintrel::tools {

// The names `register_codeintel_tools` registers, in its order.
inline constexpr std::array<std::string_view, 8> kCodeintelToolNames = {
    "list_symbols",  "read_symbol", "find_references", "trace_callers",
    "trace_callees", "trace_chain", "blast_radius",    "file_dependencies"};

// `dirs` gives the product dot-directory, which the index never enters.
void register_codeintel_tools(const kernel::ToolRegistry& registry,
                              const capabilities::ProductDirs& dirs);

}  // namespace vintrel::tools
