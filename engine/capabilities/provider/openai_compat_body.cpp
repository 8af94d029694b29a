/*
 * Builds the JSON body of a request from the conversation, the options, the configuration and the
 * tools. `build_request_body` has `format_messages` turn the conversation into chat entries and
 * then adds the optional members, leaving out those that nobody set. Tool schemas are completed on
 * a copy, so the caller's definitions stay as they were. Nothing is kept between calls: what was
 * learned from earlier answers comes in through the policy and the heard field.
 */
#include "engine/capabilities/provider/openai_compat_body.h"

#include <array>
#include <cmath>
#include <utility>

#include "engine/capabilities/arg_repair/arg_repair.h"
#include "engine/capabilities/provider/message_shaping.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/kernel/tool_def.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::provider {
namespace {

using json::Json;
using kernel::ChatOptions;
using kernel::Message;
using kernel::Role;
using kernel::ToolChoice;
using kernel::ToolDef;

// Stands in for an empty media type, so that the data URL still names one before ";base64,".
constexpr std::string_view kUnknownMediaType = "application/octet-stream";
// Each of these may hold one schema or an array of schemas; `shape_in_place` takes both forms.
constexpr std::array<const char*, 5> kSubschemaMembers = {"items", "prefixItems", "anyOf", "oneOf",
                                                          "allOf"};

// `type` may be one name or a list, so {"type": ["object", "null"]} counts as an object schema. A
// schema that has `properties` but no `type` does not.
bool is_object_schema(const Json& schema) {
  const auto type = schema.find("type");
  if (type == schema.end()) return false;
  if (type->is_string()) return type->get_ref<const std::string&>() == "object";
  if (!type->is_array()) return false;
  for (const Json& name : *type) {
    if (name.is_string() && name.get_ref<const std::string&>() == "object") return true;
  }
  return false;
}

// Completes a schema and the schemas nested in it. Values that are not objects, such as the
// boolean schema `true`, are left alone. References are not followed, so a schema that refers to
// itself still ends the recursion.
void shape_in_place(Json& schema) {
  if (!schema.is_object()) return;
  if (is_object_schema(schema)) {
    // Members already there are kept: {"type":"object"} gains an empty `properties` and an empty
    // `required`, while a filled `required` stays as it is.
    if (!schema.contains("properties")) schema["properties"] = Json::object();
    if (!schema.contains("required")) schema["required"] = Json::array();
  }
  if (auto properties = schema.find("properties");
      properties != schema.end() && properties->is_object()) {
    // The keys of this map are parameter names, not schema words, so its values are visited and
    // never the map itself; a parameter called "items" is thus not mistaken for the keyword.
    for (auto& [name, property] : properties->items()) shape_in_place(property);
  }
  for (const char* member : kSubschemaMembers) {
    const auto found = schema.find(member);
    if (found == schema.end()) continue;
    if (found->is_array()) {
      for (Json& element : *found) shape_in_place(element);
    } else {
      shape_in_place(*found);
    }
  }
  if (auto extra = schema.find("additionalProperties");
      extra != schema.end() && !extra->is_boolean()) {
    shape_in_place(*extra);
  }
  for (const char* member : {"$defs", "definitions"}) {
    if (auto defs = schema.find(member); defs != schema.end() && defs->is_object()) {
      for (auto& [name, def] : defs->items()) shape_in_place(def);
    }
  }
}

// The user content: parts when images go out, else the plain text.
Json user_content(const Message& message, bool supports_vision) {
  // Without vision support the images are dropped and the text goes out alone, as a plain string.
  if (!supports_vision || message.images.empty()) return message.text;
  Json parts = Json::array();
  if (!message.text.empty()) parts.push_back(Json{{"type", "text"}, {"text", message.text}});
  for (const kernel::ImageContent& image : message.images) {
    if (image.data.empty()) continue;
    const std::string_view media_type =
        image.media_type.empty() ? kUnknownMediaType : std::string_view(image.media_type);
    std::string url = "data:";
    // The data is inserted as it stands, so it must already be base64: "image/png" with "AAAA"
    // gives "data:image/png;base64,AAAA".
    url.append(media_type).append(";base64,").append(image.data);
    parts.push_back(Json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
  }
  // Reached when the text is empty and no image has data; an empty string goes out instead of an
  // empty list of parts.
  if (parts.empty()) return message.text;
  return parts;
}

Json assistant_message(const Message& message, ReasoningPolicy policy, ReasoningField heard) {
  Json out{{"role", "assistant"}, {"content", message.text}};
  if (!message.tool_calls.empty()) {
    Json calls = Json::array();
    for (const kernel::ToolCall& call : message.tool_calls) {
      // `arguments` is a string that contains JSON, not a nested object, hence the text from
      // `call_arguments_for_echo`.
      calls.push_back(Json{{"id", call.id},
                           {"type", "function"},
                           {"function",
                            {{"name", call.name},
                             {"arguments", call_arguments_for_echo(call.name, call.arguments)}}}});
    }
    out["tool_calls"] = std::move(calls);
  }
  // Empty reasoning is treated like absent reasoning.
  const bool has_reasoning = message.reasoning && !message.reasoning->empty();
  switch (policy) {
  case ReasoningPolicy::AlwaysEcho:
    // This policy puts the field on each assistant message under one fixed name, with a
    // placeholder where no reasoning was kept; `heard` plays no part.
    out["reasoning_content"] =
        has_reasoning ? *message.reasoning : std::string(kReasoningPlaceholder);
    break;
  case ReasoningPolicy::EchoWhenPresent:
    // The reasoning goes back under the field name given by `heard`; a message without reasoning
    // gets no field.
    if (has_reasoning) out[std::string(reasoning_field_name(heard))] = *message.reasoning;
    break;
  case ReasoningPolicy::NeverEcho: break;
  }
  return out;
}

// The model name as compared for the DeepSeek family: trimmed, lower case, "_" and " " as "-".
std::string normalised_model(std::string_view model) {
  // Trimming comes before the replacement, so outer spaces do not turn into dashes: " DeepSeek_V4
  // Pro " becomes "deepseek-v4-pro".
  std::string name = text::ascii_lower(utf8::trim(model));
  for (char& c : name) {
    if (c == '_' || c == ' ') c = '-';
  }
  return name;
}

std::optional<Json> tool_choice_value(const ToolChoice& choice) {
  if (choice.is<ToolChoice::Any>()) return Json("required");
  if (choice.is<ToolChoice::None>()) return Json("none");
  if (const auto* tool = choice.get_if<ToolChoice::Tool>()) {
    return Json{{"type", "function"}, {"function", {{"name", tool->name}}}};
  }
  // Any other choice gives no value, and the caller then leaves `tool_choice` out of the body.
  return std::nullopt;
}

}  // namespace

std::string call_arguments_for_echo(std::string_view tool_name, std::string_view arguments) {
  if (arg_repair::parses_as_json(arguments)) return std::string(arguments);
  std::string repaired = arg_repair::repair_tool_args(tool_name, arguments);
  // The repaired text is parsed again because a repair may still fall short of JSON. The last
  // resort cannot: it stores the text as a string, so `ls -la` would go back as {"input":"ls
  // -la"}.
  if (arg_repair::parses_as_json(repaired)) return repaired;
  return json::dump(Json{{"input", std::string(arguments)}});
}

Json shape_tool_schema(const Json& schema) {
  Json copy = schema;
  shape_in_place(copy);
  return copy;
}

std::vector<Json> format_messages(std::span<const Message> messages, bool supports_vision,
                                  ReasoningPolicy policy, ReasoningField heard) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (const Message& message : messages) {
    // A first pass collects the system texts wherever they stand, so that they lead the list; the
    // second pass then skips them.
    if (message.role == Role::System) push_system_text(out, message.text);
  }
  for (const Message& message : messages) {
    switch (message.role) {
    case Role::System: break;
    case Role::User:
      out.push_back(Json{{"role", "user"}, {"content", user_content(message, supports_vision)}});
      break;
    case Role::Assistant: out.push_back(assistant_message(message, policy, heard)); break;
    case Role::Tool:
      // A result that names no call cannot be paired with one; services refuse it.
      if (!message.tool_call_id || message.tool_call_id->empty()) break;
      out.push_back(Json{
          {"role", "tool"}, {"tool_call_id", *message.tool_call_id}, {"content", message.text}});
      break;
    }
  }
  // Merging comes last, because taking out a system text or dropping an unpaired tool result can
  // leave two user messages side by side.
  return merge_consecutive_user_messages(std::move(out));
}

Json build_request_body(std::string_view model, std::span<const Message> messages,
                        std::span<const ToolDef> tools, const ChatOptions& options,
                        const OpenAiCompatConfig& config, ReasoningPolicy policy,
                        ReasoningField heard) {
  Json body = Json::object();
  body["model"] = std::string(model);
  Json list = Json::array();
  // The list is a temporary that lives as long as the loop, so its elements can be moved out
  // instead of copied.
  for (Json& message : format_messages(messages, config.supports_vision, policy, heard)) {
    list.push_back(std::move(message));
  }
  body["messages"] = std::move(list);
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  // The request's limit wins over the configured one: 4096 in the options and 8192 in the
  // configuration send 4096. With neither, no limit is sent.
  if (options.max_output_tokens) {
    body["max_tokens"] = *options.max_output_tokens;
  } else if (config.max_tokens) {
    body["max_tokens"] = *config.max_tokens;
  }
  if (options.temperature) {
    const auto temperature = static_cast<double>(*options.temperature);
    // JSON has no NaN or infinity, so such a temperature is sent as null.
    body["temperature"] = std::isfinite(temperature) ? Json(temperature) : Json();
  }
  // Models of this family get no `tool_choice` at all, even when the options demand a tool.
  if (!is_deepseek_v4_family(normalised_model(model))) {
    if (std::optional<Json> choice = tool_choice_value(options.tool_choice)) {
      body["tool_choice"] = std::move(*choice);
    }
  }
  // Both conditions are needed; `chat_stream` clears the option after a refusal, which removes the
  // member here.
  if (options.reasoning_effort && config.supports_reasoning_effort) {
    body["reasoning_effort"] = std::string(reasoning_effort_text(*options.reasoning_effort));
  }
  if (config.thinking_type || config.thinking_keep) {
    Json thinking = Json::object();
    if (config.thinking_type) thinking["type"] = *config.thinking_type;
    if (config.thinking_keep) thinking["keep"] = *config.thinking_keep;
    body["thinking"] = std::move(thinking);
  }
  if (!tools.empty()) {
    Json defs = Json::array();
    for (const ToolDef& tool : tools) {
      // `parameters` is dereferenced without a check, so each tool must come with a schema.
      defs.push_back(Json{{"type", "function"},
                          {"function",
                           {{"name", tool.name},
                            {"description", tool.description},
                            {"parameters", shape_tool_schema(*tool.parameters)}}}});
    }
    body["tools"] = std::move(defs);
  }
  return body;
}

}  // namespace vintrel::provider
