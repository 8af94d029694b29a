// RequestUserInputArgsFix: rewrites the shapes models often send to `request_user_input` into
// ones the tool accepts.
//
// The tool takes a list `questions` or a single `question`. Models send a single question object
// under `questions`, or an empty or null `questions` next to a usable `question`; the tool would
// refuse both and the model would retry blindly. The middleware runs right after the argument
// repair, so every later gate and the tool see the fixed arguments. It never refuses a call.
//
//   builder.middleware(std::make_shared<RequestUserInputArgsFix>());
//
// Stateless and without I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/kernel/middleware.h"

namespace kelvane::user_input_args_fix {

// The compact rewritten arguments, or none when `arguments` needs no change (or is not a JSON
// object).
[[nodiscard]] std::optional<std::string> fixed_user_input_arguments(std::string_view arguments);

class RequestUserInputArgsFix final : public vintrel::kernel::ToolMiddleware {
 public:
  // For the tool named exactly "request_user_input", may replace `call.arguments`; always goes on.
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
};

}  // namespace kelvane::user_input_args_fix
