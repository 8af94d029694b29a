// Blank workspaces, the path probes and the general workspace's description, through the real
// dispatcher in the case's own HOME.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/app/lib/commands/workspace/workspace_command_fixture.h"

namespace kelvane::workspace_commands {
namespace {

namespace stdfs = std::filesystem;
using testing::WorkspaceCommandTest;
using vintrel::json::Json;

// Expected when "Demo" and its numbered variants up to "Demo 100" are all taken.
constexpr std::string_view kNoFreeName = "无法创建项目目录，请换一个名称";

using BlankCommandsTest = WorkspaceCommandTest;

TEST_F(BlankCommandsTest, ACollidingNameGetsTheNextFreeSuffix) {
  const std::string parent = folder("parent");
  // A folder holds "Demo" and a plain file holds "Demo 2", so the first free name is "Demo 3". A
  // check that looked at folders only would stop at "Demo 2".
  stdfs::create_directories(stdfs::path(parent) / "Demo");
  std::ofstream(stdfs::path(parent) / "Demo 2") << "a file takes the name too";
  // The blanks around " Demo " are trimmed before the suffix is chosen. A suggestion creates
  // nothing, which is why the first command in the loop below still gets "Demo 3".
  EXPECT_EQ(ok("workspace_suggest_blank_name", Json{{"parentDir", parent}, {"name", " Demo "}}),
            "Demo 3");

  // The order of the two commands matters: the first really makes "Demo 3", so the second has to
  // move on to "Demo 4".
  for (std::string_view command : {"workspace_create_blank", "workspace_create_blank_in_parent"}) {
    SCOPED_TRACE(std::string(command));
    const Json project = ok(command, Json{{"parentDir", parent}, {"name", "Demo"}});
    const std::string expected =
        std::string(command) == "workspace_create_blank" ? "Demo 3" : "Demo 4";
    EXPECT_EQ(project["path"], parent + "/" + expected);
    EXPECT_EQ(project["name"], expected);
    EXPECT_TRUE(stdfs::is_directory(parent + "/" + expected));
  }
  // Two projects were created, and the suggestion added no entry of its own.
  EXPECT_EQ(ok("workspace_recent", Json::object()).size(), 2U);
}

TEST_F(BlankCommandsTest, AFolderOnlyIsCreatedWithItsCanonicalPathAndNoProject) {
  const std::string real = folder("real");
  // The parent is handed over through this link, while the answer has to name the folder behind
  // it.
  stdfs::create_directory_symlink(real, home_.path() / "link");
  const Json made = ok("workspace_create_blank_dir",
                       Json{{"parentDir", (home_.path() / "link").string()}, {"name", "Demo"}});
  EXPECT_EQ(made, real + "/Demo");
  EXPECT_TRUE(stdfs::is_directory(real + "/Demo"));
  EXPECT_EQ(ok("workspace_recent", Json::object()), Json::array());
}

TEST_F(BlankCommandsTest, TheDocumentsFolderIsTheDefaultParent) {
  stdfs::create_directories(home_.path() / "Documents");
  const Json project = ok("workspace_create_blank_in_documents", Json{{"name", "Notes"}});
  // canonical() throws on a missing path, so it can only run after the command has made the
  // folder. It also resolves links in the home path itself, which the command's answer has
  // resolved too.
  EXPECT_EQ(project["path"], stdfs::canonical(home_.path() / "Documents" / "Notes").string());
  EXPECT_EQ(ok("workspace_create_blank_in_documents", Json{{"name", "Notes"}})["name"], "Notes 2");
  // The default general workspace lives below this folder. Creating a project directly in
  // Documents must not bring it into being.
  EXPECT_FALSE(stdfs::exists(home_.path() / "Documents" / "kelvane-desktop"));
}

TEST_F(BlankCommandsTest, RefusalsOfNamesAndParents) {
  const std::string parent = folder("parent");
  const std::string file = home_.path().string() + "/a-file";
  std::ofstream(file) << "x";
  struct Case {
    std::string_view name;
    std::string parent;
    std::string blank_name;
    std::string text;
  };
  // The explicit lengths, 10 for "Demo\0/../x" and 6 for "\0/gone", keep the NUL and the
  // characters behind it. Built without a length, the strings would end at the NUL and the cases
  // would test a valid name and a valid parent.
  const Case cases[] = {
      {"empty name", parent, "  ", "项目名无效"},
      {"slash", parent, "a/b", "项目名无效"},
      {"backslash", parent, "a\\b", "项目名无效"},
      {"NUL byte", parent, std::string("Demo\0/../x", 10), "项目名无效"},
      {"missing parent", parent + "/gone", "Demo", "打开项目失败：目录不存在或已被移动"},
      {"NUL in the parent", parent + std::string("\0/gone", 6), "Demo",
       "打开项目失败：目录不存在或已被移动"},
      {"parent is a file", file, "Demo", "打开项目失败：所选路径不是目录"},
      {"system folder", "/usr/share", "Demo",
       "打开项目失败：不能把系统目录作为项目，请选择你自己的代码目录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Json payload{{"parentDir", c.parent}, {"name", c.blank_name}};
    // The suggestion is held to the same refusals as the three creating commands, so it cannot
    // offer a name or parent that creation then rejects.
    for (std::string_view command :
         {"workspace_suggest_blank_name", "workspace_create_blank_dir", "workspace_create_blank",
          "workspace_create_blank_in_parent"}) {
      SCOPED_TRACE(std::string(command));
      EXPECT_EQ(refused(command, payload), c.text);
    }
  }
  // A default-constructed directory_iterator is the end iterator, so equality means that the
  // parent is still empty after all the refused calls.
  EXPECT_EQ(stdfs::directory_iterator(parent), stdfs::directory_iterator());
  EXPECT_EQ(ok("workspace_recent", Json::object()), Json::array());
}

TEST_F(BlankCommandsTest, AllHundredNamesTaken) {
  const std::string parent = folder("full");
  stdfs::create_directories(stdfs::path(parent) / "Demo");
  // Together with plain "Demo", the suffixes 2 to 100 make one hundred taken names. With one of
  // them missing, the commands would have a name to give.
  for (int n = 2; n <= 100; ++n) {
    stdfs::create_directories(stdfs::path(parent) / ("Demo " + std::to_string(n)));
  }
  const Json payload{{"parentDir", parent}, {"name", "Demo"}};
  for (std::string_view command :
       {"workspace_suggest_blank_name", "workspace_create_blank_dir", "workspace_create_blank"}) {
    SCOPED_TRACE(std::string(command));
    EXPECT_EQ(refused(command, payload), kNoFreeName);
  }
}

TEST_F(BlankCommandsTest, PathProbes) {
  const std::string dir = folder("dir");
  const std::string file = home_.path().string() + "/file.txt";
  std::ofstream(file) << "x";
  stdfs::create_symlink(file, home_.path() / "file-link");
  struct Case {
    std::string_view name;
    std::string path;
    bool is_dir;
    bool is_file;
  };
  // In the last case the length 3 keeps the NUL and "/x". If the path were cut at the NUL, `dir`
  // alone would remain and the directory probe would answer true.
  const Case cases[] = {
      {"directory", dir, true, false},
      {"file", file, false, true},
      {"link to a file", (home_.path() / "file-link").string(), false, true},
      {"missing", dir + "/missing", false, false},
      {"empty", "", false, false},
      {"NUL byte cutting the path to a directory", dir + std::string("\0/x", 3), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Both probes go through ok(), so a missing, empty or malformed path is a plain false and not
    // an error.
    EXPECT_EQ(ok("path_is_dir", Json{{"path", c.path}}), c.is_dir);
    EXPECT_EQ(ok("path_is_file", Json{{"path", c.path}}), c.is_file);
  }
}

TEST_F(BlankCommandsTest, GeneralWorkspaceInfoFollowsThePreference) {
  const std::string default_root =
      (home_.path() / "Documents" / "kelvane-desktop" / "general-workspace").string();
  const std::string custom = (home_.path() / "mine" / "general").string();
  const stdfs::path preferences = home_.path() / ".config" / "kelvane" / "ui_preferences.json";
  struct Case {
    std::string_view name;
    std::optional<std::string> preference;  // the file's content
    std::string root;
    bool is_custom;
  };
  // The custom value has two blanks on each side, and the expected root has none. A value of
  // blanks only counts as unset.
  const Case cases[] = {
      {"unset", std::nullopt, default_root, false},
      {"blank", R"({"general_workspace_root": "   "})", default_root, false},
      {"custom", R"({"general_workspace_root": "  )" + custom + R"(  "})", custom, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Each case starts without the file. remove() merely returns false when there is nothing to
    // delete, as it may be in the first round.
    stdfs::remove(preferences);
    if (c.preference) std::ofstream(preferences) << *c.preference;
    // The same dispatcher serves all the cases, so the preference has to be read again for each
    // call and not kept from an earlier one.
    const Json info = ok("general_workspace_info", Json::object());
    EXPECT_EQ(info,
              (Json{{"root", c.root}, {"default_root", default_root}, {"is_custom", c.is_custom}}));
    // The root is a real folder by the time the answer is there, for the default as well as for
    // the custom path.
    EXPECT_TRUE(stdfs::is_directory(c.root));
  }

  // A custom folder that cannot be created is the answer's error, not a silent fallback.
  std::ofstream(home_.path() / "blocker") << "x";
  // "blocker" is a regular file, so no folder "ws" can be made below it. The expected text is the
  // system's message for that failure.
  std::ofstream(preferences) << R"({"general_workspace_root": ")" +
                                    (home_.path() / "blocker" / "ws").string() + R"("})";
  EXPECT_EQ(refused("general_workspace_info", Json::object()), "Not a directory");
}

}  // namespace
}  // namespace kelvane::workspace_commands
