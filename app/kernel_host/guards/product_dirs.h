// The engine's product directories as the host hands them to the tools, the command hooks and the
// skill catalogue of every session: the engine home with the project dot-directory ".vintrel",
// and the application's credential files in its data directory as protected files.
//
// The skill roots of a project are the engine's own `vintrel::skills::skill_discovery_roots`
// (engine/capabilities/skills/skill_dirs.h), rooted at the same engine home.
//
//   vintrel::tools::register_coding_tools_with_vision(registry, false, persona::product_dirs());
#pragma once

#include <string_view>

#include "engine/capabilities/product_dirs.h"

namespace kelvane::persona {

// The engine's dot-directory inside a project and inside the engine home.
inline constexpr std::string_view kProjectDirName = ".vintrel";

// Home: `vintrel::capabilities::vintrel_home_dir()` (`VINTREL_HOME` when set and not empty, else
// the application data directory), read anew on each call; protected files:
// `app_credential_guard::protected_files()`.
[[nodiscard]] vintrel::capabilities::ProductDirs product_dirs();

}  // namespace kelvane::persona
