/*
 * Checks what child processes see of one environment variable by starting a real shell and reading
 * back its output. Three layers are stacked: the inherited environment, the process-wide overlay
 * on top of it, and the command's own changes, which win over both. The overlay outlives a single
 * test, so the fixture resets the variable afterwards.
 */
#include "engine/capabilities/world/env_overlay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/world/process.h"
#include "tests/support/scoped_env.h"

namespace vintrel::world {
namespace {

using kelvane::testing::ScopedEnv;

constexpr const char* kVariable = "VINTREL_TEST_OVERLAY";

// Forgets the test variable in the process-wide overlay when the case ends.
class EnvOverlayTest : public ::testing::Test {
 protected:
  void TearDown() override { EnvOverlay::process().reset(kVariable); }
};

// What a real `sh` child prints for the variable: its value, or "<unset>".
std::string seen_by_child(Command command) {
  // Without a colon, `${NAME-word}` falls back only when the variable is unset, so an empty value
  // would not print as "<unset>". `printf %s` adds no newline, which lets callers compare the
  // output exactly.
  command.arg("-c").arg(std::string("printf %s \"${") + kVariable + "-<unset>}\"");
  auto ran = run_command(command);
  // ASSERT_TRUE cannot be used in a function that returns a value. A failed run therefore yields
  // an empty string, which also fails the caller's comparison.
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
  return ran ? ran->stdout : std::string();
}

TEST_F(EnvOverlayTest, ChildrenSeeTheOverlayOnTopOfTheInheritedEnvironment) {
  struct Case {
    std::string_view name;
    std::optional<std::string> inherited;
    std::optional<std::string> overlay;  // none: removed in the overlay
    std::string_view expected;
  };
  const Case cases[] = {
      {"set over nothing", std::nullopt, "Ada", "Ada"},
      {"set over an inherited value", "parent", "Ada", "Ada"},
      {"removed hides the inherited value", "parent", std::nullopt, "<unset>"},
      {"removed when nothing is inherited", std::nullopt, std::nullopt, "<unset>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv inherited(kVariable, c.inherited);
    // The overlay is not reset between rows; each row sets or removes the variable, which replaces
    // what the row before it left.
    if (c.overlay) {
      EnvOverlay::process().set(kVariable, *c.overlay);
    } else {
      EnvOverlay::process().remove(kVariable);
    }
    EXPECT_EQ(seen_by_child(Command("sh")), c.expected);
    // The overlay never reaches this process's own environment.
    const char* own = std::getenv(kVariable);
    EXPECT_EQ(own ? std::optional<std::string>(own) : std::nullopt, c.inherited);
  }
}

TEST_F(EnvOverlayTest, TheCommandsOwnChangesWinOverTheOverlay) {
  EnvOverlay::process().set(kVariable, "overlay");
  // Each call consumes its command by move, so the second check needs a new one, while the overlay
  // value stays the same for both.
  Command set("sh");
  set.set_env(kVariable, "own");
  EXPECT_EQ(seen_by_child(std::move(set)), "own");
  Command removed("sh");
  removed.remove_env(kVariable);
  EXPECT_EQ(seen_by_child(std::move(removed)), "<unset>");
}

TEST_F(EnvOverlayTest, ResetLetsChildrenInheritAgain) {
  ScopedEnv inherited(kVariable, "parent");
  EnvOverlay::process().remove(kVariable);
  // Removing leaves an entry that hides the inherited value, whereas resetting drops the entry
  // itself; the snapshot check below tells the two apart.
  EnvOverlay::process().reset(kVariable);
  EXPECT_EQ(seen_by_child(Command("sh")), "parent");
  EXPECT_FALSE(EnvOverlay::process().snapshot().contains(kVariable));
}

}  // namespace
}  // namespace vintrel::world
