// The one place where the process environment is written.
//
// `setenv` and `unsetenv` are data races in glibc while any other thread may read the environment
// (`getenv`, spawning a child), so the process environment is changed only here, only by the
// start-up sequence (gui.h), and only before it starts any thread that outlives the step. A value
// that changes later belongs in the engine's `EnvOverlay`
// (engine/capabilities/world/env_overlay.h).
//
//   path_env::set_startup_var("BROWSER", "none");
#pragma once

#include <string_view>

namespace kelvane::path_env {

// Sets `name` to `value` in the process environment, replacing an inherited value. Start-up only.
void set_startup_var(std::string_view name, std::string_view value);

// Removes `name` from the process environment. Start-up only.
void unset_startup_var(std::string_view name);

}  // namespace kelvane::path_env
