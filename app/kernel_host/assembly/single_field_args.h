// Reading a tool's arguments when the tool takes exactly one field.
//
// The model may send the field as a member of an object (other members are ignored) or as the
// single element of an array. A repeated field is refused rather than one copy silently winning,
// so a call never runs with a value the model did not mean; a repeated member the tool ignores
// does not matter.
//
//   auto action = read_single_field(R"({"action":"status"})", "action");  // "status"
//   read_single_field("{}", "action").error().message;  // "missing field `action`"
#pragma once

#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::host_tools {

// Why arguments could not be read; `message` is the text the model may be shown.
struct ArgumentError {
  std::string message;

  friend bool operator==(const ArgumentError&, const ArgumentError&) = default;
};

// The field's value, or an error text: "missing field `{}`", "duplicate field `{}`", or the JSON
// parser's description for text that is not JSON or not an object or a one-element array.
[[nodiscard]] vintrel::Result<vintrel::json::Json, ArgumentError>
read_single_field(std::string_view arguments, std::string_view field);

}  // namespace kelvane::host_tools
