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
  EXPECT_EQ(text(), "desktop = { open-in-target-preferences = { global = \"vscode\" } }\n");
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

// Hand-written files: only the lines of the choice differ afterwards.
TEST_F(DesktopConfigTest, SettingTheChoiceChangesOnlyItsOwnLines) {
  struct Case {
    std::string_view name;
    std::string_view before;
    std::string_view after;
  };
  const Case cases[] = {
      {"the created file", "desktop = { open-in-target-preferences = { global = \"vscode\" } }\n",
       "desktop = { open-in-target-preferences = { global = \"xcode\" } }\n"},
      {"stored choice replaced",
       "# mine\n[web_search]\napi_key = \"k\"  # key\n\n[desktop.open-in-target-preferences]\n"
       "global = \"vscode\" # default\n",
       "# mine\n[web_search]\napi_key = \"k\"  # key\n\n[desktop.open-in-target-preferences]\n"
       "global = \"xcode\" # default\n"},
      {"older name under a standard table, odd spacing",
       "[ desktop . open-in-target-preferences ]\n\t global   =   'finder'\t# mine\nx = 1\n",
       "[ desktop . open-in-target-preferences ]\n\t global   =   \"xcode\"\t# mine\nx = 1\n"},
      {"a value of another type replaced", "[desktop.open-in-target-preferences]\nglobal = 3\n",
       "[desktop.open-in-target-preferences]\nglobal = \"xcode\"\n"},
      {"dotted keys", "desktop.open-in-target-preferences.global = \"cursor\"\n[a]\nb = 1\n",
       "desktop.open-in-target-preferences.global = \"xcode\"\n[a]\nb = 1\n"},
      {"added among the top-level keys",
       "# engine\nmodel = \"m\"  # mine\n\n[web_search]\napi_key = \"k\"",
       "# engine\nmodel = \"m\"  # mine\ndesktop = { open-in-target-preferences = { global = "
       "\"xcode\" } }\n\n[web_search]\napi_key = \"k\""},
      {"added before the first table", "# mine\n[web_search]\napi_key = \"k\"",
       "# mine\ndesktop = { open-in-target-preferences = { global = \"xcode\" } }\n"
       "[web_search]\napi_key = \"k\""},
      {"added to an empty file", "",
       "desktop = { open-in-target-preferences = { global = "
       "\"xcode\" } }\n"},
      {"added under the desktop header",
       "[web_search]\napi_key = \"k\"\n\n[desktop] # desk\ntheme = \"dark\"\n[[profiles]]\n"
       "name = \"a\"\n",
       "[web_search]\napi_key = \"k\"\n\n[desktop] # desk\nopen-in-target-preferences = { "
       "global = \"xcode\" }\ntheme = \"dark\"\n[[profiles]]\nname = \"a\"\n"},
      {"added inside inline tables", "desktop = {theme = \"dark\"}   # desk\nz = 2\n",
       "desktop = {theme = \"dark\", open-in-target-preferences = { global = \"xcode\" } }   # "
       "desk\nz = 2\n"},
      {"added inside an empty inline table", "desktop = { open-in-target-preferences = {} }\n",
       "desktop = { open-in-target-preferences = { global = \"xcode\" } }\n"},
      {"added under the header of the preferences",
       "[desktop.open-in-target-preferences]\n# nothing yet\n\n[desktop.more]\nk = [1, 2]\n",
       "[desktop.open-in-target-preferences]\nglobal = \"xcode\"\n# nothing yet\n\n"
       "[desktop.more]\nk = [1, 2]\n"},
      {"a table made by its sub-tables gets its header", "[desktop.more]\nk = 1\n",
       "[desktop.more]\nk = 1\n\n[desktop]\nopen-in-target-preferences = { global = \"xcode\" }\n"},
      {"a desktop value that is not a table gives way", "desktop = 7 # old\nz = 1\n",
       "desktop = { open-in-target-preferences = { global = \"xcode\" } } # old\nz = 1\n"},
      {"multi-byte text before the value",
       "\"名字\" = \"值\"\ndesktop = { \"键\" = \"é\", open-in-target-preferences = { global = "
       "\"trae\" } }\n",
       "\"名字\" = \"值\"\ndesktop = { \"键\" = \"é\", open-in-target-preferences = { global = "
       "\"xcode\" } }\n"},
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
  // A table made by dotted keys cannot take a header of its own: the document is written whole.
  write("web = { api_key = \"k\" }\ndesktop.theme = \"dark\"\n[later]\nx = 1\n");
  const auto saved = desktop_config::set_global_open_target(WorkspaceOpenTarget::Cursor);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->global, WorkspaceOpenTarget::Cursor);
  EXPECT_NE(text().find("theme = 'dark'"), std::string::npos) << text();
  EXPECT_NE(text().find("api_key = 'k'"), std::string::npos) << text();
  EXPECT_NE(text().find("x = 1"), std::string::npos) << text();
}

TEST_F(DesktopConfigTest, StoringReplacesTheFileWholeAndReadableByItsOwnerOnly) {
  write("[web_search]\napi_key = \"secret\"\n");
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  ASSERT_TRUE(desktop_config::set_global_open_target(WorkspaceOpenTarget::Trae));
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600U);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(text(), "desktop = { open-in-target-preferences = { global = \"trae\" } }\n"
                    "[web_search]\napi_key = \"secret\"\n");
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
