// ChatOptions: the options of one model request, handed to `LlmProvider::chat_stream`.
//
// An agent keeps one set and copies it into every request; the turn loop sets
// `leave_rate_limits_to_caller` on its copy so that rate-limit answers come back to it.
//
//   ChatOptions options;
//   options.tool_choice = ToolChoice::Tool{"read_file"};
//   options.max_output_tokens = 8192;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/kernel/reasoning_effort.h"
#include "engine/kernel/variant_form.h"

namespace vintrel::kernel {

// Which tool, if any, the model must call.
struct ToolChoice : FormAccess<ToolChoice> {
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct Any {
    friend bool operator==(const Any&, const Any&) = default;
  };
  struct Tool {
    std::string name;
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };

  ToolChoice() = default;
  using Form = std::variant<Auto, Any, Tool, None>;

  template <FormOf<Form> F>
  ToolChoice(F&& form) : form(std::forward<F>(form)) {}  // NOLINT: implicit

  Form form;

  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

struct ChatOptions {
  ToolChoice tool_choice{};
  std::optional<std::uint32_t> max_output_tokens{};
  std::optional<float> temperature{};
  // The provider reports an HTTP 429 answer instead of retrying it.
  bool leave_rate_limits_to_caller = false;
  std::optional<ReasoningEffort> reasoning_effort{};

  friend bool operator==(const ChatOptions&, const ChatOptions&) = default;
};

}  // namespace vintrel::kernel
