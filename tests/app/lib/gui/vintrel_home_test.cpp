/*
 * Runs prepare_vintrel_home against a throwaway HOME and checks the folders, the owner-only mode,
 * the skills link and the VINTREL_HOME value it leaves behind. The fixture sets both environment
 * variables before the test body runs, so a test only shapes what already lies under the home and
 * then makes the call. The starting points are an empty home, a real skills folder, a dangling
 * link and a home blocked by a plain file.
 */
#include "app/lib/gui/vintrel_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

class VintrelHomeTest : public ::testing::Test {
 protected:
  // Declaration order matters: home_ must exist before home_env_ and app_dir_ read its path, and
  // the reverse order of destruction lets the folder outlive both environment overrides.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // Differs from app_dir_ on purpose, so the tests can tell a replaced variable from an untouched
  // one.
  ScopedEnv engine_home_{"VINTREL_HOME", "/inherited/elsewhere"};
  const stdfs::path app_dir_ = home_.path() / ".config" / "kelvane";
};

TEST_F(VintrelHomeTest, PreparesTheFoldersTheModeTheLinkAndTheVariable) {
  auto prepared = prepare_vintrel_home();
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(*prepared, app_dir_);
  for (std::string_view folder : kHomeFolders) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(stdfs::is_directory(app_dir_ / folder));
  }
  EXPECT_EQ(stdfs::status(app_dir_).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  const stdfs::path link = app_dir_ / ".vintrel" / "skills";
  ASSERT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(stdfs::read_symlink(link), "../skills");
  // The relative target is resolved from the link's own folder, .vintrel, so "../skills" lands on
  // app_dir_ / "skills".
  EXPECT_TRUE(stdfs::equivalent(link, app_dir_ / "skills"));
  EXPECT_EQ(std::string(std::getenv("VINTREL_HOME")), app_dir_.string());

  // A second start finds everything in place and changes nothing.
  auto again = prepare_vintrel_home();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(stdfs::read_symlink(link), "../skills");
}

TEST_F(VintrelHomeTest, KeepsAnExistingSkillsEntryThatResolves) {
  stdfs::create_directories(app_dir_ / ".vintrel" / "skills");
  home_.write(".config/kelvane/.vintrel/skills/mine/SKILL.md", "# mine");
  auto prepared = prepare_vintrel_home();
  ASSERT_TRUE(prepared) << prepared.error().display();
  const stdfs::path entry = app_dir_ / ".vintrel" / "skills";
  EXPECT_FALSE(stdfs::is_symlink(entry));
  EXPECT_TRUE(stdfs::exists(entry / "mine" / "SKILL.md"));
}

TEST_F(VintrelHomeTest, ReplacesADanglingSkillsLink) {
  stdfs::create_directories(app_dir_ / ".vintrel");
  const stdfs::path link = app_dir_ / ".vintrel" / "skills";
  stdfs::create_directory_symlink("/moved/away/skills", link);
  auto prepared = prepare_vintrel_home();
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(stdfs::read_symlink(link), "../skills");
  // is_directory follows the link, so this proves that the new target exists, which the text
  // comparison alone would not.
  EXPECT_TRUE(stdfs::is_directory(link));
}

TEST_F(VintrelHomeTest, AHomeThatCannotHoldTheFoldersIsAnIoError) {
  // A file where the folder must go stops even a user who may write anywhere.
  home_.write(".config", "not a folder");
  const char* before = std::getenv("VINTREL_HOME");
  auto prepared = prepare_vintrel_home();
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().is_io());
  EXPECT_EQ(prepared.error().display(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(std::string(std::getenv("VINTREL_HOME")), std::string(before));
}

}  // namespace
}  // namespace kelvane::gui
