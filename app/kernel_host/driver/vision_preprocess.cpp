/*
 * Builds the text that asks a vision model for image descriptions, extracts the description from
 * the JSON it answers with, and joins that to the user's own text. The functions share nothing but
 * constants: the caller sends the prompt, gives the response body to the parser, and passes the
 * parsed caption to the merge along with the image count. Both text builders treat a count of 0
 * like 1.
 */
#include "app/kernel_host/driver/vision_preprocess.h"

#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::kernel_host::vision_preprocess {
namespace {

using vintrel::Err;
using vintrel::json::Json;

constexpr std::string_view kSingleOpening = "Describe the image for a text-only coding assistant.";
constexpr std::string_view kDetails =
    "Include UI text, code, errors, layout, and any visible details needed to implement or debug.";
constexpr std::string_view kQuestionReply =
    " If the user question is in Chinese, reply in Chinese; otherwise English. Be concise but "
    "complete.";
constexpr std::string_view kImageTextReply =
    " Reply in Chinese if the image text is Chinese; otherwise English. Be concise but complete.";

constexpr vintrel::i18n::UiText kParseFailed{vintrel::i18n::TextKey::CaptionParseFailed};
constexpr vintrel::i18n::UiText kServiceError{vintrel::i18n::TextKey::CaptionServiceError};
constexpr vintrel::i18n::UiText kEmptyCaption{vintrel::i18n::TextKey::CaptionEmpty};

}  // namespace

std::string vision_prompt(std::string_view question, std::size_t image_count) {
  const std::string_view trimmed = vintrel::utf8::trim(question);
  std::string prompt;
  if (image_count <= 1) {
    prompt = kSingleOpening;
  } else {
    const std::string n = std::to_string(image_count);
    // With three images `n` is "3", so the requested labels run from 图1: to 图3:.
    prompt = "Describe all " + n +
             " images for a text-only coding assistant. Cover every image separately and in "
             "order, each on its own line starting with 图1:, 图2: and so on up to 图" +
             n + ":. Never merge them into one description and never skip one.";
  }
  prompt += ' ';
  prompt += kDetails;
  // A question of only whitespace counts as none; the reply language then has to follow the text
  // in the image, as there is no question to take it from.
  if (trimmed.empty()) {
    prompt += kImageTextReply;
    return prompt;
  }
  prompt += kQuestionReply;
  prompt += "\n\nUser question:\n";
  prompt += trimmed;
  return prompt;
}

vintrel::Result<std::string, CaptionError> parse_caption_response(std::string_view body) {
  auto parsed = vintrel::json::parse_strict(body);
  if (!parsed) return Err(CaptionError{std::string(kParseFailed) + parsed.error().message});
  const Json& value = *parsed;
  // Checked before the choices, so a body that carries both an error and a choice is reported as a
  // failure.
  if (value.is_object() && value.contains("error")) {
    const Json& error = value["error"];
    // The type is tested before the read because `get<std::string>` throws on any other type;
    // {"error":"busy"} therefore yields just the general service text.
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
      return Err(
          CaptionError{std::string(kServiceError) + "：" + error["message"].get<std::string>()});
    }
    return Err(CaptionError{std::string(kServiceError)});
  }
  if (value.is_object() && value.contains("choices") && value["choices"].is_array() &&
      !value["choices"].empty()) {
    const Json& first = value["choices"][0];
    if (first.is_object() && first.contains("message") && first["message"].is_object()) {
      const Json& message = first["message"];
      if (message.contains("content") && message["content"].is_string()) {
        const std::string& content = message["content"].get_ref<const std::string&>();
        const std::string_view trimmed = vintrel::utf8::trim(content);
        // `trimmed` is a view into `parsed`, which ends with this call, so the text is copied out.
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  // Every shape without usable text ends here: no choices, an empty array, a `content` that is not
  // a string, or one of only whitespace.
  return Err(CaptionError{std::string(kEmptyCaption)});
}

std::string merge_caption(std::string_view user_text, std::string_view caption,
                          std::size_t image_count) {
  // Two images give "[图片识别 · 共 2 张]"; the number appears only from two upwards.
  std::string merged = image_count <= 1 ? std::string("[图片识别]")
                                        : "[图片识别 · 共 " + std::to_string(image_count) + " 张]";
  merged += '\n';
  merged += vintrel::utf8::trim(caption);
  const std::string_view user = vintrel::utf8::trim(user_text);
  if (!user.empty()) {
    merged += "\n\n";
    merged += user;
  }
  return merged;
}

}  // namespace kelvane::kernel_host::vision_preprocess
