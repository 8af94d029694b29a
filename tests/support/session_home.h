// SessionHome: the environment an assembled desktop session reads, set up for one test case in
// a temporary folder: HOME and the engine home inside it, and no web-search key or to-do
// switches inherited from the machine. Restored when the object goes.
//
//   kelvane::testing::TempDir home;
//   kelvane::testing::SessionHome environment{home.path()};
//   assembly::assemble(...);  // reads ~/.config/kelvane below `home`
#pragma once

#include <filesystem>
#include <optional>

#include "tests/support/scoped_env.h"

namespace kelvane::testing {

struct SessionHome {
  explicit SessionHome(const std::filesystem::path& home)
      : home_env("HOME", home.string()),
        vintrel_home("VINTREL_HOME", (home / ".config" / "kelvane").string()) {}

  ScopedEnv home_env;
  ScopedEnv vintrel_home;
  ScopedEnv exa{"EXA_API_KEY", std::nullopt};
  ScopedEnv todo{"VINTREL_TODO", std::nullopt};
  ScopedEnv eager{"KELVANE_TODO_EAGER", std::nullopt};
};

}  // namespace kelvane::testing
