// The model-visible names of MCP tools: "mcp__{server}__{tool}", at most 64 characters, each an
// ASCII letter, a digit, "_" or "-".
//
// A name that already fits is used as it is. Any other is cleaned (every other character becomes
// one "-"), cut to 30 characters and followed by "__" and 32 hex digits of a SHA-256 over both
// names as given, so two tools whose cleaned names are equal still get different names.
//
//   mcp_tool_full_name("github", "search");  // "mcp__github__search"
#pragma once

#include <string>
#include <string_view>

namespace vintrel::mcp {

inline constexpr std::string_view kToolNamePrefix = "mcp__";
inline constexpr std::size_t kMaxToolNameBytes = 64;

// Keeps ASCII letters, digits and "_"; every other character (whatever its encoded length)
// becomes one "-".
[[nodiscard]] std::string sanitize_name_segment(std::string_view text);

[[nodiscard]] std::string mcp_tool_full_name(std::string_view server, std::string_view tool);

}  // namespace vintrel::mcp
