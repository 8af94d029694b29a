// The stored JSON form of messages and their parts, one value at a time: `to_json` writes the form
// that `conversation_to_json` (message.h) writes for each message, and `json::decode<T>` reads it
// back strictly.
//
//   json::Json stored = kernel::to_json(message);
//   VINTREL_TRY(kernel::Message back, json::decode<kernel::Message>(stored, "$"));
#pragma once

#include <string_view>

#include "engine/kernel/message.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::kernel {

// The stored JSON form.
[[nodiscard]] json::Json to_json(const ToolCall& call);
[[nodiscard]] json::Json to_json(const ImageContent& image);
[[nodiscard]] json::Json to_json(const ReasoningBlock& block);
[[nodiscard]] json::Json to_json(const TokenUsage& usage);
[[nodiscard]] json::Json to_json(const MessageMeta& meta);
[[nodiscard]] json::Json to_json(const Message& message);

}  // namespace vintrel::kernel

namespace vintrel::json {

template <>
struct Decoder<kernel::Role> {
  static Result<kernel::Role, JsonError> decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<kernel::ToolCall> {
  static Result<kernel::ToolCall, JsonError> decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<kernel::ImageContent> {
  static Result<kernel::ImageContent, JsonError> decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<kernel::ReasoningBlock> {
  static Result<kernel::ReasoningBlock, JsonError> decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<kernel::TokenUsage> {
  static Result<kernel::TokenUsage, JsonError> decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<kernel::MessageMeta> {
  static Result<kernel::MessageMeta, JsonError> decode(const Json& value, std::string_view path);
};
template <>
struct Decoder<kernel::Message> {
  static Result<kernel::Message, JsonError> decode(const Json& value, std::string_view path);
};

}  // namespace vintrel::json
