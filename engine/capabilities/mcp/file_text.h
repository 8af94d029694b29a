// Reading one of the MCP client's files: none when its metadata cannot be read (normally: it does
// not exist), else its bytes or the operating system's error text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/toolkit/result.h"

namespace vintrel::mcp {

[[nodiscard]] Result<std::optional<std::string>, std::string>
read_if_present(const std::filesystem::path& file);

}  // namespace vintrel::mcp
