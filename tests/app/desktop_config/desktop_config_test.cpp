// The default "open in" choice in "config.toml" below a HOME of the test's own.
#include "app/desktop_config/desktop_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::desktop_config::DesktopConfig;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kelvane::workspace_launcher::WorkspaceOpenTarget;
namespace desktop_config = kelvane::desktop_config;

class DesktopConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  const stdfs::path file_ = dir_.path() / ".config" / "kelvane" / "config.toml";

  void write(std::string_view text) { (void)dir_.write(".config/kelvane/config.toml", text); }
  std::string text() const { return kelvane::testing::read_file(file_); }
};

TEST_F(DesktopConfigTest, AMissingFileIsCreatedWithTheEditorAsTheChoice) {
  const auto loaded = desktop_config::load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(vintrel::json::dump(to_json(*loaded)),
            R"({"config_path":")" + file_.string() +
                R"(","open_in_target_preferences":{"global":"vscode"}})");
  EXPECT_EQ(text(), "[desktop.open-in-target-preferences]\nglobal = \"vscode\"\n");
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(DesktopConfigTest, StoredChoicesReadAsTheirTargetOrAsTheEditor) {
  struct Case {
    std::string_view name;
    std::string_view file;
    WorkspaceOpenTarget global;
  };
  const Case cases[] = {
      {"stored id", "[desktop.open-in-target-preferences]\nglobal = \"terminal\"\n",
       WorkspaceOpenTarget::Terminal},
      {"older name", "[desktop.open-in-target-preferences]\nglobal = \"finder\"\n",
       WorkspaceOpenTarget::FileManager},
      {"unknown id", "[desktop.open-in-target-preferences]\nglobal = \"emacs\"\n",
       WorkspaceOpenTarget::Vscode},
      {"not a string", "[desktop.open-in-target-preferences]\nglobal = 3\n",
       WorkspaceOpenTarget::Vscode},
      {"no table", "[web_search]\napi_key = \"k\"\n", WorkspaceOpenTarget::Vscode},
      {"empty file", "", WorkspaceOpenTarget::Vscode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    const auto loaded = desktop_config::load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->global, c.global);
    EXPECT_EQ(text(), c.file);
  }
}

TEST_F(DesktopConfigTest, SettingTheChoiceChangesOnlyItsOwnText) {
  struct Case {
    std::string_view name;
    std::string_view before;
    std::string_view after;
  };
  const Case cases[] = {
      {"stored choice replaced",
       "# mine\n[web_search]\napi_key = \"k\"  # key\n\n[desktop.open-in-target-preferences]\n"
       "global = \"vscode\" # default\n",
       "# mine\n[web_search]\napi_key = \"k\"  # key\n\n[desktop.open-in-target-preferences]\n"
       "global = \"xcode\" # default\n"},
      {"table appended to other settings", "# mine\n[web_search]\napi_key = \"k\"",
       "# mine\n[web_search]\napi_key = \"k\"\n\n[desktop.open-in-target-preferences]\n"
       "global = \"xcode\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    const auto saved = desktop_config::set_global_open_target(WorkspaceOpenTarget::Xcode);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(saved->global, WorkspaceOpenTarget::Xcode);
    EXPECT_EQ(text(), c.after);
  }
}

TEST_F(DesktopConfigTest, AChoiceThatCannotBePlacedKeepsEveryOtherSetting) {
  write("[web_search]\napi_key = \"k\"\n\n[desktop]\ntheme = \"dark\"\n");
  const auto saved = desktop_config::set_global_open_target(WorkspaceOpenTarget::Cursor);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->global, WorkspaceOpenTarget::Cursor);
  const auto loaded = desktop_config::load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->global, WorkspaceOpenTarget::Cursor);
  EXPECT_NE(text().find("theme = 'dark'"), std::string::npos) << text();
  EXPECT_NE(text().find("api_key = 'k'"), std::string::npos) << text();
}

TEST_F(DesktopConfigTest, AFileThatIsNotTomlIsRefusedAndLeftAsItWas) {
  write("[desktop\n");
  const auto loaded = desktop_config::load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().display().starts_with("Vintrel 配置文件解析失败："));
  ASSERT_FALSE(desktop_config::set_global_open_target(WorkspaceOpenTarget::Xcode));
  EXPECT_EQ(text(), "[desktop\n");
}

}  // namespace
