#include "app/app_home/app_home.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::app_home {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// The home directory the password database records for this user, as the fallback must find it.
std::optional<stdfs::path> password_home() {
  const passwd* record = ::getpwuid(::getuid());
  if (record == nullptr || record->pw_dir == nullptr || *record->pw_dir == '\0') {
    return std::nullopt;
  }
  return stdfs::path(record->pw_dir);
}

TEST(AppHomeTest, EveryFolderHangsOffHome) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(home_dir(), home.path());
  EXPECT_EQ(app_data_dir(), home.path() / ".config" / "kelvane");
  EXPECT_EQ(worktrees_dir(), home.path() / ".config" / "kelvane" / "worktrees");
  EXPECT_EQ(providers_json_path(), home.path() / ".config" / "kelvane" / "providers.json");
  EXPECT_EQ(worktrees_root(), home.path() / ".kelvane" / "worktrees");
  auto documents_folder = documents_dir();
  ASSERT_TRUE(documents_folder) << documents_folder.error().display();
  EXPECT_EQ(*documents_folder, home.path() / "Documents");
  auto documents = documents_app_dir();
  ASSERT_TRUE(documents) << documents.error().display();
  EXPECT_EQ(*documents, home.path() / "Documents" / "kelvane-desktop");
  // Nothing is created.
  EXPECT_FALSE(stdfs::exists(home.path() / ".config"));
  EXPECT_FALSE(stdfs::exists(home.path() / "Documents"));
}

TEST(AppHomeTest, TheWorktreesRootIsRelativeWithoutAHome) {
  EXPECT_EQ(worktrees_root_under(stdfs::path("/Users/a")),
            stdfs::path("/Users/a/.kelvane/worktrees"));
  EXPECT_EQ(worktrees_root_under(std::nullopt), stdfs::path("./.kelvane/worktrees"));
}

TEST(AppHomeTest, AnEmptyOrMissingHomeFallsBackToThePasswordDatabase) {
  const std::optional<stdfs::path> recorded = password_home();
  if (!recorded) GTEST_SKIP() << "the password database records no home for this user";
  struct Case {
    std::string_view name;
    std::optional<std::string> home;
  };
  const Case cases[] = {{"empty", ""}, {"unset", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("HOME", c.home);
    EXPECT_EQ(home_dir(), recorded);
    EXPECT_EQ(app_data_dir(), *recorded / ".config" / "kelvane");
    auto documents = documents_app_dir();
    ASSERT_TRUE(documents);
    EXPECT_EQ(*documents, *recorded / "Documents" / "kelvane-desktop");
  }
}

TEST(AppHomeTest, TheHomeIsLookedUpAnewOnEveryCall) {
  TempDir first;
  TempDir second;
  ScopedEnv env("HOME", first.path().string());
  EXPECT_EQ(app_data_dir(), first.path() / ".config" / "kelvane");
  ScopedEnv moved("HOME", second.path().string());
  EXPECT_EQ(app_data_dir(), second.path() / ".config" / "kelvane");
}

}  // namespace
}  // namespace kelvane::app_home
