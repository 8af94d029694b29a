// The result the engine writes for a tool call that never ran: one its cancelled turn left
// unanswered (agent/turn_guards.cpp), or one a repair of the pairing found without a result
// (conversation.h). It tells the model the call did not happen; a display shows such a call as
// failed without output, as the page showed it while the turn ran.
//
//   if (result.is_error && result.text == kernel::kCancelledCallResult) ...
#pragma once

#include <string_view>

namespace vintrel::kernel {

inline constexpr std::string_view kCancelledCallResult = "(cancelled)";

}  // namespace vintrel::kernel
