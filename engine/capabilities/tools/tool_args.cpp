#include "engine/capabilities/tools/tool_args.h"

#include "engine/capabilities/tools/lenient_usize.h"

namespace vintrel::tools {

Result<ToolArgs, std::string> ToolArgs::parse(std::string_view arguments,
                                              std::initializer_list<std::string_view> positional) {
  auto document = json::parse_strict(arguments);
  if (!document) return Err(std::move(document).error().message);
  json::Json& value = *document;
  if (value.is_array() && positional.size() > 0) {
    if (value.size() > positional.size()) {
      return Err("invalid length " + std::to_string(value.size()) + " at $: expected at most " +
                 std::to_string(positional.size()) + " elements");
    }
    json::Json object = json::Json::object();
    std::size_t index = 0;
    for (std::string_view name : positional) {
      if (index == value.size()) break;
      object[std::string(name)] = std::move(value[index++]);
    }
    return ToolArgs(std::move(object), "$");
  }
  return nested(value, "$");
}

Result<ToolArgs, std::string> ToolArgs::nested(const json::Json& value, std::string path) {
  if (!value.is_object()) return Err(json::invalid_type(path, "an object", value).message);
  return ToolArgs(value, std::move(path));
}

std::optional<std::uint64_t> ToolArgs::count(std::string_view key) {
  const json::Json* member = find(key);
  if (member == nullptr || error_) return std::nullopt;
  auto counted = lenient_usize(*member);
  if (!counted) {
    fail(std::move(counted).error() + " at " + json::member_path(path_, key));
    return std::nullopt;
  }
  return *counted;
}

const json::Json* ToolArgs::find(std::string_view key) const {
  const auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

Result<void, std::string> ToolArgs::status() const {
  if (error_) return Err(*error_);
  return {};
}

void ToolArgs::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

json::Json schema_property(std::string_view type, std::string_view description) {
  json::Json schema = json::Json::object();
  schema["type"] = type;
  schema["description"] = description;
  return schema;
}

}  // namespace vintrel::tools
