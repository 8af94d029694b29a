// The engine's message model: one conversation is an ordered list of `Message` values.
//
// The same values go to the model providers, the lifecycle hooks and compaction, and the host
// stores them: a conversation's stored form is a JSON array of messages (`conversation_to_json`).
// That form is persistent: sessions written by earlier runs must still load, so the writer keeps
// its key order and the reader accepts what earlier writers left out.
//
//   std::vector<Message> history{Message::system(prompt), Message::user("fix the build")};
//   history.push_back(Message::assistant("", {ToolCall{"call_1", "bash",
//   R"({"command":"make"})"}})); history.push_back(Message::tool_result("call_1", output,
//   /*is_error=*/false)); std::string stored = conversation_to_json(history);
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace vintrel::kernel {

enum class Role : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };

// "System", "User", "Assistant" or "Tool": the stored name of a role.
[[nodiscard]] std::string_view role_name(Role role);
[[nodiscard]] std::optional<Role> role_from_name(std::string_view name);

// A model's request to run a tool. `arguments` is the JSON text exactly as the model produced it.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// An image attached to a message: its media type and the base64 of its bytes.
struct ImageContent {
  std::string media_type;
  std::string data;

  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

// A provider's reasoning segment, echoed back unchanged to the provider that produced it.
struct ReasoningBlock {
  std::string text;
  std::optional<std::string> opaque;    // signature or redacted reasoning
  std::optional<std::string> provider;  // which provider produced the block

  friend bool operator==(const ReasoningBlock&, const ReasoningBlock&) = default;
};

struct TokenUsage {
  std::uint32_t prompt = 0;
  std::uint32_t completion = 0;
  std::uint32_t cached = 0;  // prompt tokens served from the provider's cache

  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Metadata of one model round, attached to the assistant message it produced.
struct MessageMeta {
  TokenUsage tokens;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t reasoning_elapsed_ms = 0;
  std::uint32_t ctx_window = 0;
  std::uint32_t used_tokens = 0;
  float utilization = 0.0f;  // used_tokens / ctx_window; 0 when the window is 0
  std::uint32_t round = 0;
  std::uint64_t turn_id = 0;
  std::uint64_t request_id = 0;
  std::optional<std::string> provider_response_id;
  std::optional<std::string> provider_model;
  std::optional<std::string> session_id;
  std::string finish_reason;  // "length", "tool_calls" or "stop"
  std::optional<std::uint32_t> first_token_ms;
  std::optional<std::uint32_t> generation_ms;

  friend bool operator==(const MessageMeta&, const MessageMeta&) = default;
};

inline constexpr std::string_view kUserInterruptionOrigin = "vintrel.user_interruption";

template <class S>
concept StringLike = std::constructible_from<std::string, S>;

struct Message {
  Role role = Role::User;
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;
  bool is_error = false;
  std::optional<MessageMeta> meta;
  bool synthetic = false;
  std::optional<std::string> internal_origin;
  std::optional<std::string> reasoning;
  std::vector<ImageContent> images;
  std::vector<ReasoningBlock> reasoning_blocks;

  template <StringLike S>
  static Message system(S&& text) {
    return with_text(Role::System, std::forward<S>(text));
  }
  template <StringLike S>
  static Message user(S&& text) {
    return with_text(Role::User, std::forward<S>(text));
  }
  template <StringLike S>
  static Message synthetic_user(S&& text) {
    Message m = with_text(Role::User, std::forward<S>(text));
    m.synthetic = true;
    return m;
  }
  template <StringLike S>
  static Message user_with_images(S&& text, std::vector<ImageContent> images) {
    Message m = with_text(Role::User, std::forward<S>(text));
    m.images = std::move(images);
    return m;
  }
  template <StringLike S>
  static Message synthetic_user_with_images(S&& text, std::vector<ImageContent> images) {
    Message m = synthetic_user(std::forward<S>(text));
    m.images = std::move(images);
    return m;
  }
  template <StringLike S>
  static Message assistant(S&& text, std::vector<ToolCall> tool_calls) {
    Message m = with_text(Role::Assistant, std::forward<S>(text));
    m.tool_calls = std::move(tool_calls);
    return m;
  }
  template <StringLike Id, StringLike S>
  static Message tool_result(Id&& call_id, S&& text, bool is_error) {
    Message m = with_text(Role::Tool, std::forward<S>(text));
    m.tool_call_id.emplace(std::forward<Id>(call_id));
    m.is_error = is_error;
    return m;
  }

  // The marker appended when the user cancels a turn.
  static Message user_interruption();

  // Token estimate for context budgeting (about four bytes a token).
  [[nodiscard]] std::uint32_t estimate_tokens() const;

  // True for the interruption marker, including the untagged wording of older stored sessions.
  [[nodiscard]] bool is_user_interruption() const;

  friend bool operator==(const Message&, const Message&) = default;

 private:
  template <class S>
  static Message with_text(Role role, S&& text) {
    Message m;
    m.role = role;
    m.text = std::string(std::forward<S>(text));
    return m;
  }
};

// A conversation as a compact JSON array, oldest message first.
[[nodiscard]] std::string conversation_to_json(std::span<const Message> messages);
// Reads a stored conversation strictly: a repeated key, a missing required key, a wrong type or an
// unknown role fails with an error naming the field and where it is.
[[nodiscard]] Result<std::vector<Message>, json::JsonError>
conversation_from_json(std::string_view text);

}  // namespace vintrel::kernel
