#include "app/ui_preferences/ui_preferences.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::ui_preferences {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

TEST(UiPreferencesTest, ReadsTheGeneralWorkspaceRootOrFallsBackToDefaults) {
  struct Case {
    std::string_view name;
    std::optional<std::string> file;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"set, kept untrimmed", R"({"theme": "dark", "general_workspace_root": " /w/base "})",
       " /w/base "},
      {"null", R"({"general_workspace_root": null})", std::nullopt},
      {"absent", R"({"theme": "dark"})", std::nullopt},
      {"wrong type", R"({"general_workspace_root": 3})", std::nullopt},
      {"repeated key", R"({"general_workspace_root": "/a", "general_workspace_root": "/b"})",
       std::nullopt},
      {"not an object", R"(["/a"])", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"not UTF-8", "{\"general_workspace_root\": \"/a\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    if (c.file) (void)home.write(".config/kelvane/ui_preferences.json", *c.file);
    EXPECT_EQ(path(), home.path() / ".config" / "kelvane" / "ui_preferences.json");
    EXPECT_EQ(load().general_workspace_root, c.expected);
  }
}

TEST(UiPreferencesTest, ReadsWorktreeAutoDeleteOffByDefault) {
  struct Case {
    std::string_view name;
    std::optional<std::string> file;
    bool expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"on", R"({"worktree_auto_delete": true})", true},
      {"off", R"({"worktree_auto_delete": false})", false},
      {"null", R"({"worktree_auto_delete": null})", false},
      {"wrong type makes the whole file unread",
       R"({"worktree_auto_delete": "yes", "general_workspace_root": "/a"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    if (c.file) (void)home.write(".config/kelvane/ui_preferences.json", *c.file);
    EXPECT_EQ(load().worktree_auto_delete, c.expected);
  }
}

}  // namespace
}  // namespace kelvane::ui_preferences
