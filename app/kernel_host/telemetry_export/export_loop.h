// The telemetry export loop: one task for the life of the application that, once per interval,
// reads the rows added to the telemetry tables since the last delivery, posts them as one signed
// batch of newline-delimited JSON to the collector, and moves its positions forward only once the
// collector has accepted the batch. A failed pass changes nothing, so its rows go again with the
// next tick: nothing is lost and nothing delivered is sent twice.
//
// The schedule and every wait run on the loop's clock; the task is owned by whoever spawned it
// and stops, mid-wait or mid-request, when that owner drops it.
//
//   vintrel::Task exporter = telemetry_export::spawn_export_loop({});
//   ... at exit the task is dropped: the wait or the request in flight is cancelled ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/telemetry_export/events.h"
#include "app/kernel_host/telemetry_export/export_config.h"
#include "engine/capabilities/http/http_client.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/task.h"

namespace kelvane::telemetry_export {

// How long the collector has for its response head, and then for an error body.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// The longest part of an error body that is kept, in characters.
inline constexpr std::size_t kErrorBodyChars = 500;

// What the task holds for its whole life.
struct ExportState {
  ExportConfig config;
  Envelope envelope;
  vintrel::http::SharedHttpClient client{};
  std::filesystem::path db_path{};
  const vintrel::Clock* clock = &vintrel::Clock::real();
};

// The outcome of one tick, for whoever watches the loop.
struct TickReport {
  bool skipped = false;  // export off or no database
  std::size_t delivered = 0;
  std::optional<std::string> error{};
  std::uint32_t consecutive_failures = 0;
};

struct LoopSettings {
  const vintrel::Clock* clock = &vintrel::Clock::real();
  Environment env = process_environment();
  SigningSettings signing{};
  vintrel::http::HttpClientBuilder http{};
  // The collector's events URL, read afresh at every tick.
  std::function<std::string()> endpoint_url{};
  // Run by `spawn_export_loop` on its caller's thread, before the task starts.
  std::function<void()> check_unclean_shutdown{};
  // Called after every tick, on the loop's thread.
  std::function<void(const TickReport&)> after_tick{};
};

// Each event's compact JSON followed by a line feed.
[[nodiscard]] std::string build_ndjson(const std::vector<Event>& events);

// "http_status", "sign_config", "network", "sqlite" or "other", by the error's full text.
[[nodiscard]] std::string_view classify_export_err(std::string_view error);

// "{code} {reason}", such as "503 Service Unavailable".
[[nodiscard]] std::string status_text(std::uint16_t status);

// One export pass to `endpoint_url`: the number of events delivered (0 when there was nothing to
// send) or the error's full text.
[[nodiscard]] vintrel::Result<std::size_t, std::string>
export_once(const ExportState& state, std::string_view endpoint_url,
            const vintrel::CancellationToken& cancel);

// The task body: the start (settings, client, abandoned turns, the "loop_start" line), then one
// pass per tick until `cancel` fires.
void run_loop(LoopSettings settings, const vintrel::CancellationToken& cancel);

// Runs the unclean-shutdown check, then starts `run_loop` on a thread of its own, owned by the
// returned task. Absent functions take the application's own: the active collector URL and the
// launch sentinel check.
[[nodiscard]] vintrel::Task spawn_export_loop(LoopSettings settings);

}  // namespace kelvane::telemetry_export
