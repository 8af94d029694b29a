/*
 * Real folders and links under a temporary home go through the output folder check, which gives
 * success or an error text. The first test covers refusal at or below tool folders, the second a
 * folder that does not resolve. The folders have to exist before the check, since a missing one is
 * refused for another reason.
 */
#include "app/agent_assets/output_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace kelvane::agent_assets {
namespace {

namespace stdfs = std::filesystem;

TEST(OutputGuard, RefusesOutputFoldersAtOrBelowAScannedToolFolder) {
  testing::TempDir dir;
  const stdfs::path home = dir.path() / "home";
  for (const char* folder : {".claude/projects", ".claudex", ".kimi-code",
                             ".codeium/windsurf/skills", "exports", "elsewhere"}) {
    stdfs::create_directories(home / folder);
  }
  // A tool folder that is itself a link: its target is what the tool reads.
  stdfs::create_directory_symlink(home / "elsewhere", home / ".zcode");
  // This path is spelled outside .claude but leads into it, so a check on the spelling alone would
  // let it through.
  stdfs::create_directory_symlink(home / ".claude" / "projects", home / "exports" / "into-claude");
  // The message names the tool folder and not the requested path, so the four .claude cases share
  // one text.
  const std::string claude =
      "不能写入被扫描的工具目录（" + (home / ".claude").string() + "），请选择其他目录";
  struct Case {
    std::string_view name;
    stdfs::path out;
    std::optional<std::string> error;
  };
  // Whole path parts are compared: .claudex begins with the letters of .claude and is still
  // allowed. A linked tool folder is named by its link, .zcode, not by its target.
  const Case cases[] = {
      {"the tool folder itself", home / ".claude", claude},
      {"below it", home / ".claude" / "projects", claude},
      {"below it, through a link", home / "exports" / "into-claude", claude},
      {"below it, spelled with dots", home / "exports" / ".." / ".claude" / "projects", claude},
      {"another agent's folder", home / ".kimi-code",
       "不能写入被扫描的工具目录（" + (home / ".kimi-code").string() + "），请选择其他目录"},
      {"the target of a linked tool folder", home / "elsewhere",
       "不能写入被扫描的工具目录（" + (home / ".zcode").string() + "），请选择其他目录"},
      {"a tool folder that is only measured", home / ".codeium" / "windsurf" / "skills",
       "不能写入被扫描的工具目录（" + (home / ".codeium/windsurf").string() + "），请选择其他目录"},
      {"the folder above a nested tool folder", home / ".codeium", std::nullopt},
      {"a sibling sharing a prefix", home / ".claudex", std::nullopt},
      {"the home folder above them", home, std::nullopt},
      {"an ordinary folder", home / "exports", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = ensure_output_dir_not_scanned(c.out, home);
    if (c.error) {
      // Stops the test before error() is read from a success.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

TEST(OutputGuard, AnOutputFolderThatCannotBeResolvedIsUnusable) {
  testing::TempDir dir;
  auto checked = ensure_output_dir_not_scanned(dir.path() / "missing", dir.path());
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().starts_with("输出目录不可用：")) << checked.error();
  // Some reason has to follow the prefix; its wording is left open.
  EXPECT_GT(checked.error().size(), std::string_view("输出目录不可用：").size());
}

}  // namespace
}  // namespace kelvane::agent_assets
