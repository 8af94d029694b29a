// The telemetry collector this process sends to, and whether its requests are signed: two
// process-wide values, set at start-up from debug.json and again whenever the debug settings are
// saved, read by the telemetry exporter before each batch.
//
// Each value sits behind its own reader-writer lock, held for one copy or one assignment. A
// change is also put into the environment overlay ("KELVANE_TELEMETRY_ENV",
// "KELVANE_TELEMETRY_SIGN"), so that children started afterwards report to the same collector;
// the process environment itself is never written here.
//
//   telemetry_env::set_telemetry_env(" TEST ");          // the test collector
//   const std::string url = telemetry_env::active_endpoint_url();
//   if (telemetry_env::sign_enabled()) sign(request);
#pragma once

#include <string>
#include <string_view>

namespace kelvane::telemetry_env {

enum class TelemetryEnv { Prod, Test };

inline constexpr std::string_view kProdEventsUrl = "https://telemetry.kelvane.ai/api/v1/events";
inline constexpr std::string_view kTestEventsUrl =
    "https://telemetry-test.kelvane.ai/api/v1/events";
// What children of this process are told.
inline constexpr std::string_view kEnvVariable = "KELVANE_TELEMETRY_ENV";
inline constexpr std::string_view kSignVariable = "KELVANE_TELEMETRY_SIGN";

// `text` trimmed and with ASCII letters lower-cased: "test" selects `Test`, "prod" `Prod`; any
// other text ("pre", "local", "") leaves the environment as it is.
void set_telemetry_env(std::string_view text);
// The active environment; `Prod` until something sets it.
[[nodiscard]] TelemetryEnv active_env();
// The events URL of the active environment.
[[nodiscard]] std::string active_endpoint_url();

// Whether telemetry requests carry signature headers; true until something sets it.
void set_telemetry_signing_enabled(bool enabled);
[[nodiscard]] bool sign_enabled();

}  // namespace kelvane::telemetry_env
