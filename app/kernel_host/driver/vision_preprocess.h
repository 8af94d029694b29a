// The three text functions of the image-description step of run preparation: the prompt sent to
// the vision helper with the images, reading the description out of its chat-completion answer,
// and putting the description in front of the user's question for a model that cannot read
// images. Pure functions; each returns new text.
//
//   const std::string prompt = vision_preprocess::vision_prompt(question, images.size());
//   auto caption = vision_preprocess::parse_caption_response(body);
//   if (!caption) return Err(caption.error().message);
//   user.content = vision_preprocess::merge_caption(question, *caption, images.size());
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::kernel_host::vision_preprocess {

// A description that could not be read, in a text meant for the user.
struct CaptionError {
  std::string message;
};

[[nodiscard]] std::string vision_prompt(std::string_view question, std::size_t image_count);

// The trimmed content of the first choice of a non-streamed OpenAI-compatible completion.
[[nodiscard]] vintrel::Result<std::string, CaptionError>
parse_caption_response(std::string_view body);

// "[图片识别]" (or "[图片识别 · 共 N 张]" for two or more images), a line break and the trimmed
// description, then two line breaks and the trimmed user text when there is one.
[[nodiscard]] std::string merge_caption(std::string_view user_text, std::string_view caption,
                                        std::size_t image_count);

}  // namespace kelvane::kernel_host::vision_preprocess
