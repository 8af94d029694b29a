/*
 * Presents one server tool as an agent tool and carries its calls to the server. `create` claims
 * the name first and builds the adapter only if the claim holds. `execute` parses the arguments,
 * asks the registry for the server's client, calls the tool under its own name and flattens the
 * reply to text.
 */
#include "engine/capabilities/mcp/tool_adapter.h"

#include "engine/capabilities/mcp/tool_name.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::mcp {
namespace {

kernel::ToolResult error_result(std::string text) {
  kernel::ToolResult result;
  result.output = std::move(text);
  result.is_error = true;
  return result;
}

}  // namespace

Result<std::shared_ptr<McpToolAdapter>, std::string>
McpToolAdapter::create(std::shared_ptr<McpRegistry> registry, McpToolInfo info) {
  // Computed and claimed while `info` is still whole, since it is moved into the adapter below.
  std::string full_name = mcp_tool_full_name(info.server, info.name);
  auto claimed = registry->register_tool_alias(full_name, info.server, info.name);
  if (!claimed) return Err(std::move(claimed).error());
  return std::make_shared<McpToolAdapter>(std::move(registry), std::move(info),
                                          std::move(full_name));
}

McpToolAdapter::McpToolAdapter(std::shared_ptr<McpRegistry> registry, McpToolInfo info,
                               std::string full_name)
    : registry_(std::move(registry)), info_(std::move(info)), full_name_(std::move(full_name)) {}

std::string McpToolAdapter::description() const {
  if (info_.description.empty()) {
    return "MCP tool from server '" + info_.server + "'. See input schema for details.";
  }
  return "[MCP:" + info_.server + "] " + info_.description;
}

json::Json McpToolAdapter::parameters_schema() const {
  // Returns a copy; `input_schema` must not be null.
  return *info_.input_schema;
}

bool McpToolAdapter::risk(std::string_view) const {
  // True means the call needs approval. The registry is asked each time, so a change there counts
  // from the next call.
  return !(info_.read_only || registry_->is_server_trusted(info_.server) ||
           registry_->is_tool_auto_approved(full_name_));
}

kernel::ToolResult McpToolAdapter::execute(std::string_view arguments, const kernel::ToolContext&) {
  const std::string_view trimmed = utf8::trim(arguments);
  json::Json parsed = json::Json::object();
  // Blank arguments count as an empty object, so a tool without parameters can be called with no
  // text at all.
  if (!trimmed.empty() && trimmed != "{}") {
    auto read = json::parse_strict(trimmed);
    if (!read) return error_result("invalid MCP tool arguments: " + read.error().message);
    parsed = std::move(*read);
  }
  // Looked up per call and not stored, so a client replaced in the registry is picked up; the
  // shared pointer keeps this one alive during the call.
  const std::shared_ptr<McpClient> client = registry_->client(info_.server);
  if (!client) return error_result("MCP server '" + info_.server + "' not found");
  auto called = client->call_tool(info_.name, parsed);
  if (!called) return error_result(called.error().outermost());
  std::string text;
  bool first = true;
  for (const ContentBlock& block : called->content) {
    const auto* part = std::get_if<ContentBlock::Text>(&block.form);
    if (part == nullptr) continue;
    // A flag and not `text.empty()`, so an empty first block still counts: "" and "b" give a line
    // feed followed by "b".
    if (!first) text += '\n';
    text += part->text;
    first = false;
  }
  if (called->is_error) return error_result("MCP tool error: " + text);
  kernel::ToolResult result;
  result.output = std::move(text);
  return result;
}

}  // namespace vintrel::mcp
