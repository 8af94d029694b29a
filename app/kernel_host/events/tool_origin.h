// ToolOrigin: the MCP server and tool a model-visible tool name stands for, so that a call is
// shown by the names the user and the server wrote rather than by the shortened model-visible one
// ("mcp__-----__info__80f2…" for the tool "info" of the server "我的 服务").
//
// clang-format off
//   ToolOrigins origins = [registry](std::string_view name) -> std::optional<ToolOrigin> { ... };
//   if (auto origin = origins("mcp__github__search")) show(origin->server + " · " + origin->tool);
// clang-format on
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::event_map {

struct ToolOrigin {
  std::string server;
  std::string tool;
  friend bool operator==(const ToolOrigin&, const ToolOrigin&) = default;
};

// The origin of a model-visible name; none for a tool that is not an MCP server's.
using ToolOrigins = std::function<std::optional<ToolOrigin>(std::string_view model_name)>;

}  // namespace kelvane::event_map
