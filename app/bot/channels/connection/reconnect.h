// The attempts of a bot's connection loop: connect, serve, pause, again, until the bot stops.
//
// Each attempt is preceded by the status `Connecting`. An attempt that fails leaves the status
// `Error` with its text and a pause of `failure_pause`; one that ends without an error (the
// platform closed, the stream ended) leaves `Reconnecting` and a pause of `kReconnectPause`.
// Pauses are fixed and run on the run's clock (`RunContext::pause`). Once `stop` fires no status
// is written any more: a stopped bot's entry belongs to whoever stopped it.
//
// clang-format off
//   run_attempts(run, std::chrono::seconds(10), [&]() -> vintrel::Result<void, std::string> {
//     VINTREL_TRY(auto socket, open());
//     return serve(*socket);
//   });
// clang-format on
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/bot/lifecycle/connections.h"
#include "engine/toolkit/result.h"

namespace kelvane::bot {

// The pause after a connection that ended without an error.
inline constexpr std::chrono::seconds kReconnectPause{2};

void run_attempts(RunContext& run, vintrel::Duration failure_pause,
                  const std::function<vintrel::Result<void, std::string>()>& attempt);

}  // namespace kelvane::bot
