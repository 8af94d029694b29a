// McpToolAdapter: one listed tool of an MCP server offered to the model as an agent tool.
//
// Its name is `mcp_tool_full_name` of the server and tool (claimed in the registry, so two tools
// never share one), its description names the server, its schema is the server's input schema as
// given. A read-only tool (by its annotations), a tool of a trusted server and an auto-approved
// tool run without asking; every other call needs the user's approval, which covers the whole
// tool when the user allows it always. A call goes to the registry's current client of the server
// and answers the text blocks of the reply, joined by line feeds; every failure is an error result
// the model reads, never an exception.
//
//   auto tool = McpToolAdapter::create(registry, info);
//   if (!tool) log(tool.error());  // the name is held by another server's tool
//   tools.register_tool(*tool);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/mcp/registry.h"
#include "engine/kernel/tool.h"
#include "engine/toolkit/result.h"

namespace vintrel::mcp {

class McpToolAdapter final : public kernel::Tool {
 public:
  // Claims the tool's model-visible name in `registry`; the collision text when another pair
  // holds it.
  [[nodiscard]] static Result<std::shared_ptr<McpToolAdapter>, std::string>
  create(std::shared_ptr<McpRegistry> registry, McpToolInfo info);

  McpToolAdapter(std::shared_ptr<McpRegistry> registry, McpToolInfo info, std::string full_name);

  std::string name() const override { return full_name_; }
  std::string description() const override;
  json::Json parameters_schema() const override;
  bool risk(std::string_view arguments) const override;
  bool read_only_hint() const override { return info_.read_only; }
  bool self_bounds_output() const override { return false; }
  bool parallel_safe(std::string_view) const override { return info_.read_only; }
  std::string always_grant_scope(std::string_view) const override { return ""; }
  std::optional<std::string> allow_all_group(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<kernel::PolicyNotice> take_policy_intervention(const kernel::ToolResult&) override {
    return std::nullopt;
  }
  kernel::ToolResult execute(std::string_view arguments,
                             const kernel::ToolContext& context) override;

  [[nodiscard]] const McpToolInfo& info() const { return info_; }

 private:
  std::shared_ptr<McpRegistry> registry_;
  McpToolInfo info_;
  std::string full_name_;
};

}  // namespace vintrel::mcp
