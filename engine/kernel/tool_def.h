// What the providers send to the model about one tool: its name, its description and the JSON
// Schema of its arguments. The schema is held out of line (`json::Box`), so that the many headers
// that pass tool definitions along need no more than the JSON layer's declarations.
//
//   ToolDef def{tool.name(), tool.description(), tool.parameters_schema()};
#pragma once

#include <string>

#include "engine/toolkit/json_box.h"

namespace vintrel::kernel {

struct ToolDef {
  std::string name;
  std::string description;
  json::Box parameters;  // JSON Schema of the arguments object

  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};

}  // namespace vintrel::kernel
