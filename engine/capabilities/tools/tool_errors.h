// How a tool reports a failure to the model: as a normal result with the error flag set, never as
// an exception or a failed call. The text begins with the tool's model-visible name and a colon,
// as in "read_file: `limit` must be at least 1."; arguments that cannot be read add the reader's
// message and a minimal example of the expected arguments.
//
//   return err("read_file: `limit` must be at least 1.");
//   return invalid_arguments("grep", args.error(), R"({"pattern":"<regex>"}.)");
//   // "grep: invalid arguments: missing field `pattern` at $. Expected {"pattern":"<regex>"}."
#pragma once

#include <string>
#include <string_view>

#include "engine/kernel/tool.h"

namespace vintrel::tools {

// A result whose text is `message`, with no images and the error flag set.
[[nodiscard]] kernel::ToolResult err(std::string message);

// err("{tool}: invalid arguments: {message}. Expected {expected}"): `expected` is everything the
// tool's text has after "Expected ", its closing full stop included.
[[nodiscard]] kernel::ToolResult invalid_arguments(std::string_view tool, std::string_view message,
                                                   std::string_view expected);

}  // namespace vintrel::tools
