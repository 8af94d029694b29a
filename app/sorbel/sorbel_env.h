// The environment of the hosted Sorbel service this process talks to (test, pre-release or
// production): one process-wide value behind a reader-writer lock, set at start-up from
// debug.json and again whenever the debug settings are saved.
//
// A change is also put into the environment overlay ("KELVANE_SORBEL_ENV"), so that children
// started afterwards use the same service; the process environment itself is never written.
//
//   sorbel_env::set_active_env(" Local ");  // the test environment
//   if (sorbel_env::active_env() == SorbelEnv::Prod) ...
#pragma once

#include <string_view>

namespace kelvane::sorbel_env {

enum class SorbelEnv { Test, Pre, Prod };

inline constexpr std::string_view kEnvVariable = "KELVANE_SORBEL_ENV";

// `text` trimmed and with ASCII letters lower-cased: "test" or "local" selects `Test`, "pre"
// `Pre`, "prod" `Prod`; any other text leaves the environment as it is.
void set_active_env(std::string_view text);
// The active environment; `Prod` until something sets it.
[[nodiscard]] SorbelEnv active_env();
// "test", "pre" or "prod".
[[nodiscard]] std::string_view env_name(SorbelEnv env);

}  // namespace kelvane::sorbel_env
