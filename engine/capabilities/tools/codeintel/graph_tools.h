// The graph tools: questions answered from the cached call graph of the project in the call's
// working directory. All five share one `CodeIndex`, which builds the graph on the first call
// and rebuilds it only when the project's files change.
//
// - trace_callers / trace_callees: who calls a symbol, or what it calls, breadth first to a
//   depth (3 unless given, at most 5), one section per definition of the name.
// - trace_chain: the shortest call chain from one symbol to another (at most 10 hops).
// - blast_radius: the files whose symbols call into a file, directly or within 3 calls.
// - file_dependencies: the files a file's symbols call into, and those that call into it.
//
// clang-format off
//   auto index = std::make_shared<codeintel::CodeIndex>(dirs);
//   registry.register_tool(std::make_shared<TraceCallersTool>(index));
//   // {"symbol":"render","depth":2} -> "Callers of render (Function) in src/view.rs:\n  [depth 1] main (Function) — src/main.rs\n"
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/codeintel/code_graph.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::codeintel {
class CodeIndex;
}

namespace vintrel::tools {

// A tool answered from the shared index.
class GraphTool : public kernel::Tool {
 public:
  explicit GraphTool(std::shared_ptr<codeintel::CodeIndex> index) : index_(std::move(index)) {}

  // The index this tool asks (shared by the five graph tools of one registration).
  [[nodiscard]] const std::shared_ptr<codeintel::CodeIndex>& index() const { return index_; }

 protected:
  std::shared_ptr<codeintel::CodeIndex> index_;
};

// trace_callers and trace_callees, which differ only in direction and words.
class TraceTool : public GraphTool {
 public:
  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 protected:
  TraceTool(std::shared_ptr<codeintel::CodeIndex> index, codeintel::Direction direction)
      : GraphTool(std::move(index)), direction_(direction) {}

 private:
  codeintel::Direction direction_;
};

class TraceCallersTool final : public TraceTool {
 public:
  explicit TraceCallersTool(std::shared_ptr<codeintel::CodeIndex> index)
      : TraceTool(std::move(index), codeintel::Direction::Callers) {}
};

class TraceCalleesTool final : public TraceTool {
 public:
  explicit TraceCalleesTool(std::shared_ptr<codeintel::CodeIndex> index)
      : TraceTool(std::move(index), codeintel::Direction::Callees) {}
};

class TraceChainTool final : public GraphTool {
 public:
  using GraphTool::GraphTool;
  std::string name() const override;
  std::string description() const override;
  json::Json parameters_schema() const override;
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;
};

// blast_radius and file_dependencies, which share their start.
class FileImpactTool : public GraphTool {
 public:
  json::Json parameters_schema() const override;
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

 protected:
  // The answer for the file `file_key` whose symbols are `ids`, its paths shown from `base`.
  using Render = std::string (*)(const codeintel::CodeGraph& graph, const std::string& file_key,
                                 const std::vector<std::uint64_t>& ids,
                                 const std::filesystem::path& base);

  FileImpactTool(std::shared_ptr<codeintel::CodeIndex> index, Render render)
      : GraphTool(std::move(index)), render_(render) {}

 private:
  // A plain function, so a call whose wait was cancelled can finish without the tool.
  Render render_;
};

class BlastRadiusTool final : public FileImpactTool {
 public:
  explicit BlastRadiusTool(std::shared_ptr<codeintel::CodeIndex> index);
  std::string name() const override;
  std::string description() const override;
};

class FileDependenciesTool final : public FileImpactTool {
 public:
  explicit FileDependenciesTool(std::shared_ptr<codeintel::CodeIndex> index);
  std::string name() const override;
  std::string description() const override;
};

}  // namespace vintrel::tools
