/*
 * Runs the general workspace functions against a temporary home directory, a fixed time zone and a
 * clock that moves only when told to. The preference file under that home selects the base folder,
 * and a message that asks for something to be created gets a numbered folder below the base,
 * grouped by local date. Folders are really created on disk, so cases that share a fixture see
 * what earlier ones left, and some tables depend on their order. The last test checks which paths
 * count as the base or as lying inside it, symbolic links included.
 */
#include "app/general_workspace/general_workspace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/temp_dir.h"

namespace kelvane::general_workspace {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScopedTimeZone;
using kelvane::testing::TempDir;

// 2024-03-14 15:30:00 UTC: 23:30 in UTC+8, half an hour before local midnight.
constexpr std::int64_t kLateEvening = 1'710'430'200;

// Expected paths are built on the canonical home, the same value HOME is set to, so they still
// match when the temporary directory is itself reached through a symbolic link.
class GeneralWorkspaceTest : public ::testing::Test {
 protected:
  stdfs::path real_home() const { return stdfs::canonical(home_.path()); }
  stdfs::path default_base() const {
    return real_home() / "Documents" / "kelvane-desktop" / "general-workspace";
  }
  void prefer(std::string_view json) const {
    (void)home_.write(".config/kelvane/ui_preferences.json", json);
  }
  // The path is surrounded by blanks on purpose, so tests using this helper also rely on trimming.
  // It goes into the JSON unescaped and must not contain quotes or backslashes.
  void prefer_root(const stdfs::path& root) const {
    prefer(R"({"theme": "dark", "general_workspace_root": "  )" + root.string() + R"(  "})");
  }

  // Must be declared before home_env_, whose initialiser reads its path. Members are destroyed in
  // reverse, so the directory outlives the HOME override.
  TempDir home_;
  ScopedEnv home_env_{"HOME", stdfs::canonical(home_.path()).string()};
  // POSIX zone strings count westwards, so "XYZ-8" means eight hours ahead of UTC.
  ScopedTimeZone zone_{"XYZ-8"};
  vintrel::ManualClock clock_{vintrel::WallTime(std::chrono::seconds(kLateEvening))};
};

TEST_F(GeneralWorkspaceTest, TheDefaultBaseLiesInTheDocumentsAppFolder) {
  auto fallback = default_general_workspace_base();
  ASSERT_TRUE(fallback) << fallback.error().display();
  EXPECT_EQ(*fallback, default_base());
  // Has to be checked before general_workspace_base() runs below, because that call creates the
  // folder.
  EXPECT_FALSE(stdfs::exists(*fallback)) << "the default alone creates nothing";

  auto base = general_workspace_base();
  ASSERT_TRUE(base) << base.error().display();
  EXPECT_EQ(*base, default_base());
  EXPECT_TRUE(stdfs::is_directory(*base));
}

TEST_F(GeneralWorkspaceTest, ThePreferenceChoosesTheBaseWhenNotBlank) {
  const stdfs::path custom = real_home() / "custom" / "base";
  struct Case {
    std::string_view name;
    std::string preferences;
    stdfs::path expected;
  };
  // A blank or null value, and even a file that isn't JSON, falls back to the default base instead
  // of failing. The custom path is two levels deep and missing, so its parent has to be created as
  // well.
  const Case cases[] = {
      {"trimmed preference", R"({"general_workspace_root": "  )" + custom.string() + R"( "})",
       custom},
      {"blank preference", R"({"general_workspace_root": "  "})", default_base()},
      {"null preference", R"({"general_workspace_root": null})", default_base()},
      {"unreadable preferences", "{not json", default_base()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefer(c.preferences);
    auto base = general_workspace_base();
    ASSERT_TRUE(base) << base.error().display();
    EXPECT_EQ(*base, c.expected);
    EXPECT_TRUE(stdfs::is_directory(c.expected));
  }
}

TEST_F(GeneralWorkspaceTest, ABaseThatCannotBeCreatedIsTheSystemError) {
  (void)home_.write("blocker", "a file");
  // "blocker" is a regular file, so no directory can be made beneath it and creation fails in the
  // file system.
  prefer_root(real_home() / "blocker" / "base");
  auto base = general_workspace_base();
  ASSERT_FALSE(base);
  EXPECT_TRUE(base.error().is_io());
  auto task = task_dir_for_message(std::nullopt, clock_);
  ASSERT_FALSE(task) << "the base is resolved even without a message";
}

TEST_F(GeneralWorkspaceTest, OnlyMessagesThatAskToCreateGetATaskFolder) {
  const stdfs::path day = default_base() / "2024-03-14";
  struct Case {
    std::string_view name;
    std::optional<std::string_view> message;
    stdfs::path expected;
  };
  // Order matters, as the rows share one home: the second request for the same topic finds "tcsyx"
  // taken and gets "tcsyx-2". Messages without intent get the base itself, with no date folder. In
  // the last row the verb isn't at the start, so the whole message supplies the folder name.
  const Case cases[] = {
      {"no message", std::nullopt, default_base()},
      {"blank message", " \n ", default_base()},
      {"no intent", "解释一下这段代码", default_base()},
      {"intent", "帮我做一个贪吃蛇游戏", day / "tcsyx"},
      {"same topic again", "帮我做一个贪吃蛇游戏", day / "tcsyx-2"},
      {"intent in the middle, any case", "Please BUILD A site", day / "pleasebuildasite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = task_dir_for_message(c.message, clock_);
    ASSERT_TRUE(task) << task.error().display();
    EXPECT_EQ(*task, c.expected);
    EXPECT_TRUE(stdfs::is_directory(*task));
  }
}

TEST_F(GeneralWorkspaceTest, TaskFoldersCountUpWithinTheDay) {
  const stdfs::path day = default_base() / "2024-03-14";
  stdfs::create_directories(day / "topic");
  stdfs::create_directories(day / "topic-2");
  // Once the verb is removed only "★" remains, which yields no usable character, so the name falls
  // back to "topic". With "topic" and "topic-2" present, the next free name is "topic-3".
  auto task = task_dir_for_message("生成 ★", clock_);
  ASSERT_TRUE(task) << task.error().display();
  EXPECT_EQ(*task, day / "topic-3");
}

TEST_F(GeneralWorkspaceTest, TheDateFolderFollowsTheLocalDate) {
  auto before = task_dir_for_message("写一个 demo", clock_);
  // The hour crosses local midnight but not the UTC one, so a date taken from UTC would put both
  // folders under 2024-03-14. The second "demo" has no suffix because numbering starts afresh in
  // each date folder.
  clock_.advance(std::chrono::hours(1));  // 00:30 local, still 16:30 UTC on the same day
  auto after = task_dir_for_message("写一个 demo", clock_);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*before, default_base() / "2024-03-14" / "demo");
  EXPECT_EQ(*after, default_base() / "2024-03-15" / "demo");
}

TEST_F(GeneralWorkspaceTest, RecognisesTheBaseAndWhatLiesBelowIt) {
  const stdfs::path custom = real_home() / "custom";
  prefer_root(custom);
  const stdfs::path outside = real_home() / "outside";
  stdfs::create_directories(custom / "task" / "deep");
  stdfs::create_directories(outside);
  // The default base keeps counting as a root while the preference names another folder.
  stdfs::create_directories(default_base());
  stdfs::create_directory_symlink(custom, real_home() / "link-to-base");
  stdfs::create_directory_symlink(outside, custom / "leads-out");
  struct Case {
    std::string_view name;
    std::string path;
    bool is_root;
    bool is_within;
  };
  // Paths are judged by where they lead, not by their text. "custom-old" shares a prefix with the
  // base yet is outside, "task/../../outside" climbs out, and "leads-out/x" starts in the base but
  // follows a link to another folder. Missing paths are judged too, so "new/x" is inside although
  // nothing is there yet.
  const Case cases[] = {
      {"the base", custom.string(), true, true},
      {"the base with a trailing separator", custom.string() + "/", true, true},
      {"below the base", (custom / "task" / "deep").string(), false, true},
      {"not yet created below the base", (custom / "new" / "x").string(), false, true},
      {"the default base while the preference points elsewhere", default_base().string(), true,
       true},
      {"below the default base", (default_base() / "2024-01-01").string(), false, true},
      {"the base through a symbolic link", (real_home() / "link-to-base").string(), true, true},
      {"below the base through a symbolic link", (real_home() / "link-to-base/task").string(),
       false, true},
      {"a sibling whose name begins with the base's", custom.string() + "-old", false, false},
      {"up and out of the base", (custom / "task" / ".." / ".." / "outside").string(), false,
       false},
      {"out of the base and missing", (custom / "gone" / ".." / ".." / "elsewhere").string(), false,
       false},
      {"a link in the base that leads out", (custom / "leads-out" / "x").string(), false, false},
      {"empty", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_general_workspace_root(c.path), c.is_root);
    EXPECT_EQ(is_within_general_workspace(c.path), c.is_within);
  }
}

}  // namespace
}  // namespace kelvane::general_workspace
