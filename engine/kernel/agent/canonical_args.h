// Canonical tool arguments: one text for every way of writing the same JSON arguments, so that
// calls can be compared by what they ask, not by how the model spelled it.
//
// Two calls are duplicates when they name the same tool and their arguments have the same
// canonical form; a confirmed result is reused for a call whose canonical arguments match.
//
//   canonicalize_tool_args("{ \"b\": 1, \"a\": [ {\"d\":2,\"c\":3} ] }");  //
//   {"a":[{"c":3,"d":2}],"b":1} canonicalize_tool_args("not json"); // "not json"
//   tool_call_dedup_key(call);  // {"read_file", "{\"path\":\"a.txt\"}"}
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "engine/kernel/message.h"

namespace vintrel::kernel {

// (tool name, canonical arguments).
using ToolCallDedupKey = std::pair<std::string, std::string>;

// The arguments written compactly with the keys of every object sorted, at every depth. Text
// that is not one JSON document (or repeats a key within an object, which leaves it unclear
// what the tool would read) is its own canonical form.
[[nodiscard]] std::string canonicalize_tool_args(std::string_view arguments);

[[nodiscard]] ToolCallDedupKey tool_call_dedup_key(const ToolCall& call);

}  // namespace vintrel::kernel
