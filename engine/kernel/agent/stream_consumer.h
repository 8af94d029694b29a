// Stream consumption: from the provider's `chat_stream` call to the assistant message a round
// appends to the conversation.
//
// The stream is opened on its own thread and read by a StreamReader; every wait races the turn's
// cancellation token (first), the silence limit of `RunningAgent::idle_window` (second) and the
// next event, while the session's commands are served. Each event updates the round's
// `ReplyAccumulator`; failures, silence and empty replies go to round_recovery.h; a finished reply
// becomes the assistant message and goes on to the tool batch or to the end-of-reply rules.
//
//   ChatOptions options = turn.settings().request_options;
//   options.leave_rate_limits_to_caller = true;
//   TurnStep step = open_and_consume(turn, options);
#pragma once

#include "engine/kernel/agent/reply.h"
#include "engine/kernel/agent/turn.h"
#include "engine/kernel/chat_options.h"

namespace vintrel::kernel {

// Opens the round's stream with `turn.outgoing`, reads the reply and says how the turn goes on.
[[nodiscard]] TurnStep open_and_consume(Turn& turn, const ChatOptions& options);

}  // namespace vintrel::kernel
