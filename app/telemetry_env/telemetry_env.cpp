/*
 * Two process-wide settings live in function-local statics, each built at its first use. A setter
 * stores the value under the exclusive lock, then updates the overlay after releasing it; getters
 * copy the value under a shared lock.
 */
#include "app/telemetry_env/telemetry_env.h"

#include <mutex>
#include <shared_mutex>

#include "engine/capabilities/world/env_overlay.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::telemetry_env {
namespace {

// Nothing here locks by itself: callers take `lock` before touching `value`.
template <class T>
struct Guarded {
  mutable std::shared_mutex lock;
  T value;
};

Guarded<TelemetryEnv>& environment() {
  static Guarded<TelemetryEnv> active{.lock = {}, .value = TelemetryEnv::Prod};
  return active;
}

Guarded<bool>& signing() {
  static Guarded<bool> flag{.lock = {}, .value = true};
  return flag;
}

}  // namespace

void set_telemetry_env(std::string_view text) {
  const std::string name = vintrel::text::ascii_lower(vintrel::utf8::trim(text));
  TelemetryEnv chosen{};
  if (name == "test") {
    chosen = TelemetryEnv::Test;
  } else if (name == "prod") {
    chosen = TelemetryEnv::Prod;
  } else {
    // Leaves before the value or the overlay is touched, so both keep their earlier setting.
    return;
  }
  {
    std::unique_lock guard(environment().lock);
    environment().value = chosen;
  }
  // Children get the normalised name: " TEST " is passed on as "test".
  vintrel::world::EnvOverlay::process().set(kEnvVariable, name);
}

TelemetryEnv active_env() {
  std::shared_lock guard(environment().lock);
  return environment().value;
}

std::string active_endpoint_url() {
  return std::string(active_env() == TelemetryEnv::Test ? kTestEventsUrl : kProdEventsUrl);
}

void set_telemetry_signing_enabled(bool enabled) {
  {
    std::unique_lock guard(signing().lock);
    signing().value = enabled;
  }
  vintrel::world::EnvOverlay::process().set(kSignVariable, enabled ? "1" : "0");
}

bool sign_enabled() {
  std::shared_lock guard(signing().lock);
  return signing().value;
}

}  // namespace kelvane::telemetry_env
