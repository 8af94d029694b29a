#include "engine/capabilities/provider/anthropic_body.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/capabilities/provider/anthropic_decoder.h"
#include "engine/capabilities/provider/latency.h"
#include "engine/capabilities/provider/message_shaping.h"
#include "engine/capabilities/provider/reasoning.h"
#include "engine/toolkit/json.h"
#include "engine/kernel/tool_def.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::provider::anthropic {
namespace {

using json::Json;
using kernel::ChatOptions;
using kernel::Message;
using kernel::Role;
using kernel::ToolChoice;
using kernel::ToolDef;

constexpr std::string_view kSystemSeparator = "\n\n";
constexpr std::string_view kUnknownMediaType = "application/octet-stream";
// The service honours at most four prompt-cache breakpoints per request.
constexpr int kCacheBreakpoints = 4;
constexpr int kMessageBreakpoints = 2;

Json ephemeral() {
  return Json{{"type", "ephemeral"}};
}

Json text_block(std::string_view text) {
  return Json{{"type", "text"}, {"text", std::string(text)}};
}

Json user_content(const Message& message, bool supports_vision) {
  if (!supports_vision || message.images.empty()) return message.text;
  Json blocks = Json::array();
  if (!message.text.empty()) blocks.push_back(text_block(message.text));
  for (const kernel::ImageContent& image : message.images) {
    if (image.data.empty()) continue;
    const std::string_view media_type =
        image.media_type.empty() ? kUnknownMediaType : std::string_view(image.media_type);
    blocks.push_back(Json{
        {"type", "image"},
        {"source",
         {{"type", "base64"}, {"media_type", std::string(media_type)}, {"data", image.data}}}});
  }
  if (blocks.empty()) return message.text;
  return blocks;
}

// The input of an earlier call: the arguments when they are a JSON object, else an empty object
// (the service refuses any other input).
Json tool_input(std::string_view arguments) {
  const std::string_view trimmed = utf8::trim(arguments);
  Json parsed = json::parse_or_discarded(trimmed);
  return parsed.is_object() ? parsed : Json::object();
}

std::optional<Json> tool_choice_value(const ToolChoice& choice) {
  if (choice.is<ToolChoice::Any>()) return Json{{"type", "any"}};
  if (choice.is<ToolChoice::None>()) return Json{{"type", "none"}};
  if (const auto* tool = choice.get_if<ToolChoice::Tool>()) {
    return Json{{"type", "tool"}, {"name", tool->name}};
  }
  return std::nullopt;
}

bool is_forced(const ToolChoice& choice) {
  return choice.is<ToolChoice::Any>() || choice.is<ToolChoice::Tool>();
}

// A block that can carry a message's breakpoint; reasoning blocks never can.
bool takes_breakpoint(const Json& block) {
  if (!block.is_object()) return false;
  const auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return false;
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "image" || name == "tool_use" || name == "tool_result") return true;
  if (name != "text") return false;
  const auto text = block.find("text");
  return text != block.end() && text->is_string() && !text->get_ref<const std::string&>().empty();
}

// Marks the last suitable block of `message`; false when it has none.
bool mark_message(Json& message) {
  if (!message.is_object()) return false;
  const auto content = message.find("content");
  if (content == message.end()) return false;
  if (content->is_string()) {
    if (content->get_ref<const std::string&>().empty()) return false;
    *content = Json::array({text_block(content->get_ref<const std::string&>())});
  }
  if (!content->is_array()) return false;
  for (auto block = content->rbegin(); block != content->rend(); ++block) {
    if (!takes_breakpoint(*block)) continue;
    (*block)["cache_control"] = ephemeral();
    return true;
  }
  return false;
}

void place_cache_breakpoints(Json& body) {
  int budget = kCacheBreakpoints;
  if (const auto tools = body.find("tools");
      tools != body.end() && tools->is_array() && !tools->empty()) {
    tools->back()["cache_control"] = ephemeral();
    --budget;
  }
  if (const auto system = body.find("system"); system != body.end() && system->is_string() &&
                                               !system->get_ref<const std::string&>().empty()) {
    Json block = text_block(system->get_ref<const std::string&>());
    block["cache_control"] = ephemeral();
    *system = Json::array({std::move(block)});
    --budget;
  }
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return;
  int marked = 0;
  for (auto message = messages->rbegin();
       message != messages->rend() && budget > 0 && marked < kMessageBreakpoints; ++message) {
    if (!mark_message(*message)) continue;
    --budget;
    ++marked;
  }
}

}  // namespace

Json sort_members(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(sort_members(element));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<const std::string*> keys;
  keys.reserve(value.size());
  for (const auto& [key, member] : value.items()) keys.push_back(&key);
  std::sort(keys.begin(), keys.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  Json out = Json::object();
  for (const std::string* key : keys) out[*key] = sort_members(value.at(*key));
  return out;
}

Json format_assistant_message(const Message& message, bool thinking) {
  std::vector<const kernel::ReasoningBlock*> echoed;
  if (thinking) {
    for (const kernel::ReasoningBlock& block : message.reasoning_blocks) {
      if (block.provider == kAnthropicProviderName) echoed.push_back(&block);
    }
  }
  if (echoed.empty() && message.tool_calls.empty()) {
    return Json{{"role", "assistant"}, {"content", message.text}};
  }
  Json content = Json::array();
  for (const kernel::ReasoningBlock* block : echoed) {
    const std::string opaque = block->opaque.value_or("");
    if (!block->text.empty()) {
      content.push_back(
          Json{{"type", "thinking"}, {"thinking", block->text}, {"signature", opaque}});
    } else {
      content.push_back(Json{{"type", "redacted_thinking"}, {"data", opaque}});
    }
  }
  if (!message.text.empty()) content.push_back(text_block(message.text));
  for (const kernel::ToolCall& call : message.tool_calls) {
    content.push_back(Json{{"type", "tool_use"},
                           {"id", call.id},
                           {"name", call.name},
                           {"input", tool_input(call.arguments)}});
  }
  return Json{{"role", "assistant"}, {"content", std::move(content)}};
}

FormattedMessages format_messages_with_vision(std::span<const Message> messages, bool thinking,
                                              bool supports_vision) {
  FormattedMessages out;
  std::string system;
  bool first_system = true;
  for (const Message& message : messages) {
    if (message.role != Role::System) continue;
    if (!first_system) system.append(kSystemSeparator);
    system.append(message.text);
    first_system = false;
  }
  if (!system.empty()) out.system = std::move(system);

  std::vector<Json> list;
  list.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size();) {
    const Message& message = messages[i];
    switch (message.role) {
    case Role::System: ++i; break;
    case Role::User:
      list.push_back(Json{{"role", "user"}, {"content", user_content(message, supports_vision)}});
      ++i;
      break;
    case Role::Assistant:
      list.push_back(format_assistant_message(message, thinking));
      ++i;
      break;
    case Role::Tool: {
      Json results = Json::array();
      for (; i < messages.size() && messages[i].role == Role::Tool; ++i) {
        const Message& result = messages[i];
        // A result that names no call cannot be paired with one; the service refuses it.
        if (!result.tool_call_id || result.tool_call_id->empty()) continue;
        results.push_back(Json{{"type", "tool_result"},
                               {"tool_use_id", *result.tool_call_id},
                               {"content", result.text},
                               {"is_error", result.is_error}});
      }
      if (!results.empty()) list.push_back(Json{{"role", "user"}, {"content", std::move(results)}});
      break;
    }
    }
  }
  out.messages = merge_consecutive_user_messages(std::move(list));
  return out;
}

Json build_request_body(const AnthropicConfig& config, std::span<const Message> messages,
                        std::span<const ToolDef> tools, const ChatOptions& options) {
  Json body = Json::object();
  body["model"] = config.model;
  body["max_tokens"] = options.max_output_tokens.value_or(config.max_tokens);
  body["stream"] = true;

  FormattedMessages formatted =
      format_messages_with_vision(messages, config.thinking, config.supports_vision);
  if (formatted.system) body["system"] = std::move(*formatted.system);
  Json list = Json::array();
  for (Json& message : formatted.messages) list.push_back(std::move(message));
  body["messages"] = std::move(list);

  if (config.send_temperature && options.temperature) {
    const auto temperature = static_cast<double>(*options.temperature);
    body["temperature"] = std::isfinite(temperature) ? Json(temperature) : Json();
  }
  if (std::optional<Json> choice = tool_choice_value(options.tool_choice)) {
    body["tool_choice"] = std::move(*choice);
  }
  if (config.thinking && !is_forced(options.tool_choice)) {
    body["thinking"] = Json{{"type", "adaptive"}};
  }
  if (options.reasoning_effort) {
    body["output_config"] =
        Json{{"effort", std::string(reasoning_effort_text(*options.reasoning_effort))}};
  }
  if (!tools.empty()) {
    Json defs = Json::array();
    for (const ToolDef& tool : tools) {
      defs.push_back(Json{{"name", tool.name},
                          {"description", tool.description},
                          {"input_schema", *tool.parameters}});
    }
    body["tools"] = std::move(defs);
  }

  place_cache_breakpoints(body);
  body = sort_members(body);
  wire_dump_to(config.wire_dump_dir, config.model, body);
  return body;
}

}  // namespace vintrel::provider::anthropic
