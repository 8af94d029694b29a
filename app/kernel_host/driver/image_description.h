// The image-description step of run preparation: images that the run's model cannot read are
// sent once to a vision model of the same hosted slot (the vision helper), and its description
// replaces them in the user's last message.
//
//   DescriptionTarget target{.base_url = slot.base_url, .api_key = slot.api_key,
//                            .helper_model = *helper, .sign_key = request.sign_key,
//                            .device_id = device_id};
//   auto described = describe_images(*client, clock, target, std::move(messages),
//                                    std::move(images), cancel);
//   if (!described) return Err(described.error());   // a text for the user
//   request.messages = std::move(described->messages);  // images: described->images is empty
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat_message/chat_message.h"
#include "app/sorbel/slots.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/result.h"

namespace kelvane::kernel_host::run_prep {

inline constexpr std::chrono::seconds kDescriptionTimeout{60};
inline constexpr std::size_t kQuotedBodyChars = 200;

using sorbel::SorbelSignKey;

struct DescriptionTarget {
  std::string base_url;  // the slot's chat base; "/chat/completions" is appended
  std::string api_key;
  std::string helper_model;
  std::optional<SorbelSignKey> sign_key{};  // present: the request is signed
  std::string device_id{};
};

struct DescribedImages {
  std::vector<chat_message::ChatMessage> messages;    // the last "user" message carries the merge
  std::vector<vintrel::kernel::ImageContent> images;  // always empty: the images were described
  std::size_t description_chars = 0;                  // Unicode scalar values
};

// Whether `media_type` may go into a data URL: image/png, image/jpeg, image/gif or image/webp.
[[nodiscard]] bool is_allowed_image_media_type(std::string_view media_type);

// Why no description request could be built, as the text the command shows.
struct BodyError {
  std::string message;
};

// The JSON body of the description request, written compactly in its fixed key order. Fails
// (naming no user data) when an image's media type is not allowed.
[[nodiscard]] vintrel::Result<std::string, BodyError>
description_request_body(std::string_view helper_model, std::string_view prompt,
                         const std::vector<vintrel::kernel::ImageContent>& images);

// The content of the last message whose role is exactly "user", or the empty text.
[[nodiscard]] std::string
last_user_question(const std::vector<chat_message::ChatMessage>& messages);

// Sends one description request for all `images` and merges the answer. Errors are the texts
// the command shows: "图片识别请求失败：…", "图片识别服务返回 {status}：{first 200 chars}",
// "图片识别签名失败：…" or the caption reader's texts.
[[nodiscard]] vintrel::Result<DescribedImages, std::string>
describe_images(const vintrel::http::HttpClient& client, const vintrel::Clock& clock,
                const DescriptionTarget& target, std::vector<chat_message::ChatMessage> messages,
                std::vector<vintrel::kernel::ImageContent> images,
                const vintrel::CancellationToken& cancel);

}  // namespace kelvane::kernel_host::run_prep
