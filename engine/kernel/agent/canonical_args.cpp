#include "engine/kernel/agent/canonical_args.h"

#include <algorithm>
#include <vector>

#include "engine/toolkit/json.h"

namespace vintrel::kernel {
namespace {

// The keys of an ordered object stay in insertion order, so sorting means rebuilding.
json::Json sorted(const json::Json& value) {
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const json::Json& element : value) out.push_back(sorted(element));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  keys.reserve(value.size());
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  json::Json out = json::Json::object();
  for (const std::string& key : keys) out[key] = sorted(value.at(key));
  return out;
}

}  // namespace

std::string canonicalize_tool_args(std::string_view arguments) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed) return std::string(arguments);
  try {
    return json::dump(sorted(*parsed));
  } catch (const json::Json::exception&) {
    return std::string(arguments);
  }
}

ToolCallDedupKey tool_call_dedup_key(const ToolCall& call) {
  return {call.name, canonicalize_tool_args(call.arguments)};
}

}  // namespace vintrel::kernel
