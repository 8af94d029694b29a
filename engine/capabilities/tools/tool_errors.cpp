#include "engine/capabilities/tools/tool_errors.h"

namespace vintrel::tools {

kernel::ToolResult err(std::string message) {
  kernel::ToolResult result;
  result.output = std::move(message);
  result.is_error = true;
  return result;
}

kernel::ToolResult invalid_arguments(std::string_view tool, std::string_view message,
                                     std::string_view expected) {
  std::string text(tool);
  text += ": invalid arguments: ";
  text += message;
  text += ". Expected ";
  text += expected;
  return err(std::move(text));
}

}  // namespace vintrel::tools
