/*
 * Rewrites a tool call's arguments in two passes and then lets the call go on. The first pass
 * repairs the text for the named tool; the second reads that repaired text against the tool's
 * parameter schema and swaps strings that hold JSON for the values they spell. When the second
 * pass has nothing to swap, the text from the first pass stands.
 */
#include "engine/capabilities/tools/arg_repair_middleware.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/capabilities/arg_repair/arg_repair.h"
#include "engine/toolkit/json.h"

namespace vintrel::tools {
namespace {

using arg_repair::dump_sorted;
using arg_repair::kMaxRepairBytes;
using arg_repair::parse_json;
using arg_repair::repair_tool_args;
using arg_repair::SortedJson;

constexpr std::size_t kMaxSchemaDepth = 8;

// Every branch adds to one shared set, so the members of "allOf" are joined like those of "anyOf"
// rather than intersected. The property itself is depth 0.
void collect_types(const json::Json& schema, std::set<std::string>& types, std::size_t depth) {
  if (depth > kMaxSchemaDepth || !schema.is_object()) return;
  if (const auto type = schema.find("type"); type != schema.end()) {
    if (type->is_string()) {
      types.insert(type->get<std::string>());
    } else if (type->is_array()) {
      for (const json::Json& name : *type) {
        if (name.is_string()) types.insert(name.get<std::string>());
      }
    }
  }
  for (const char* combinator : {"anyOf", "oneOf", "allOf"}) {
    const auto members = schema.find(combinator);
    if (members == schema.end() || !members->is_array()) continue;
    for (const json::Json& member : *members) collect_types(member, types, depth + 1);
  }
}

// The arguments with every string value that the schema wants as an array or an object parsed
// into one; none when nothing changed.
std::optional<std::string> parse_structured_strings(std::string_view arguments,
                                                    const json::Json& schema) {
  std::optional<SortedJson> args = parse_json(arguments);
  if (!args || !args->is_object() || !schema.is_object()) return std::nullopt;
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return std::nullopt;

  bool changed = false;
  for (const auto& [name, property] : properties->items()) {
    const auto value = args->find(name);
    if (value == args->end() || !value->is_string()) continue;
    const std::set<std::string> types = collect_schema_types(property);
    // A property that also allows a string keeps its text, since "[1]" may be meant literally.
    // With the types "array" and "null" the same text becomes a real array.
    if (types.contains("string")) continue;
    const bool wants_array = types.contains("array");
    const bool wants_object = types.contains("object");
    if (!wants_array && !wants_object) continue;
    std::optional<SortedJson> parsed = parse_json(value->get_ref<const std::string&>());
    if (!parsed) continue;
    // The parsed kind must be one the schema names: "5" parses as a number and "{}" does not suit
    // an array-only property, so both stay strings.
    if ((parsed->is_array() && wants_array) || (parsed->is_object() && wants_object)) {
      *value = std::move(*parsed);
      changed = true;
    }
  }
  // Returning nothing spares an unchanged call from being written out again by dump_sorted.
  if (!changed) return std::nullopt;
  return dump_sorted(*args);
}

}  // namespace

std::set<std::string> collect_schema_types(const json::Json& schema) {
  std::set<std::string> types;
  collect_types(schema, types, 0);
  return types;
}

kernel::BeforeOutcome RepairToolArgsMiddleware::before(kernel::ToolCall& call,
                                                       const kernel::Tool& tool,
                                                       const kernel::RequestCtx&) {
  call.arguments = repair_tool_args(tool.name(), call.arguments);
  // The size is measured after the repair; larger arguments keep their repaired text but skip the
  // schema pass.
  if (call.arguments.size() > kMaxRepairBytes) return kernel::BeforeOutcome::Continue{};
  if (auto structured = parse_structured_strings(call.arguments, tool.parameters_schema())) {
    call.arguments = std::move(*structured);
  }
  return kernel::BeforeOutcome::Continue{};
}

}  // namespace vintrel::tools
