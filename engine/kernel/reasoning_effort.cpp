/*
 * Turns a configured effort name into its enumerator by normalising the text and searching a small
 * table.
 */
#include "engine/kernel/reasoning_effort.h"

#include <array>
#include <string>
#include <utility>

#include "engine/toolkit/utf8.h"

namespace vintrel::kernel {
namespace {

// Names here must be lower case, since the lookup lowers only the input.
constexpr std::array<std::pair<std::string_view, ReasoningEffort>, 5> kEffortNames = {{
    {"low", ReasoningEffort::Low},
    {"medium", ReasoningEffort::Medium},
    {"high", ReasoningEffort::High},
    {"xhigh", ReasoningEffort::XHigh},
    {"max", ReasoningEffort::Max},
}};

}  // namespace

std::optional<ReasoningEffort> reasoning_effort_from_config(std::optional<std::string_view> text) {
  // An absent text becomes an empty one, which matches no entry.
  std::string name(utf8::trim(text.value_or(std::string_view())));
  // "XHigh" becomes "xhigh"; bytes outside A to Z stay as they are.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [known, effort] : kEffortNames) {
    if (name == known) return effort;
  }
  return std::nullopt;
}

}  // namespace vintrel::kernel
