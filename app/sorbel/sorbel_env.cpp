#include "app/sorbel/sorbel_env.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "engine/capabilities/world/env_overlay.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::sorbel_env {
namespace {

std::shared_mutex& lock() {
  static std::shared_mutex guard;
  return guard;
}

SorbelEnv& active() {
  static SorbelEnv env = SorbelEnv::Prod;
  return env;
}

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
    std::unique_lock guard(lock());
    active() = *chosen;
  }
  vintrel::world::EnvOverlay::process().set(kEnvVariable, env_name(*chosen));
}

SorbelEnv active_env() {
  std::shared_lock guard(lock());
  return active();
}

std::string_view env_name(SorbelEnv env) {
  switch (env) {
  case SorbelEnv::Test: return "test";
  case SorbelEnv::Pre: return "pre";
  case SorbelEnv::Prod: break;
  }
  return "prod";
}

}  // namespace kelvane::sorbel_env
