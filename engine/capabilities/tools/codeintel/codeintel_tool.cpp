/*
 * Supplies the steps the code-intelligence tools share. A call resolves its path argument, runs
 * its work through `run_tool_job`, fetches the project graph inside that job if it needs one, and
 * wraps the text with `answer`. Failures become error results here, so a throwing job does not
 * reach the caller as an exception.
 */
#include "engine/capabilities/tools/codeintel/codeintel_tool.h"

#include <exception>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "engine/capabilities/codeintel/code_index.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {

namespace stdfs = std::filesystem;

std::string display_path(const stdfs::path& path, const stdfs::path& base) {
  // A trailing separator gives an empty last name, which no component comparison counts.
  auto p = path.begin();
  auto b = base.begin();
  while (b != base.end() && p != path.end() && *p == *b) {
    ++p;
    ++b;
  }
  // A base written "/w/" ends in an empty component that the path lacks; skipping it lets "/w/a/b"
  // still show as "a/b".
  if (b != base.end() && b->empty() && std::next(b) == base.end()) ++b;
  if (b == base.end()) {
    stdfs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return utf8::decode_lossy(rest.native());
  }
  std::vector<stdfs::path> parts(path.begin(), path.end());
  // "/usr/lib/x/y.h" has five components, the root included, and becomes ".../lib/x/y.h".
  if (parts.size() >= 4) {
    std::string shown = "...";
    for (auto it = parts.end() - 3; it != parts.end(); ++it) shown += "/" + it->native();
    return utf8::decode_lossy(shown);
  }
  return utf8::decode_lossy(path.native());
}

stdfs::path resolve_tool_path(std::string_view path, const stdfs::path& working_dir) {
  // The file tools also take the drive and network forms as they are; these tools do not.
  if (is_absolute_text(path) && !path.starts_with('/')) return working_dir / path;
  return resolve_path(path, working_dir);
}

// Cancellation can end the wait before the job has finished, so `job` must own what it uses and
// not refer to the caller's locals.
kernel::ToolResult run_tool_job(const kernel::ToolContext& context, std::string_view failure,
                                std::function<kernel::ToolResult()> job) {
  auto receiver =
      BlockingPool::shared().run([job = std::move(job)]() -> std::optional<kernel::ToolResult> {
        try {
          return job();
        } catch (...) {
          return std::nullopt;
        }
      });
  auto outcome = receiver.receive(context.cancel);
  // The outer optional is empty when the wait ended early, the inner one when the job threw; both
  // give the same message.
  if (!outcome || !outcome->has_value()) return err(std::string(failure));
  return std::move(**outcome);
}

kernel::ToolResult answer(std::string text) {
  return {.output = std::move(text)};
}

json::Json object_schema(std::initializer_list<SchemaProperty> properties,
                         std::initializer_list<std::string_view> required) {
  // The JSON type keeps insertion order, so the map supplies the ascending names and the fixed
  // keys below are inserted alphabetically. A repeated name keeps its last entry.
  std::map<std::string_view, const SchemaProperty*> sorted;
  for (const SchemaProperty& property : properties) sorted[property.name] = &property;
  json::Json props = json::Json::object();
  for (const auto& [name, property] : sorted) {
    json::Json one = json::Json::object();
    one["description"] = property->description;
    one["type"] = property->type;
    props[std::string(name)] = std::move(one);
  }
  json::Json schema = json::Json::object();
  schema["properties"] = std::move(props);
  schema["required"] = json::Json::array();
  for (std::string_view name : required) schema["required"].push_back(name);
  schema["type"] = "object";
  return schema;
}

Result<std::shared_ptr<const codeintel::CodeGraph>, kernel::ToolResult>
tool_graph(codeintel::CodeIndex& index, const stdfs::path& working_dir, std::string_view tool) {
  auto graph = index.get_limited(working_dir, codeintel::kToolIndexLimits);
  if (!graph) return Err(err(std::string(tool) + ": " + graph.error().message));
  return std::move(*graph);
}

}  // namespace vintrel::tools
