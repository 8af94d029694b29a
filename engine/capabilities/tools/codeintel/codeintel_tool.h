// What the code-intelligence tools have in common: how a file is shown in an answer, the one
// blocking job every call runs, their parameter schemas, and the graph fetch of the graph tools.
//
// Every tool of this folder keeps the `Tool` defaults for the policy questions: low risk, not
// read-only-hinted, not bounding its own output, not parallel-safe, the arguments text as the
// grant scope, no allow-all group and no policy intervention. Path arguments are resolved with
// `resolve_tool_path`.
//
// clang-format off
//   return run_tool_job(context, "trace_callers: task failed", [index, cwd, symbol] {
//     auto graph = tool_graph(*index, cwd, "trace_callers");
//     if (!graph) return std::move(graph).error();
//     ...
//   });
// clang-format on
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "engine/capabilities/codeintel/code_graph.h"
#include "engine/kernel/tool.h"
#include "engine/kernel/tool_context.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::codeintel {
class CodeIndex;
}

namespace vintrel::tools {

// The text shown for `path` in an answer: below `base` (component-wise), the rest without a
// leading separator; else, for a path of four or more components (the root counts as one),
// ".../" and its last three; else the whole path. Invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path,
                                       const std::filesystem::path& base);

// The path a code-intelligence tool's path argument names: "~" and "~/..." from `HOME` (set and
// not empty), a text beginning with "/" as it is, anything else joined onto `working_dir`. Only
// the leading "/" is absolute on this system, so a drive form (C:/x, C:\x) and a network form
// (\\server\x) are names below the working directory. Never touches the disk.
[[nodiscard]] std::filesystem::path resolve_tool_path(std::string_view path,
                                                      const std::filesystem::path& working_dir);

// Runs `job` as one job on the shared blocking pool and waits for it. A job that throws, or a
// wait that the call's cancellation ends, gives the error result `failure`.
[[nodiscard]] kernel::ToolResult run_tool_job(const kernel::ToolContext& context,
                                              std::string_view failure,
                                              std::function<kernel::ToolResult()> job);

// A success result holding only `text`.
[[nodiscard]] kernel::ToolResult answer(std::string text);

struct SchemaProperty {
  std::string_view name;
  std::string_view type;
  std::string_view description;
};

// {"properties":{name:{"description":..,"type":..},...},"required":[...],"type":"object"}, every
// object's keys in ascending order.
[[nodiscard]] json::Json object_schema(std::initializer_list<SchemaProperty> properties,
                                       std::initializer_list<std::string_view> required);

// The project graph of `working_dir` within the tools' limits; an index error becomes the error
// result "{tool}: {message}".
[[nodiscard]] Result<std::shared_ptr<const codeintel::CodeGraph>, kernel::ToolResult>
tool_graph(codeintel::CodeIndex& index, const std::filesystem::path& working_dir,
           std::string_view tool);

}  // namespace vintrel::tools
