// The review agent's system prompt: who the reviewer is, what it reviews and how it reports.
//
//   std::string prompt = review_persona("DeepSeek-V3");  // with the discipline addendum
#pragma once

#include <string>
#include <string_view>

namespace vintrel::review {

// The persona naming `model`; a model name holding "deepseek" or "qwen" (ASCII case ignored)
// gets the execution-discipline addendum after it.
[[nodiscard]] std::string review_persona(std::string_view model);

}  // namespace vintrel::review
