/*
 * Keeps the process-wide choice of deployment and one origin per deployment in a single locked
 * state, and derives from it the URL bases that requests are built on. Setters normalise their
 * text before they take the exclusive lock, and readers return copies made under the shared lock.
 * Switching the environment also publishes its name to the overlay. The HTTP clients and request
 * ids made here do not touch that state.
 */
#include "app/sorbel_env/sorbel_env.h"

#include <uuid/uuid.h>

#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "app/kernel_host/version.h"
#include "engine/capabilities/world/env_overlay.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sorbel_env {
namespace {

// Indexed by the numeric value of `SorbelEnv`, so the order must stay Test, Pre, Prod. A new
// deployment needs an entry here, in the initialiser of `State::origins` and in both array sizes.
constexpr std::array<std::string_view, 3> kDefaultOrigins = {
    "https://api-test.sorbel.ai",
    "https://api-pre.sorbel.ai",
    "https://api.sorbel.ai",
};

// The active environment and the origins, read by every request builder: readers copy under the
// shared lock and never hold it across anything that can fail.
struct State {
  std::shared_mutex lock;
  SorbelEnv active = SorbelEnv::Prod;
  std::array<std::string, 3> origins{std::string(kDefaultOrigins[0]),
                                     std::string(kDefaultOrigins[1]),
                                     std::string(kDefaultOrigins[2])};
};

// Built on the first call, and the language makes that initialisation thread-safe, so no start-up
// order has to be kept.
State& state() {
  static State shared;
  return shared;
}

std::size_t index_of(SorbelEnv env) {
  return static_cast<std::size_t>(env);
}

// An empty result means the text names no deployment: "production" gives one, which
// `set_active_env` takes as a reason to change nothing.
std::optional<SorbelEnv> env_of(std::string_view text) {
  const std::string name = vintrel::text::ascii_lower(vintrel::utf8::trim(text));
  if (name == "test" || name == "local") return SorbelEnv::Test;
  if (name == "pre") return SorbelEnv::Pre;
  if (name == "prod") return SorbelEnv::Prod;
  return std::nullopt;
}

}  // namespace

void set_active_env(std::string_view text) {
  const std::optional<SorbelEnv> chosen = env_of(text);
  if (!chosen) return;
  {
    std::unique_lock guard(state().lock);
    state().active = *chosen;
  }
  // Runs after the block above has released the state lock. The overlay receives the canonical
  // name, not the caller's text: "local" is published as "test".
  vintrel::world::EnvOverlay::process().set(kEnvVariable, env_name(*chosen));
}

SorbelEnv active_env() {
  std::shared_lock guard(state().lock);
  return state().active;
}

std::string_view env_name(SorbelEnv env) {
  switch (env) {
  case SorbelEnv::Test: return "test";
  case SorbelEnv::Pre: return "pre";
  case SorbelEnv::Prod: break;
  }
  // Also the answer for a value outside the enumeration. With no default label above, a compiler
  // can warn when a new enumerator is left out.
  return "prod";
}

std::string origin(SorbelEnv env) {
  std::shared_lock guard(state().lock);
  return state().origins[index_of(env)];
}

// The new text is prepared before the lock is taken, so only the move into the array happens under
// it. The loop strips every trailing slash, not just one.
void set_origin(SorbelEnv env, std::string_view text) {
  std::string chosen(text.empty() ? kDefaultOrigins[index_of(env)] : text);
  while (chosen.ends_with('/')) chosen.pop_back();
  std::unique_lock guard(state().lock);
  state().origins[index_of(env)] = std::move(chosen);
}

bool set_test_origin_from(std::string_view text) {
  constexpr std::array<std::string_view, 3> kLoopbackHosts = {
      "http://127.0.0.1:", "http://localhost:", "http://[::1]:"};
  for (std::string_view host : kLoopbackHosts) {
    if (!text.starts_with(host)) continue;
    const std::string_view port = text.substr(host.size());
    // At most five digits keeps `std::stoul` from throwing: it is reached only when this check
    // passed, so it sees 99999 at most. A port text of "8080" passes, "65536" fails the range
    // test, and "80/x" fails on the slash.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        port.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits || std::stoul(std::string(port)) > 65535) return false;
    set_origin(SorbelEnv::Test, text);
    return true;
  }
  return false;
}

// Reads the active environment and its origin under one lock, so both belong to the same moment.
// Calling `active_env` and then `origin` would let a switch slip in between.
std::string active_api_base() {
  std::shared_lock guard(state().lock);
  return state().origins[index_of(state().active)];
}

std::string active_account_api_base_url() {
  return active_api_base() + "/v1";
}

std::string active_ruroz_api_base_url() {
  return active_api_base() + "/v1/ruroz";
}

vintrel::http::SharedHttpClient http_client() {
  vintrel::http::HttpClientBuilder builder;
  builder.user_agent = kernel_host::user_agent();
  if (auto built = builder.build()) return std::move(built).value();
  // The default settings are all valid, so this build cannot fail.
  return vintrel::http::HttpClientBuilder{}.build().value();
}

vintrel::http::SharedHttpClient login_poll_http_client() {
  // A function-local static: concurrent first callers wait while exactly one client is built.
  static const vintrel::http::SharedHttpClient shared = http_client();
  return shared;
}

std::string new_sb_request_id() {
  uuid_t bytes;
  ::uuid_generate_random(bytes);
  // 36 characters of UUID text plus the terminating NUL that `uuid_unparse_lower` writes.
  std::array<char, 37> text{};
  ::uuid_unparse_lower(bytes, text.data());
  return std::string(text.data());
}

}  // namespace kelvane::sorbel_env
