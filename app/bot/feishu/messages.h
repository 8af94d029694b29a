// What a Feishu/Lark bot reads from and writes to the platform besides frames: the chat message of
// an "im.message.receive_v1" event, the Markdown card of its replies, the query suffix of the app
// registration's address, and the results of the scan-to-create commands.
//
// clang-format off
//   if (auto message = parse_message_event(*frame.payload)) queue.send(*std::move(message));
//   std::string card = build_markdown_card("**done**");
//   Json shown = to_json(FeishuLoginResult::qr(svg, poll_id, user_code, 300));
// clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::bot::feishu {

// One accepted message: the chat the reply goes to, who wrote it and its text (never empty).
struct FeishuInbound {
  std::string chat_id;
  std::string sender_id;  // the sender's open_id; empty when the event names none
  std::string text;

  friend bool operator==(const FeishuInbound&, const FeishuInbound&) = default;
};

// The text message of an event payload; none for anything else (see messages.cpp).
[[nodiscard]] std::optional<FeishuInbound> parse_message_event(std::string_view payload);

// The words of the text without the mention placeholders ("@_user_1"), joined by single blanks.
[[nodiscard]] std::string strip_mentions(std::string_view text);

// The body shown while the agent has written nothing yet.
inline constexpr std::string_view kCardPlaceholder = "正在处理…";
// The compact JSON of an updatable card showing `text` as Markdown (the placeholder when blank).
[[nodiscard]] std::string build_markdown_card(std::string_view text);

// The URL with "from=sdk&tp=sdk&source=go-sdk" appended to its query.
[[nodiscard]] std::string with_sdk_params(std::string_view url);

struct FeishuLoginResult {
  std::string status;  // "qr" or "error"
  std::optional<std::string> svg;
  std::optional<std::string> poll_id;
  std::optional<std::string> user_code;
  std::optional<std::uint64_t> expire_in;
  std::optional<std::string> error;

  [[nodiscard]] static FeishuLoginResult qr(std::string svg, std::string poll_id,
                                            std::string user_code, std::uint64_t expire_in);
  [[nodiscard]] static FeishuLoginResult failure(std::string message);

  friend bool operator==(const FeishuLoginResult&, const FeishuLoginResult&) = default;
};

struct FeishuPollResult {
  std::string status;  // "pending", "connected" or "error"
  std::optional<std::string> error;

  [[nodiscard]] static FeishuPollResult pending();
  [[nodiscard]] static FeishuPollResult connected();
  [[nodiscard]] static FeishuPollResult failure(std::string message);

  friend bool operator==(const FeishuPollResult&, const FeishuPollResult&) = default;
};

// The members in their fixed order, absent ones left out.
[[nodiscard]] vintrel::json::Json to_json(const FeishuLoginResult& result);
[[nodiscard]] vintrel::json::Json to_json(const FeishuPollResult& result);

}  // namespace kelvane::bot::feishu
