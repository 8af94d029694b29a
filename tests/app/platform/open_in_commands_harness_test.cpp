// The reveal and open-in commands through the JSON-lines harness: the real start-up on the
// headless platform in the case's own HOME, with a desktop of the test's own (desktop entries, an
// icon theme and a recorder program that every entry starts).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/harness_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_paths.h"

namespace {

namespace stdfs = std::filesystem;
using kelvane::test_paths::kIpcHarness;
using kelvane::testing::FakeDesktop;
using kelvane::testing::Harness;
using kelvane::testing::TempDir;
using vintrel::json::Json;

// This answers a path that exists on disk but lies in no opened project. The cases compare the
// whole text, so it has to match the program's message exactly.
constexpr std::string_view kOutside = "仅允许对已打开的项目执行此操作";

// Each test gets its own folder, HOME and desktop, and a harness process already started against
// them. A request goes out through line() or answer() and its reply is matched by id. What the
// program started is read separately, from the recorder behind desktop_, so a test checks the
// answer and the launch independently.
class OpenInCommandsHarnessTest : public ::testing::Test {
 protected:
  OpenInCommandsHarnessTest() {
    // The field codes decide what the recorder sees: "code %F" is started as {"code", file} and
    // "files %U" as {"files", folder}. The entry "aterm" has no code, so a folder can reach it
    // only as its working directory.
    desktop_.add_entry("code.desktop", "code %F", "Icon=fake-code\n");
    desktop_.add_theme_icon("fake-code");
    desktop_.add_entry("files.desktop", "files %U",
                       "Categories=System;FileManager;\nMimeType=inode/directory;\n");
    desktop_.set_default("inode/directory", "files.desktop");
    desktop_.add_entry("aterm.desktop", "aterm", "Categories=System;TerminalEmulator;\n");
    (void)dir_.write("proj/src/main.c", "int main(void) { return 0; }\n");
    (void)dir_.write("outside/notes.txt", "not a project\n");
    // A path through this link is spelled inside the project but leads to the outside folder. It
    // shows that the checks follow links instead of comparing prefixes.
    stdfs::create_directory_symlink(dir_.path() / "outside", dir_.path() / "proj" / "escape");
    // canonical() throws for a path that does not exist, so both folders must have been written by
    // now. The expected launches are built from these resolved paths.
    project_ = stdfs::canonical(dir_.path() / "proj");
    outside_ = stdfs::canonical(dir_.path() / "outside");

    // A process gets its environment when it starts, so the desktop's variables have to be in the
    // list before the harness is made.
    env_ = kelvane::testing::quiet_harness_environment(dir_, home_);
    for (const std::string& var : desktop_.environment()) env_.push_back(var);
    harness_ = std::make_unique<Harness>(std::vector<std::string>{kIpcHarness}, env_, dir_.path());
    EXPECT_TRUE(harness_->next());  // ready
  }

  // Sends the request under a fresh id and reads until a line carries that id, dropping events on
  // the way. The request is taken by value because the id is added to it. If the output ends
  // first, the test fails and a null value is returned, so a program that died cannot keep the
  // loop running.
  Json line(Json request) {
    const int id = ++next_id_;
    request["id"] = id;
    harness_->send(request);
    for (;;) {
      const auto next = harness_->next();
      EXPECT_TRUE(next);
      if (!next) return Json(nullptr);
      if (next->contains("id") && (*next)["id"] == id) return *next;
    }
  }
  // {"ok": bool, "value": result or error}.
  Json answer(std::string_view command, Json args) {
    Json got = line(Json{{"cmd", command}, {"args", std::move(args)}});
    const bool ok = got["ok"] == true;
    // Result and error are folded into one key, so a single comparison covers both the outcome and
    // its text, and a table can mix done() and refused() rows.
    return Json{{"ok", ok}, {"value", got[ok ? "result" : "error"]}};
  }
  // Matches only a command that succeeds with a null result; one that returns data needs its own
  // expectation.
  static Json done() { return Json{{"ok", true}, {"value", nullptr}}; }
  static Json refused(std::string_view text) { return Json{{"ok", false}, {"value", text}}; }

  // Members are initialised in this order, and home_ and desktop_ both use dir_.path(), so dir_
  // has to stay first. Destruction runs backwards, so harness_ goes before the desktop and the
  // folder its process works in.
  TempDir dir_;
  const stdfs::path home_ = dir_.path() / "home";
  FakeDesktop desktop_{dir_.path() / "desktop", kelvane::test_paths::kLauncherIcon};
  stdfs::path project_;
  stdfs::path outside_;
  std::vector<std::string> env_;
  std::unique_ptr<Harness> harness_;
  int next_id_ = 0;
};

TEST_F(OpenInCommandsHarnessTest, TheMenuListsTheInstalledApplicationsWithTheirIcons) {
  const Json targets = answer("workspace_open_targets", Json::object());
  ASSERT_EQ(targets["ok"], true) << targets.dump();
  const Json& list = targets["value"];
  ASSERT_EQ(list.size(), 3U) << list.dump();
  EXPECT_EQ(list[0]["value"], "vscode");
  EXPECT_EQ(list[0]["label"], "VS Code");
  // Only the start is compared, enough to show a PNG sent inline as a data URL; the rest depends
  // on the icon's bytes.
  EXPECT_TRUE(list[0]["icon"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  // The entries for the file manager and the terminal were written without an Icon line, so their
  // icon is null. The list keeps them all the same.
  EXPECT_EQ(list[1], (Json{{"value", "file_manager"}, {"label", "访达"}, {"icon", nullptr}}));
  EXPECT_EQ(list[2], (Json{{"value", "terminal"}, {"label", "终端"}, {"icon", nullptr}}));
}

TEST_F(OpenInCommandsHarnessTest, PathsOpenOnlyInsideOpenedProjects) {
  ASSERT_EQ(answer("workspace_open", Json{{"path", project_.string()}})["ok"], true);
  // The outside folder is opened and removed again, so that a later case can show that a removed
  // project no longer gives access. The folder stays on disk, which makes that refusal one of
  // scope and not of a missing path.
  const Json removed = answer("workspace_open", Json{{"path", outside_.string()}});
  ASSERT_EQ(removed["ok"], true);
  ASSERT_EQ(answer("workspace_remove_project", Json{{"projectId", removed["value"]["id"]}})["ok"],
            true);
  const std::string file = (project_ / "src" / "main.c").string();
  // A started program inherits the harness's working directory, which is dir_.path(). The terminal
  // is the exception: it is started in the folder it was asked to show.
  const std::string cwd = dir_.path().string();
  struct Case {
    std::string_view name;
    std::string_view command;
    Json args;
    Json expected;
    // Empty when the case must start nothing. The loop then does not ask the recorder at all.
    std::optional<FakeDesktop::Launch> launch;
  };
  // The relative cases resolve against workingDir: "../src/main.c" from proj/src is
  // proj/src/main.c again and opens, while "../outside/notes.txt" from proj is an existing file
  // beyond it and gets kOutside. A path that does not exist gets a different text, so the two
  // refusals cannot be confused.
  const Case cases[] = {
      {"file meant for the terminal opens in the editor", "workspace_open_path_in_app",
       Json{{"path", file}, {"target", "terminal"}}, done(),
       FakeDesktop::Launch{cwd, {"code", file}}},
      {"folder opens in the terminal there", "workspace_open_path_in_app",
       Json{{"path", project_.string()}, {"target", "terminal"}}, done(),
       FakeDesktop::Launch{project_.string(), {"aterm"}}},
      {"project folder in the file manager", "workspace_open_in_app",
       Json{{"path", project_.string()}, {"target", "file_manager"}}, done(),
       FakeDesktop::Launch{cwd, {"files", project_.string()}}},
      {"a file is not a project folder", "workspace_open_in_app",
       Json{{"path", file}, {"target", "vscode"}}, refused("项目目录不存在"), std::nullopt},
      {"relative to the working folder", "workspace_open_path",
       Json{{"workingDir", (project_ / "src").string()},
            {"path", "../src/main.c"},
            {"target", "vscode"}},
       done(), FakeDesktop::Launch{cwd, {"code", file}}},
      {"climbing out of every project", "workspace_open_path",
       Json{{"workingDir", project_.string()},
            {"path", "../outside/notes.txt"},
            {"target", "vscode"}},
       refused(kOutside), std::nullopt},
      {"an absolute path replaces the working folder", "workspace_open_path",
       Json{{"workingDir", project_.string()},
            {"path", (outside_ / "notes.txt").string()},
            {"target", "vscode"}},
       refused(kOutside), std::nullopt},
      {"a folder of a removed project", "workspace_open_path_in_app",
       Json{{"path", outside_.string()}, {"target", "vscode"}}, refused(kOutside), std::nullopt},
      {"a link inside the project that points out", "workspace_open_in_app",
       Json{{"path", (project_ / "escape").string()}, {"target", "vscode"}}, refused(kOutside),
       std::nullopt},
      {"a path that does not exist", "workspace_open_path_in_app",
       Json{{"path", (project_ / "gone").string()}, {"target", "vscode"}}, refused("路径无效"),
       std::nullopt},
      {"an application this desktop lacks", "workspace_open_in_app",
       Json{{"path", project_.string()}, {"target", "xcode"}}, refused("未找到可打开的应用：Xcode"),
       std::nullopt},
      {"the last case launches, so no refused case launched before it",
       "workspace_open_path_in_app", Json{{"path", file}, {"target", "vscode"}}, done(),
       FakeDesktop::Launch{cwd, {"code", file}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(c.command, c.args), c.expected);
    // A stray launch by a refused case is not looked for here. It would turn up at the next
    // expected launch and fail that comparison.
    if (c.launch) {
      EXPECT_EQ(desktop_.next_launch(), c.launch);
    }
  }
  // "finder" is no known target, so it fails while the arguments are read, unlike "xcode" above,
  // which is known but not installed. Only the telling part of the longer message is searched for.
  const Json finder =
      answer("workspace_open_path_in_app", Json{{"path", file}, {"target", "finder"}});
  EXPECT_EQ(finder["ok"], false);
  EXPECT_TRUE(finder["value"].get<std::string>().find("unknown variant `finder`") !=
              std::string::npos)
      << finder.dump();
}

TEST_F(OpenInCommandsHarnessTest, AProjectFolderOpensItsPathsAndNothingBeyondIt) {
  const Json opened = answer("workspace_open", Json{{"path", project_.string()}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  // This command takes ids in place of a working folder. Both come from the answer to opening the
  // project, whose one folder is the first in its list.
  const Json project_id = opened["value"]["id"];
  const Json folder_id = opened["value"]["folders"][0]["id"];
  const std::string file = (project_ / "src" / "main.c").string();
  auto args = [&](Json folder, std::string_view path) {
    return Json{{"projectId", project_id}, {"folderId", std::move(folder)}, {"path", path},
                {"target", "vscode"}};
  };
  struct Case {
    std::string_view name;
    Json args;
    Json expected;
  };
  // The first two rows aim at the same file, outside/notes.txt, and are refused with different
  // texts: one for the ".." in the path, the other for where the link leads.
  const Case cases[] = {
      {"a path climbing out", args(folder_id, "../outside/notes.txt"), refused("非法路径")},
      {"a link inside the folder that points out", args(folder_id, "escape/notes.txt"),
       refused("路径超出项目文件夹")},
      {"a folder the project does not have", args("no-such-folder", "src/main.c"),
       refused("该文件夹当前不可用")},
      {"a file of the folder", args(folder_id, "src/main.c"), done()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer("workspace_open_project_path", c.args), c.expected);
  }
  // Only the last case launched anything.
  EXPECT_EQ(desktop_.next_launch(), (FakeDesktop::Launch{dir_.path().string(), {"code", file}}));
}

TEST_F(OpenInCommandsHarnessTest, TheDefaultChoiceIsStoredInTheDesktopConfiguration) {
  const stdfs::path file = home_ / ".config" / "kelvane" / "config.toml";
  // Loading and setting answer with the same shape, so one builder serves both and only the global
  // target varies.
  auto config = [&](std::string_view global) {
    return Json{
        {"ok", true},
        {"value",
         {{"config_path", file.string()}, {"open_in_target_preferences", {{"global", global}}}}}};
  };
  EXPECT_EQ(answer("desktop_config_load", Json::object()), config("vscode"));
  // The choice is stored although this desktop has no Xcode. Whether an application is installed
  // matters only when something is opened.
  EXPECT_EQ(answer("desktop_config_set_global_open_target", Json{{"target", "xcode"}}),
            config("xcode"));
  const std::string stored = kelvane::testing::read_file(file);
  EXPECT_EQ(stored, "desktop = { open-in-target-preferences = { global = \"xcode\" } }\n");
  EXPECT_EQ(answer("desktop_config_set_global_open_target", Json{{"target", "emacs"}})["ok"],
            false);
  // A refused target must leave the earlier choice in place, so the file still has to hold "xcode"
  // byte for byte.
  EXPECT_EQ(kelvane::testing::read_file(file), stored);

  // The file manager gives way to the editor for a file, as for every file.
  EXPECT_EQ(answer("desktop_config_set_global_open_target", Json{{"target", "file_manager"}}),
            config("file_manager"));
  // No project is open in this test, yet the configuration file opens: the command takes no path
  // from the caller, and the projects do not limit it.
  EXPECT_EQ(answer("desktop_config_open_file", Json::object()), done());
  EXPECT_EQ(desktop_.next_launch(),
            (FakeDesktop::Launch{dir_.path().string(), {"code", file.string()}}));
}

TEST_F(OpenInCommandsHarnessTest, TheMcpConfigurationOpensInTheChosenApplication) {
  const stdfs::path file = home_ / ".config" / "kelvane" / "mcp.json";
  // A missing file is created with no servers, then handed to the editor.
  EXPECT_EQ(answer("mcp_config_open_file", Json::object()), done());
  // No target was chosen in this test, so the default of "vscode" applies and the recorder sees
  // "code".
  EXPECT_EQ(desktop_.next_launch(),
            (FakeDesktop::Launch{dir_.path().string(), {"code", file.string()}}));
  EXPECT_EQ(kelvane::testing::read_file(file), "{\n  \"mcpServers\": {}\n}\n");

  // An existing file is opened as it is, even one the settings screen cannot read.
  const std::string mine = "// my servers\n{\"mcpServers\": {}}\n";
  (void)dir_.write("home/.config/kelvane/mcp.json", mine);
  EXPECT_EQ(answer("mcp_config_open_file", Json::object()), done());
  EXPECT_EQ(desktop_.next_launch(),
            (FakeDesktop::Launch{dir_.path().string(), {"code", file.string()}}));
  // Opening must not rewrite the file in a tidied form, or the user's comment line would be lost.
  EXPECT_EQ(kelvane::testing::read_file(file), mine);
}

TEST_F(OpenInCommandsHarnessTest, RevealShowsAnyExistingPathAndRefusesTheRest) {
  const std::string note = (outside_ / "notes.txt").string();
  struct Case {
    std::string_view name;
    std::string path;
    Json expected;
  };
  // The spaces around a path are cut off before it is used: the refusal for " .../gone " quotes
  // the path without them, and a path of spaces alone counts as empty. No project is opened here,
  // so a successful reveal does not depend on one.
  const Case cases[] = {
      {"blank path", "   ", refused("路径为空")},
      {"missing path", " " + (outside_ / "gone").string() + " ",
       refused("目录不存在或无法访问：" + (outside_ / "gone").string())},
      {"a file outside every project is shown in its folder", " " + note, done()},
      {"a folder is opened", outside_.string(), done()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer("workspace_reveal", Json{{"path", c.path}}), c.expected);
  }
  // This asks the harness itself what the headless platform was told to show. Two entries in case
  // order prove that the refused paths never got that far, that a file is revealed and that a
  // folder is opened.
  const Json opened = line(Json{{"harness", "opened"}});
  EXPECT_EQ(opened["result"], (Json::array({{{"kind", "reveal"}, {"path", note}},
                                            {{"kind", "open"}, {"path", outside_.string()}}})));
}

}  // namespace
