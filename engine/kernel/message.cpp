/*
 * Converts messages to and from their stored JSON, estimates their token cost and recognises the
 * marker of a cancelled turn. Writing goes through the `to_json` overloads, from the whole
 * conversation down to its smallest parts; reading goes through the matching `Decoder`
 * specialisations after a strict parse. The two sides share key names by hand, so a renamed key
 * must change in both. Decoders read all members into a local value and return it through
 * `finish`, which is where a failed read comes out.
 */
#include "engine/kernel/message.h"

#include <algorithm>

#include "engine/toolkit/json.h"
#include "engine/kernel/message_json.h"

namespace vintrel::kernel {
namespace {

using json::Json;

// This text lacks the wording searched for below, so a new marker is recognised by its origin tag
// alone and the tag must survive storage.
constexpr std::string_view kUserInterruptionText =
    "[The previous turn was interrupted by the user. Treat any unfinished plan or task list from "
    "before this marker as inactive. Follow the next real user message as a new instruction; "
    "resume "
    "earlier work only if that message explicitly asks to continue it.]";

// The wording of the marker in sessions stored before the marker carried its origin tag.
constexpr std::string_view kLegacyInterruptionWording = "interrupted by the user before completing";

constexpr std::uint64_t kTokensPerImage = 1600;
constexpr std::uint64_t kMessageOverheadTokens = 4;
// This and the per-call overhead are bytes, added before the division by `kBytesPerToken`: 20
// bytes a call come to 5 tokens. `kMessageOverheadTokens` is added after it.
constexpr std::uint64_t kToolMessageOverheadBytes = 10;
constexpr std::uint64_t kToolCallOverheadBytes = 20;
constexpr std::uint64_t kBytesPerToken = 4;

template <class T>
Json list_json(const std::vector<T>& items) {
  // Starts as an array because a default `Json` is null, so an empty vector is written as `[]`.
  // The decoder requires `tool_calls`, even when empty.
  Json list = Json::array();
  for (const T& item : items) list.push_back(to_json(item));
  return list;
}

}  // namespace

// These names are stored, so changing one makes existing conversations fail to load.
std::string_view role_name(Role role) {
  switch (role) {
  case Role::System: return "System";
  case Role::User: return "User";
  case Role::Assistant: return "Assistant";
  case Role::Tool: return "Tool";
  }
  return "User";
}

// Searches through `role_name`, so both directions agree. The match is exact: `user` gives no
// role. A new role must be added to this list as well.
std::optional<Role> role_from_name(std::string_view name) {
  for (Role role : {Role::System, Role::User, Role::Assistant, Role::Tool}) {
    if (role_name(role) == name) return role;
  }
  return std::nullopt;
}

// Goes in as a synthetic user message; the tag then tells it apart from other synthetic ones.
Message Message::user_interruption() {
  Message m = synthetic_user(kUserInterruptionText);
  m.internal_origin = std::string(kUserInterruptionOrigin);
  return m;
}

std::uint32_t Message::estimate_tokens() const {
  // Images are tested first, whatever the role, and cost a flat amount each. One image with 400
  // bytes of text gives 100 + 1600 + 4 = 1704.
  if (!images.empty()) {
    const std::uint64_t text_tokens = std::max<std::uint64_t>(text.size() / kBytesPerToken, 1);
    return static_cast<std::uint32_t>(text_tokens + kTokensPerImage * images.size() +
                                      kMessageOverheadTokens);
  }
  std::uint64_t bytes = 0;
  if (role == Role::Tool) {
    bytes = text.size() + kToolMessageOverheadBytes;
  } else if (!tool_calls.empty()) {
    for (const ToolCall& call : tool_calls) {
      // A call to `bash` with `{"command":"make"}` counts 4 + 18 + 20 = 42 bytes; with no other
      // text that is 10 tokens, plus 4 for the message.
      bytes += call.name.size() + call.arguments.size() + kToolCallOverheadBytes;
    }
    bytes += text.size();
    // Reasoning is counted in this branch, for messages that carry tool calls, and not in the
    // plain text case.
    if (reasoning) bytes += reasoning->size();
  } else {
    bytes = text.size();
  }
  // Division rounds down, so the minimum of 1 keeps an empty message at 5 tokens. The sum stays in
  // 64 bits until this cast.
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(bytes / kBytesPerToken, 1) +
                                    kMessageOverheadTokens);
}

bool Message::is_user_interruption() const {
  if (internal_origin == kUserInterruptionOrigin) return true;
  // The wording alone is not enough: a real user may type the same words, so the message must also
  // be synthetic and have the user role.
  return synthetic && role == Role::User &&
         text.find(kLegacyInterruptionWording) != std::string::npos;
}

// `arguments` is written as a JSON string, not as a nested object, so the model's exact text comes
// back, even when it is not valid JSON.
Json to_json(const ToolCall& call) {
  return Json{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
}

Json to_json(const ImageContent& image) {
  return Json{{"media_type", image.media_type}, {"data", image.data}};
}

// Both optional members keep their key when they hold no value.
Json to_json(const ReasoningBlock& block) {
  return Json{{"text", block.text},
              {"opaque", json::or_null(block.opaque)},
              {"provider", json::or_null(block.provider)}};
}

Json to_json(const TokenUsage& usage) {
  return Json{{"prompt", usage.prompt}, {"completion", usage.completion}, {"cached", usage.cached}};
}

// A key added here needs a default or an optional read in the decoder, or conversations stored
// without it stop loading.
Json to_json(const MessageMeta& meta) {
  Json object = Json::object();
  object["tokens"] = to_json(meta.tokens);
  object["elapsed_ms"] = meta.elapsed_ms;
  object["reasoning_elapsed_ms"] = meta.reasoning_elapsed_ms;
  object["ctx_window"] = meta.ctx_window;
  object["used_tokens"] = meta.used_tokens;
  // Assigned directly, 0.3f would be stored as 0.30000001192092896.
  object["utilization"] = json::from_f32(meta.utilization);
  object["round"] = meta.round;
  object["turn_id"] = meta.turn_id;
  object["request_id"] = meta.request_id;
  object["provider_response_id"] = json::or_null(meta.provider_response_id);
  object["provider_model"] = json::or_null(meta.provider_model);
  object["session_id"] = json::or_null(meta.session_id);
  object["finish_reason"] = meta.finish_reason;
  object["first_token_ms"] = json::or_null(meta.first_token_ms);
  object["generation_ms"] = json::or_null(meta.generation_ms);
  return object;
}

Json to_json(const Message& message) {
  Json object = Json::object();
  object["role"] = role_name(message.role);
  object["text"] = message.text;
  object["tool_calls"] = list_json(message.tool_calls);
  object["tool_call_id"] = json::or_null(message.tool_call_id);
  object["is_error"] = message.is_error;
  // Both branches must be `Json` for the conditional to compile, hence the explicit null.
  object["meta"] = message.meta ? to_json(*message.meta) : Json(nullptr);
  object["synthetic"] = message.synthetic;
  // The one key left out when its value is absent; every other key is always written.
  if (message.internal_origin) object["internal_origin"] = *message.internal_origin;
  object["reasoning"] = json::or_null(message.reasoning);
  object["images"] = list_json(message.images);
  object["reasoning_blocks"] = list_json(message.reasoning_blocks);
  return object;
}

// Invalid UTF-8 in a message, such as tool output cut inside a character, does not throw, but it
// is stored as replacement characters and so does not read back unchanged.
std::string conversation_to_json(std::span<const Message> messages) {
  Json list = Json::array();
  for (const Message& message : messages) list.push_back(to_json(message));
  return json::dump(list);
}

// A syntax error, a repeated key or too deep nesting returns before any message is decoded. The
// `$` is the root that error paths start from. The messages own their strings, so `document` may
// go away on return.
Result<std::vector<Message>, json::JsonError> conversation_from_json(std::string_view text) {
  VINTREL_TRY(Json document, json::parse_strict(text));
  return json::decode<std::vector<Message>>(document, "$");
}

}  // namespace vintrel::kernel

namespace vintrel::json {

using kernel::Message;

// A value that is not a string fails in the string decoder; an unknown name fails here, with the
// accepted names listed. That list is plain text and must follow `role_from_name` by hand.
Result<kernel::Role, JsonError> Decoder<kernel::Role>::decode(const Json& value,
                                                              std::string_view path) {
  VINTREL_TRY(std::string name, json::decode<std::string>(value, path));
  if (auto role = kernel::role_from_name(name)) return *role;
  return Err(JsonError{"unknown variant `" + name + "` at " + std::string(path) +
                       ": expected one of `System`, `User`, `Assistant`, `Tool`"});
}

// `arguments` needs to be a string and is not parsed, so a call whose arguments are malformed JSON
// still loads.
Result<kernel::ToolCall, JsonError> Decoder<kernel::ToolCall>::decode(const Json& value,
                                                                      std::string_view path) {
  ObjectReader object(value, std::string(path));
  kernel::ToolCall call;
  call.id = object.required<std::string>("id");
  call.name = object.required<std::string>("name");
  call.arguments = object.required<std::string>("arguments");
  // `required` returns a plain value and cannot report failure itself, so `call` may be incomplete
  // here. Returning it without `finish` would hide the error.
  return object.finish(std::move(call));
}

// Both members must be present, but `data` is not checked to be base64.
Result<kernel::ImageContent, JsonError>
Decoder<kernel::ImageContent>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  kernel::ImageContent image;
  image.media_type = object.required<std::string>("media_type");
  image.data = object.required<std::string>("data");
  return object.finish(std::move(image));
}

Result<kernel::ReasoningBlock, JsonError>
Decoder<kernel::ReasoningBlock>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  kernel::ReasoningBlock block;
  block.text = object.required<std::string>("text");
  block.opaque = object.optional<std::string>("opaque");
  block.provider = object.optional<std::string>("provider");
  return object.finish(std::move(block));
}

Result<kernel::TokenUsage, JsonError> Decoder<kernel::TokenUsage>::decode(const Json& value,
                                                                          std::string_view path) {
  ObjectReader object(value, std::string(path));
  kernel::TokenUsage usage;
  usage.prompt = object.required<std::uint32_t>("prompt");
  usage.completion = object.required<std::uint32_t>("completion");
  usage.cached = object.required<std::uint32_t>("cached");
  return object.finish(usage);
}

// The choice of read is the compatibility rule: a missing `elapsed_ms` fails the whole message,
// while a missing `reasoning_elapsed_ms` becomes 0 and a missing `session_id` stays empty.
Result<kernel::MessageMeta, JsonError> Decoder<kernel::MessageMeta>::decode(const Json& value,
                                                                            std::string_view path) {
  ObjectReader object(value, std::string(path));
  kernel::MessageMeta meta;
  meta.tokens = object.required<kernel::TokenUsage>("tokens");
  meta.elapsed_ms = object.required<std::uint64_t>("elapsed_ms");
  meta.reasoning_elapsed_ms = object.value_or<std::uint64_t>("reasoning_elapsed_ms", 0);
  meta.ctx_window = object.required<std::uint32_t>("ctx_window");
  meta.used_tokens = object.required<std::uint32_t>("used_tokens");
  // Taken as stored, not worked out again from `used_tokens` and `ctx_window`.
  meta.utilization = object.required<float>("utilization");
  meta.round = object.required<std::uint32_t>("round");
  meta.turn_id = object.value_or<std::uint64_t>("turn_id", 0);
  meta.request_id = object.value_or<std::uint64_t>("request_id", 0);
  meta.provider_response_id = object.optional<std::string>("provider_response_id");
  meta.provider_model = object.optional<std::string>("provider_model");
  meta.session_id = object.optional<std::string>("session_id");
  meta.finish_reason = object.value_or<std::string>("finish_reason", "");
  meta.first_token_ms = object.optional<std::uint32_t>("first_token_ms");
  meta.generation_ms = object.optional<std::uint32_t>("generation_ms");
  return object.finish(std::move(meta));
}

// Nested values go through the decoders above, so a fault deep in `meta` or `tool_calls` fails the
// whole message.
Result<Message, JsonError> Decoder<Message>::decode(const Json& value, std::string_view path) {
  ObjectReader object(value, std::string(path));
  Message message;
  message.role = object.required<kernel::Role>("role");
  message.text = object.required<std::string>("text");
  message.tool_calls = object.required<std::vector<kernel::ToolCall>>("tool_calls");
  message.tool_call_id = object.optional<std::string>("tool_call_id");
  message.is_error = object.required<bool>("is_error");
  message.meta = object.optional<kernel::MessageMeta>("meta");
  // `is_user_interruption` depends on this flag when there is no origin tag: a marker stored
  // without either one loads as an ordinary user message.
  message.synthetic = object.value_or<bool>("synthetic", false);
  message.internal_origin = object.optional<std::string>("internal_origin");
  message.reasoning = object.optional<std::string>("reasoning");
  // Unlike `tool_calls`, this key and `reasoning_blocks` may be missing and then load as empty
  // lists.
  message.images = object.value_or<std::vector<kernel::ImageContent>>("images", {});
  message.reasoning_blocks =
      object.value_or<std::vector<kernel::ReasoningBlock>>("reasoning_blocks", {});
  return object.finish(std::move(message));
}

}  // namespace vintrel::json
