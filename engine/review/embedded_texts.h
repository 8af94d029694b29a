// The reviewer's fixed texts, kept as text files beside the sources and embedded in the library
// when it is built (`kelvane_embed_text`): the persona's body and its discipline addendum, and
// the targeted review rules.
//
// Each file ends with one line feed that is not part of its text.
#pragma once

#include <string_view>

namespace vintrel::review {

// persona_body.txt: the persona after its first line.
[[nodiscard]] std::string_view persona_body_text();
// persona_discipline.txt: the addendum for the model families that need it, without the two line
// feeds that put it after the body.
[[nodiscard]] std::string_view persona_discipline_text();
// review_rules.txt: every rule text, each after a line "=== {rule id}", in rule-id order.
[[nodiscard]] std::string_view review_rules_text();

}  // namespace vintrel::review
