/*
 * Saves window positions and full-screen flags by window label, loads them back, and then gives
 * the loader damaged files. Both tests rely on load returning a usable object even when the file
 * is absent or unreadable as JSON, and on get answering with an empty optional for a label that
 * has no valid entry.
 */
#include "app/platform/gtk/window_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace kelvane::platform::gtk {
namespace {

using kelvane::testing::TempDir;

TEST(WindowStateTest, StatesSurviveASaveAndALoad) {
  TempDir dir;
  const auto file = dir.path() / "config" / kWindowStateFile;
  WindowStates states = WindowStates::load(file);
  EXPECT_FALSE(states.get("main"));
  states.put("main", {120, -40, true});
  states.put("session-1", {0, 0, false});
  ASSERT_TRUE(states.save());

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask 0777 drops the file-type bits that stat also reports, leaving the permissions: 0600
  // lets the owner read and write and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  const WindowStates loaded = WindowStates::load(file);
  EXPECT_EQ(loaded.get("main"), (WindowState{120, -40, true}));
  EXPECT_EQ(loaded.get("session-1"), (WindowState{0, 0, false}));
  EXPECT_FALSE(loaded.get("other"));
}

TEST(WindowStateTest, ABrokenFileOrEntryIsAsGoodAsNone) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool main_kept;
  };
  const Case cases[] = {
      {"not JSON", "{", false},
      {"not an object", "[1]", false},
      {"duplicate key", R"({"main":{"x":1,"y":2,"fullscreen":false},"main":{}})", false},
      {"position not a number", R"({"main":{"x":"1","y":2,"fullscreen":false}})", false},
      {"position far off", R"({"main":{"x":99999999,"y":2,"fullscreen":false}})", false},
      {"no full-screen flag", R"({"main":{"x":1,"y":2}})", false},
      {"one good entry beside a bad one", R"({"bad":7,"main":{"x":1,"y":2,"fullscreen":false}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.write(kWindowStateFile, c.text);
    const WindowStates states = WindowStates::load(file);
    EXPECT_EQ(states.get("main").has_value(), c.main_kept);
    // In the last case "bad" holds 7 instead of an object, so it alone is dropped and "main"
    // beside it still loads.
    EXPECT_FALSE(states.get("bad"));
  }
}

}  // namespace
}  // namespace kelvane::platform::gtk
