// TruncatedArgsGuard: refuses a tool call whose JSON arguments end abruptly.
//
// A model reply that reaches its output-length limit in the middle of a tool call leaves the
// call's arguments cut off. Running it would at best fail with a confusing argument error and at
// worst write half a file; the model would then send the same oversized call again. The guard is
// the first middleware of every agent: it refuses the call before any other gate sees it and
// tells the model to write large content in smaller steps.
//
//   builder.middleware(std::make_shared<TruncatedArgsGuard>());
//
// Only arguments that stop inside a list, an object, a string or a value are refused; a syntax
// error elsewhere, or extra characters after a complete value, is left to the tool and the
// argument repair that follows. Stateless and without I/O.
#pragma once

#include <string>
#include <string_view>

#include "engine/i18n/texts.h"
#include "engine/kernel/middleware.h"

namespace kelvane::truncated_args_guard {

// The refusal, with the tool name in place of {}.
inline constexpr vintrel::i18n::UiText kTruncatedArgsRefusal{
    vintrel::i18n::TextKey::TruncatedArgsRefusal};

// True when the text (trimmed) is not empty, and reading it as JSON fails only because the input
// ends before the first value is complete.
[[nodiscard]] bool json_ends_early(std::string_view arguments);

// The refusal naming `tool`.
[[nodiscard]] std::string truncated_args_refusal(std::string_view tool);

class TruncatedArgsGuard final : public vintrel::kernel::ToolMiddleware {
 public:
  // Continue, or a denial with `truncated_args_refusal(call.name)`.
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
};

}  // namespace kelvane::truncated_args_guard
