#include "engine/capabilities/mcp/types.h"

#include <algorithm>
#include <utility>

#include "engine/toolkit/json.h"

namespace vintrel::mcp {

using json::Json;
using json::JsonError;
using json::ObjectReader;

namespace {

McpError to_mcp(JsonError error) {
  return McpError(std::move(error.message));
}

JsonError duplicate_of(std::string_view key, std::string_view path) {
  return JsonError{"duplicate field `" + std::string(key) + "` at " + std::string(path)};
}

// The key a member is read under when it may be written under either of two names; both at once
// are one key given twice.
std::string_view alias_key(const Json& object, std::string_view name, std::string_view alias,
                           std::string_view path, Result<void, JsonError>& fault) {
  if (object.contains(name) && object.contains(alias)) fault = Err(duplicate_of(name, path));
  return object.contains(alias) ? alias : name;
}

Result<Json, JsonError> object_of(const Json& value, std::string_view path) {
  if (!value.is_object()) return Err(json::invalid_type(path, "an object", value));
  return value;
}

}  // namespace
}  // namespace vintrel::mcp

namespace vintrel::json {

template <>
struct Decoder<mcp::JsonRpcError> {
  static Result<mcp::JsonRpcError, JsonError> decode(const Json& value, std::string_view path) {
    VINTREL_TRY_VOID(mcp::object_of(value, path));
    ObjectReader reader(value, std::string(path));
    mcp::JsonRpcError error;
    error.code = reader.required<std::int32_t>("code");
    error.message = reader.required<std::string>("message");
    return reader.finish(std::move(error));
  }
};

template <>
struct Decoder<mcp::ServerInfo> {
  static Result<mcp::ServerInfo, JsonError> decode(const Json& value, std::string_view path) {
    VINTREL_TRY_VOID(mcp::object_of(value, path));
    ObjectReader reader(value, std::string(path));
    mcp::ServerInfo info;
    info.name = reader.required<std::string>("name");
    info.version = reader.required<std::string>("version");
    return reader.finish(std::move(info));
  }
};

template <>
struct Decoder<mcp::ServerCapabilities> {
  static Result<mcp::ServerCapabilities, JsonError> decode(const Json& value,
                                                           std::string_view path) {
    VINTREL_TRY_VOID(mcp::object_of(value, path));
    ObjectReader reader(value, std::string(path));
    mcp::ServerCapabilities capabilities;
    // The tools capability has no fields of its own: any object is accepted, its keys skipped.
    const auto tools = reader.optional<Json>("tools");
    if (tools) VINTREL_TRY_VOID(mcp::object_of(*tools, member_path(path, "tools")));
    capabilities.tools = tools.has_value();
    return reader.finish(capabilities);
  }
};

template <>
struct Decoder<mcp::McpToolAnnotations> {
  static Result<mcp::McpToolAnnotations, JsonError> decode(const Json& value,
                                                           std::string_view path) {
    VINTREL_TRY_VOID(mcp::object_of(value, path));
    ObjectReader reader(value, std::string(path));
    mcp::McpToolAnnotations annotations;
    annotations.read_only_hint = reader.optional<bool>("readOnlyHint");
    annotations.destructive_hint = reader.optional<bool>("destructiveHint");
    return reader.finish(annotations);
  }
};

template <>
struct Decoder<mcp::McpToolDefinition> {
  static Result<mcp::McpToolDefinition, JsonError> decode(const Json& value,
                                                          std::string_view path) {
    VINTREL_TRY_VOID(mcp::object_of(value, path));
    ObjectReader reader(value, std::string(path));
    mcp::McpToolDefinition tool;
    tool.name = reader.required<std::string>("name");
    tool.description = reader.value_or<std::string>("description", "");
    tool.input_schema = reader.value_or<Json>("inputSchema", nullptr);
    tool.annotations = reader.optional<mcp::McpToolAnnotations>("annotations");
    return reader.finish(std::move(tool));
  }
};

template <>
struct Decoder<mcp::ResourceContent> {
  static Result<mcp::ResourceContent, JsonError> decode(const Json& value, std::string_view path) {
    VINTREL_TRY_VOID(mcp::object_of(value, path));
    ObjectReader reader(value, std::string(path));
    Result<void, JsonError> fault;
    mcp::ResourceContent resource;
    resource.uri = reader.value_or<std::string>("uri", "");
    resource.text = reader.optional<std::string>("text");
    resource.blob = reader.optional<std::string>("blob");
    resource.mime_type =
        reader.optional<std::string>(mcp::alias_key(value, "mimeType", "mime_type", path, fault));
    VINTREL_TRY_VOID(fault);
    return reader.finish(std::move(resource));
  }
};

template <>
struct Decoder<mcp::ContentBlock> {
  static Result<mcp::ContentBlock, JsonError> decode(const Json& value, std::string_view path) {
    VINTREL_TRY_VOID(mcp::object_of(value, path));
    ObjectReader reader(value, std::string(path));
    const auto type = reader.required<std::string>("type");
    VINTREL_TRY_VOID(reader.status());
    if (type == "text") {
      mcp::ContentBlock::Text text{reader.required<std::string>("text")};
      return reader.finish(mcp::ContentBlock{std::move(text)});
    }
    if (type == "image") {
      Result<void, JsonError> fault;
      mcp::ContentBlock::Image image;
      image.data = reader.required<std::string>("data");
      image.mime_type =
          reader.required<std::string>(mcp::alias_key(value, "mimeType", "mime_type", path, fault));
      VINTREL_TRY_VOID(fault);
      return reader.finish(mcp::ContentBlock{std::move(image)});
    }
    if (type == "resource") {
      mcp::ContentBlock::Resource resource{reader.required<mcp::ResourceContent>("resource")};
      return reader.finish(mcp::ContentBlock{std::move(resource)});
    }
    return Err(JsonError{"unknown variant `" + type +
                         "`, expected one of `text`, `image`, `resource` at " + std::string(path)});
  }
};

}  // namespace vintrel::json

namespace vintrel::mcp {

bool McpToolDefinition::read_only() const {
  return annotations && annotations->read_only_hint.value_or(false) &&
         !annotations->destructive_hint.value_or(false);
}

std::string_view server_status_text(ServerStatus::State state) {
  switch (state) {
  case ServerStatus::State::Connecting: return "connecting";
  case ServerStatus::State::Connected: return "connected";
  case ServerStatus::State::Blocked: return "blocked";
  case ServerStatus::State::Failed: return "failed";
  case ServerStatus::State::Disconnected: return "disconnected";
  }
  return "disconnected";
}

Result<JsonRpcResponse, McpError> read_response(const Json& message) {
  if (!message.is_object()) return Err(to_mcp(json::invalid_type("$", "an object", message)));
  ObjectReader reader(message, "$");
  JsonRpcResponse response;
  response.jsonrpc = reader.required<std::string>("jsonrpc");
  response.id = reader.required<std::uint64_t>("id");
  if (auto result = reader.optional<Json>("result")) response.result = std::move(*result);
  response.error = reader.optional<JsonRpcError>("error");
  auto finished = reader.finish(std::move(response));
  if (!finished) return Err(to_mcp(std::move(finished).error()));
  return std::move(finished).value();
}

Result<JsonRpcResponse, McpError> read_response_text(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return Err(to_mcp(std::move(parsed).error()));
  return read_response(*parsed);
}

namespace {

template <class T>
Result<T, McpError> read_record(const Json& value) {
  auto decoded = json::decode<T>(value, "$");
  if (!decoded) return Err(to_mcp(std::move(decoded).error()));
  return std::move(decoded).value();
}

}  // namespace

Result<InitializeResult, McpError> read_initialize_result(const Json& result) {
  if (!result.is_object()) return Err(to_mcp(json::invalid_type("$", "an object", result)));
  ObjectReader reader(result, "$");
  InitializeResult init;
  init.protocol_version = reader.required<std::string>("protocolVersion");
  init.capabilities = reader.required<ServerCapabilities>("capabilities");
  init.server_info = reader.required<ServerInfo>("serverInfo");
  init.instructions = reader.optional<std::string>("instructions");
  auto finished = reader.finish(std::move(init));
  if (!finished) return Err(to_mcp(std::move(finished).error()));
  return std::move(finished).value();
}

Result<ListToolsResult, McpError> read_list_tools_result(const Json& result) {
  if (!result.is_object()) return Err(to_mcp(json::invalid_type("$", "an object", result)));
  ObjectReader reader(result, "$");
  ListToolsResult list{reader.required<std::vector<McpToolDefinition>>("tools")};
  auto finished = reader.finish(std::move(list));
  if (!finished) return Err(to_mcp(std::move(finished).error()));
  return std::move(finished).value();
}

Result<CallToolResult, McpError> read_call_tool_result(const Json& result) {
  if (!result.is_object()) return Err(to_mcp(json::invalid_type("$", "an object", result)));
  ObjectReader reader(result, "$");
  Result<void, JsonError> fault;
  CallToolResult call;
  call.content = reader.required<std::vector<ContentBlock>>("content");
  call.is_error =
      reader.value_or<bool>(alias_key(result, "isError", "is_error", "$", fault), false);
  if (!fault) return Err(to_mcp(std::move(fault).error()));
  auto finished = reader.finish(std::move(call));
  if (!finished) return Err(to_mcp(std::move(finished).error()));
  return std::move(finished).value();
}

Json initialize_params() {
  Json client_info = Json::object();
  client_info["name"] = kClientName;
  client_info["version"] = kClientVersion;
  Json params = Json::object();
  params["capabilities"] = Json::object();
  params["clientInfo"] = std::move(client_info);
  params["protocolVersion"] = kProtocolVersion;
  return params;
}

}  // namespace vintrel::mcp
