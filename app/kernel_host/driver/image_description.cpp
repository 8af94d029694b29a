/*
 * Sends a set of images with one prompt to a chat-completions endpoint and folds the returned
 * caption into the conversation. describe_images drives the rest: it takes the last user question,
 * builds the prompt and JSON body, signs that body when a key is present, then reads and parses
 * the reply. Each failing step returns at once with an error text, so the messages are edited only
 * after a caption has been parsed. No state is kept between calls.
 */
#include "app/kernel_host/driver/image_description.h"

#include <array>
#include <utility>

#include "app/kernel_host/driver/vision_preprocess.h"
#include "app/sorbel/sorbel_signer.h"
#include "app/sorbel_env/sorbel_env.h"
#include "engine/capabilities/provider/retry.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::kernel_host::run_prep {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::json::Json;

constexpr std::array<std::string_view, 4> kAllowedImageTypes = {"image/png", "image/jpeg",
                                                                "image/gif", "image/webp"};
// 4 MiB, or 4,194,304 bytes: a body of exactly this size is still accepted, one byte more makes
// read_body give up.
constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

constexpr vintrel::i18n::UiText kRequestFailed{vintrel::i18n::TextKey::ImageRequestFailed};
constexpr vintrel::i18n::UiText kSigningFailed{vintrel::i18n::TextKey::ImageSigningFailed};

// Strips every trailing slash first, so the join has exactly one: "base/v1//" becomes
// "base/v1/chat/completions".
std::string chat_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

// The whole body, or the empty text when it cannot be read: an unreadable body counts as empty.
std::string read_body(vintrel::http::HttpResponse& response, const vintrel::Clock& clock,
                      vintrel::TimePoint deadline, const vintrel::CancellationToken& cancel,
                      bool& complete) {
  std::string body;
  // Cleared before the first read so that every early return reports an incomplete body; only this
  // flag tells a reply that was really empty from one that failed.
  complete = false;
  for (;;) {
    vintrel::http::ChunkRead read = response.read_chunk(clock, deadline, cancel);
    if (const auto* chunk = read.get_if<vintrel::http::ChunkRead::Chunk>()) {
      // Tested before appending, so the buffer never exceeds the limit. The text read so far is
      // dropped, not returned cut short.
      if (body.size() + chunk->bytes.size() > kMaxBodyBytes) return {};
      body += chunk->bytes;
      continue;
    }
    if (read.get_if<vintrel::http::ChunkRead::End>()) {
      complete = true;
      return body;
    }
    return {};
  }
}

}  // namespace

// The comparison is exact and case-sensitive: "image/PNG" or a type with parameters after it is
// refused.
bool is_allowed_image_media_type(std::string_view media_type) {
  for (std::string_view allowed : kAllowedImageTypes) {
    if (media_type == allowed) return true;
  }
  return false;
}

Result<std::string, BodyError>
description_request_body(std::string_view helper_model, std::string_view prompt,
                         const std::vector<vintrel::kernel::ImageContent>& images) {
  Json content = Json::array();
  content.push_back(Json{{"text", std::string(prompt)}, {"type", "text"}});
  for (const auto& image : images) {
    // The media type is written into a URL the service parses: anything but the four image types
    // could smuggle other content (or other URL parts) into the request.
    if (!is_allowed_image_media_type(image.media_type)) {
      // One refused image fails the whole request, so no partial set of images is ever described.
      return Err(
          BodyError{std::string(kRequestFailed) +
                    std::string(vintrel::i18n::t(vintrel::i18n::TextKey::ImageTypeUnsupported))});
    }
    // The image data is inserted unchanged and must already be base64: type "image/png" with data
    // "AAAA" gives "data:image/png;base64,AAAA".
    content.push_back(
        Json{{"image_url", {{"url", "data:" + image.media_type + ";base64," + image.data}}},
             {"type", "image_url"}});
  }
  Json body = {
      {"messages", Json::array({Json{{"content", std::move(content)}, {"role", "user"}}})},
      {"model", std::string(helper_model)},
      {"stream", false},
  };
  return vintrel::json::dump(body);
}

// An empty result can mean either no user message or a last one with empty content; callers cannot
// tell these apart.
std::string last_user_question(const std::vector<chat_message::ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") return it->content;
  }
  return {};
}

Result<DescribedImages, std::string>
describe_images(const vintrel::http::HttpClient& client, const vintrel::Clock& clock,
                const DescriptionTarget& target, std::vector<chat_message::ChatMessage> messages,
                std::vector<vintrel::kernel::ImageContent> images,
                const vintrel::CancellationToken& cancel) {
  const std::string question = last_user_question(messages);
  const std::string prompt = vision_preprocess::vision_prompt(question, images.size());
  auto body = description_request_body(target.helper_model, prompt, images);
  if (!body) return Err(std::move(body).error().message);

  vintrel::http::HttpRequest request =
      vintrel::http::HttpRequest::post(chat_url(target.base_url), *body);
  request.bearer_auth(target.api_key);
  request.header(std::string(sorbel_env::kRequestIdHeader), sorbel_env::new_sb_request_id());
  request.header("Content-Type", "application/json");
  if (target.sign_key) {
    // Signed for the chat path of the hosted service whatever the slot's base URL is: the
    // service verifies against that fixed path.
    signer::DesktopSorbelSigner desktop(target.sign_key->key_id, target.sign_key->sign_key,
                                        target.device_id, std::string(signer::kSorbelChatPath));
    // The signature is computed over the same text that was given to the request above, so the
    // body must not change between the two.
    auto auth = desktop.sign(*body);
    if (!auth) return Err(std::string(kSigningFailed) + auth.error().message);
    for (auto& [name, value] : auth->headers) request.sensitive_header(name, value);
  }

  // Fixed before sending, so waiting for the headers uses up the body's time too: headers after 45
  // seconds leave 15 for the body.
  const vintrel::TimePoint deadline = clock.now() + kDescriptionTimeout;
  auto response = client.send(std::move(request), kDescriptionTimeout, clock, cancel);
  if (!response) {
    // The default stands for every send error that is neither a transport failure nor a header
    // time-out.
    std::string reason = "request cancelled";
    if (const auto* transport = response.error().get_if<vintrel::http::SendError::Transport>()) {
      reason = vintrel::provider::err_chain(transport->error);
    } else if (response.error().get_if<vintrel::http::SendError::HeadersTimedOut>()) {
      reason = "timed out";
    }
    return Err(std::string(kRequestFailed) + reason);
  }
  bool complete = false;
  // Read before the status is checked because the error text for a failed status quotes the body.
  const std::string text = read_body(*response, clock, deadline, cancel, complete);
  const std::uint16_t status = response->status();
  if (status < 200 || status > 299) {
    return Err(vintrel::i18n::t_format(
        vintrel::i18n::TextKey::ImageServiceStatus,
        {std::to_string(status), vintrel::utf8::take_chars(text, kQuotedBodyChars)}));
  }
  // Comes after the status check, so a failed status is reported even if its body was unreadable.
  // Without this test a broken read would reach the caption parser as empty text.
  if (!complete)
    return Err(std::string(kRequestFailed) +
               std::string(vintrel::i18n::t(vintrel::i18n::TextKey::ImageResponseUnread)));
  auto caption = vision_preprocess::parse_caption_response(text);
  if (!caption) return Err(std::move(caption).error().message);

  const std::string merged = vision_preprocess::merge_caption(question, *caption, images.size());
  bool replaced = false;
  // The same backward search as last_user_question, so the message overwritten is the one the
  // question came from.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") {
      it->content = merged;
      replaced = true;
      break;
    }
  }
  // With no user message the question was empty, and the merged text becomes a new last message.
  if (!replaced) messages.push_back({"user", merged});

  DescribedImages described;
  described.messages = std::move(messages);
  // Counts the caption alone, not the merged message.
  described.description_chars = vintrel::utf8::char_count(*caption);
  return described;
}

}  // namespace kelvane::kernel_host::run_prep
