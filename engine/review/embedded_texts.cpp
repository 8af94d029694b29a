/*
 * Turns text embedded at build time into string views; each accessor passes embedded() the symbols
 * that mark the start and end of its bytes.
 */
#include "engine/review/embedded_texts.h"

extern "C" {
// C linkage keeps these names unmangled, so each must match its embedded symbol exactly.
extern const char vintrel_review_persona_body[];
extern const char vintrel_review_persona_body_end[];
extern const char vintrel_review_persona_discipline[];
extern const char vintrel_review_persona_discipline_end[];
extern const char vintrel_review_rules[];
extern const char vintrel_review_rules_end[];
}

namespace vintrel::review {
namespace {

// The embedded bytes without the file's final line feed.
std::string_view embedded(const char* begin, const char* end) {
  // Nothing is copied; the length is the distance between the two marks, not a search for a null.
  std::string_view text(begin, static_cast<std::size_t>(end - begin));
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view persona_body_text() {
  return embedded(vintrel_review_persona_body, vintrel_review_persona_body_end);
}

std::string_view persona_discipline_text() {
  return embedded(vintrel_review_persona_discipline, vintrel_review_persona_discipline_end);
}

std::string_view review_rules_text() {
  return embedded(vintrel_review_rules, vintrel_review_rules_end);
}

}  // namespace vintrel::review
