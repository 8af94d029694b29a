// ReasoningEffort: how hard a model is asked to think, where the model offers a choice.
//
// An absent effort is not a value of the enumeration; fields that carry one are optional.
//
//   std::optional<ReasoningEffort> effort = reasoning_effort_from_config(settings.effort);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vintrel::kernel {

enum class ReasoningEffort : std::uint8_t { Low = 0, Medium = 1, High = 2, XHigh = 3, Max = 4 };

// Reads a configured text: "low", "medium", "high", "xhigh" or "max", in any ASCII letter case and
// with white space around it. Anything else, the empty text and an absent text give none.
[[nodiscard]] std::optional<ReasoningEffort>
reasoning_effort_from_config(std::optional<std::string_view> text);

}  // namespace vintrel::kernel
