// What the providers send to the model about one tool: its name, its description and the JSON
// Schema of its arguments. Kept apart from tool.h, which only names it, because the schema is a JSON
// value and so needs the whole JSON library.
//
//   ToolDef def{tool.name(), tool.description(), tool.parameters_schema()};
#pragma once

#include <string>

#include "engine/toolkit/json.h"

namespace vintrel::kernel {

struct ToolDef {
  std::string name;
  std::string description;
  json::Json parameters;  // JSON Schema of the arguments object

  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};

}  // namespace vintrel::kernel
