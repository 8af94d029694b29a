/*
 * Assembles the prompt in a fixed order: an opening that carries the model name, the embedded
 * persona body and, for some models, a closing addendum.
 */
#include "engine/review/persona.h"

#include "engine/review/embedded_texts.h"
#include "engine/toolkit/text.h"

namespace vintrel::review {

std::string review_persona(std::string_view model) {
  std::string prompt =
      "You are Vintrel Reviewer, a rigorous, meticulous, read-only code reviewer (model: ";
  prompt += model;
  prompt +=
      "). You will receive a DIFF provided by the review tool, and you have read-only access to "
      "the surrounding codebase.\n";
  prompt += persona_body_text();
  // Only this copy is lowered; the prompt keeps the name's own spelling.
  const std::string lowered = text::ascii_lower(model);
  if (lowered.find("deepseek") != std::string::npos || lowered.find("qwen") != std::string::npos) {
    prompt += "\n\n";
    prompt += persona_discipline_text();
  }
  return prompt;
}

}  // namespace vintrel::review
