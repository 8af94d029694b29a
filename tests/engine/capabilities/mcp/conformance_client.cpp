// The MCP client as the conformance suite runs it: `conformance_client URL`. It connects over
// streamable HTTP, lists the tools and calls each one with arguments made from its input schema
// (numbers 1 and 2 in property order, "text" for strings, true for booleans), then drops the
// client, which ends the session. Exits 0 when every step succeeded; prints failures on stderr.
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/capabilities/mcp/http_client.h"
#include "engine/toolkit/json.h"

namespace {

using vintrel::json::Json;

Json arguments_for(const Json& schema) {
  Json arguments = Json::object();
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) {
    return arguments;
  }
  int number = 1;
  for (const auto& [name, property] : schema["properties"].items()) {
    const std::string type =
        property.is_object() && property.contains("type") && property["type"].is_string()
            ? property["type"].get<std::string>()
            : "";
    if (type == "number" || type == "integer") {
      arguments[name] = number++;
    } else if (type == "string") {
      arguments[name] = "text";
    } else if (type == "boolean") {
      arguments[name] = true;
    }
  }
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: conformance_client URL\n", stderr);
    return 2;
  }
  vintrel::mcp::HttpTransport config;
  config.url = argv[argc - 1];
  const std::filesystem::path tokens =
      std::filesystem::temp_directory_path() / "kelvane-conformance-no-tokens.toml";
  vintrel::mcp::HttpClient client("conformance", config, vintrel::mcp::McpTokenStore(tokens),
                                  vintrel::Clock::real());
  auto init = client.initialize();
  if (!init) {
    std::fprintf(stderr, "initialize: %s\n", init.error().message().c_str());
    return 1;
  }
  auto tools = client.list_tools();
  if (!tools) {
    std::fprintf(stderr, "tools/list: %s\n", tools.error().message().c_str());
    return 1;
  }
  int failed = 0;
  for (const vintrel::mcp::McpToolDefinition& tool : *tools) {
    auto called = client.call_tool(tool.name, arguments_for(*tool.input_schema));
    if (!called) {
      std::fprintf(stderr, "tools/call %s: %s\n", tool.name.c_str(),
                   called.error().message().c_str());
      failed = 1;
    }
  }
  return failed;
}
