// Which deployment of the hosted Sorbel service and of the account service this process talks
// to (test, pre-release or production), and what every request to them shares: the API bases of
// the active deployment, the HTTP clients carrying the product's user agent, and the request id.
//
// The environment is one process-wide value behind a reader-writer lock, set at start-up from
// debug.json and again whenever the debug settings are saved; every request built after a change
// goes to the new deployment. A change is also put into the environment overlay
// ("KELVANE_SORBEL_ENV"), so that children started afterwards use the same service; the process
// environment itself is never written.
//
// Each deployment's origin is a setting of this module (`set_origin`), so that tests point a
// deployment at a loopback server; the compiled-in origins are the defaults.
//
// clang-format off
//   sorbel_env::set_active_env(" Local ");  // the test deployment
//   const std::string url = sorbel_env::active_ruroz_api_base_url() + "/coding_plan/overview";
//   request.header(std::string(sorbel_env::kRequestIdHeader), sorbel_env::new_sb_request_id());
//   auto response = sorbel_env::http_client()->send(std::move(request), kTimeout, clock, cancel);
// clang-format on
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/capabilities/http/http_client.h"

namespace kelvane::sorbel_env {

enum class SorbelEnv : std::uint8_t { Test = 0, Pre = 1, Prod = 2 };

inline constexpr std::string_view kEnvVariable = "KELVANE_SORBEL_ENV";
inline constexpr std::string_view kRequestIdHeader = "x-kelvane-sb-request-id";
inline constexpr std::string_view kDeviceIdHeader = "X-Sb-Device-Id";

// `text` trimmed and with ASCII letters lower-cased: "test" or "local" selects `Test`, "pre"
// `Pre`, "prod" `Prod`; any other text leaves the environment as it is.
void set_active_env(std::string_view text);
// The active environment; `Prod` until something sets it.
[[nodiscard]] SorbelEnv active_env();
// "test", "pre" or "prod".
[[nodiscard]] std::string_view env_name(SorbelEnv env);

// The origin (scheme and host, no path, no trailing slash) of `env`'s API service.
[[nodiscard]] std::string origin(SorbelEnv env);
// Sets `env`'s origin; the empty text restores the compiled-in one. A trailing slash is dropped,
// so the derived bases stay plain concatenations.
void set_origin(SorbelEnv env, std::string_view origin);

// The variable through which a test run points the test deployment at a server on this machine.
inline constexpr std::string_view kTestOriginVariable = "KELVANE_SORBEL_TEST_ORIGIN";
// Sets the test deployment's origin to `text` when it is a plain loopback origin
// ("http://127.0.0.1:<port>", "http://localhost:<port>" or "http://[::1]:<port>", no path) and
// answers whether it did. Any other text changes nothing: the variable can only turn the test
// deployment towards this machine, never send the account's token to a host elsewhere.
bool set_test_origin_from(std::string_view text);

// The origin of the active environment.
[[nodiscard]] std::string active_api_base();
// `active_api_base()` + "/v1": wallet, plans, team, quota and keys.
[[nodiscard]] std::string active_account_api_base_url();
// `active_api_base()` + "/v1/ruroz": login completion, token refresh and the coding plan.
[[nodiscard]] std::string active_ruroz_api_base_url();

// A new client whose only setting is the product's user agent (no client-wide time-out): callers
// bound each request themselves. A client that cannot be built so is replaced by a default one.
[[nodiscard]] vintrel::http::SharedHttpClient http_client();
// The one client every login-completion poll shares (so the polls reuse its connections): built
// by `http_client` on the first call, the same client on every later one.
[[nodiscard]] vintrel::http::SharedHttpClient login_poll_http_client();

// A fresh random version-4 UUID, 36 lower-case characters in the 8-4-4-4-12 form.
[[nodiscard]] std::string new_sb_request_id();

}  // namespace kelvane::sorbel_env
