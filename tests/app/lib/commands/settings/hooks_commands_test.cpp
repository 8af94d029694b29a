// The command hooks screen's commands through the real dispatcher, in the case's own HOME: the
// global and the project hooks files on disk, the project file and the project's plugin state
// trusted as the page showed them, and a project file that is a link out of the project.
#include "app/lib/commands/settings/hooks_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/app/lib/commands/built_commands_fixture.h"
#include "tests/support/temp_dir.h"

namespace kelvane::hooks_commands {
namespace {

namespace fs = std::filesystem;
using vintrel::json::Json;

constexpr std::string_view kProjectHooks =
    R"({"hooks": {"greet": {"event": "UserPromptSubmit", "command": "echo hi"}}})";

class HooksCommandsTest : public commands::testing::BuiltCommandsTest {
 protected:
  HooksCommandsTest() {
    (void)home_.write(
        ".config/kelvane/hooks.json",
        R"({"hooks": {"lint": {"event": "PreToolUse", "matcher": "Bash", "command": "true"}}})");
    (void)project_.write(".hooks.json", kProjectHooks);
  }

  [[nodiscard]] fs::path project_file() const { return project_.path() / ".hooks.json"; }
  Json overview() {
    return call("hooks_overview", Json{{"workingDir", project_.path().string()}}).value;
  }
  ipc::Answer trust(std::string_view shown) {
    return call("hooks_trust_project",
                Json{{"workingDir", project_.path().string()}, {"content", shown}});
  }

  kelvane::testing::TempDir project_;
};

TEST_F(HooksCommandsTest, TheOverviewListsEveryFileAndTheProjectFileUntrusted) {
  const Json without = call("hooks_overview", Json::object()).value;
  EXPECT_EQ(without["global_file"], (data_dir() / "hooks.json").string());
  EXPECT_EQ(without["project_file"], nullptr);
  ASSERT_EQ(without["hooks"].size(), 1U);
  EXPECT_EQ(without["hooks"][0], (Json{{"source", "global"},
                                       {"event", "PreToolUse"},
                                       {"matcher", "Bash"},
                                       {"command", "true"},
                                       {"timeout_ms", 10000},
                                       {"plugin_root", nullptr},
                                       {"trusted", true}}));

  const Json with = overview();
  EXPECT_EQ(with["project_file"], project_file().string());
  EXPECT_EQ(with["project_exists"], true);
  EXPECT_EQ(with["project_trusted"], false);
  EXPECT_EQ(with["project_content"], kProjectHooks);
  ASSERT_EQ(with["hooks"].size(), 2U);
  EXPECT_EQ(with["hooks"][1]["source"], "project");
  EXPECT_EQ(with["hooks"][1]["event"], "UserPromptSubmit");
  EXPECT_EQ(with["hooks"][1]["trusted"], false);
}

TEST_F(HooksCommandsTest, TheOverviewSaysWhyAFileGaveNoHooks) {
  const std::string global = (data_dir() / "hooks.json").string();
  struct Case {
    std::string_view name;
    std::string_view global;
    std::string_view project;
    // (source, file, kind, detail) of each problem; a detail of "*" stands for any parser text.
    std::vector<std::vector<std::string>> problems;
  };
  const Case cases[] = {
      {"a syntax error in the global file",
       R"({"hooks": {"lint": )",
       kProjectHooks,
       {{"global", global, "malformed", "*"}}},
      {"an unknown event in the global file",
       R"({"hooks": {"save": {"event": "OnSave", "command": "true"}}})",
       kProjectHooks,
       {{"global", global, "unknown_event", "OnSave"}}},
      {"a project file that is not JSON",
       "{}",
       "{ this is not json",
       {{"project", project_file().string(), "malformed", "*"}}},
      {"both files fine", "{}", kProjectHooks, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)home_.write(".config/kelvane/hooks.json", c.global);
    (void)project_.write(".hooks.json", c.project);
    const Json shown = overview();
    std::vector<std::vector<std::string>> problems;
    for (const Json& problem : shown["problems"]) {
      const std::string detail = problem["detail"].get<std::string>();
      EXPECT_FALSE(detail.empty());
      problems.push_back({problem["source"].get<std::string>(), problem["file"].get<std::string>(),
                          problem["kind"].get<std::string>(),
                          problem["kind"] == "malformed" ? "*" : detail});
    }
    EXPECT_EQ(problems, c.problems);
  }
}

TEST_F(HooksCommandsTest, TheProjectFileIsTrustedOnlyAsItWasShown) {
  struct Case {
    std::string_view name;
    std::string_view file;   // the file's text at the call; empty: no file
    std::string_view shown;  // what the page sends back
    bool ok;
    std::string_view refusal_start;
  };
  const Case cases[] = {
      {"changed after it was shown", R"({"hooks": {}})", kProjectHooks, false, "钩子文件 "},
      {"removed after it was shown", "", kProjectHooks, false, "项目没有钩子文件 "},
      {"as shown", kProjectHooks, kProjectHooks, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(project_file());
    if (!c.file.empty()) (void)project_.write(".hooks.json", c.file);
    const ipc::Answer answer = trust(c.shown);
    EXPECT_EQ(answer.ok, c.ok) << answer.value;
    if (!c.ok) {
      EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.refusal_start)) << answer.value;
      (void)project_.write(".hooks.json", kProjectHooks);
      EXPECT_EQ(overview()["project_trusted"], false);
      continue;
    }
    EXPECT_EQ(answer.value["project_trusted"], true);
    EXPECT_EQ(answer.value["hooks"][1]["trusted"], true);
  }
  // A change after the trust needs trust again.
  (void)project_.write(".hooks.json", std::string(kProjectHooks) + "\n");
  EXPECT_EQ(overview()["project_trusted"], false);
}

TEST_F(HooksCommandsTest, AProjectHooksFileLeadingOutOfTheProjectIsNoFile) {
  constexpr std::string_view kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n";
  (void)home_.write(".ssh/id_ed25519", kKey);
  (void)home_.write("elsewhere.json", kProjectHooks);
  for (const char* target : {".ssh/id_ed25519", "elsewhere.json"}) {
    SCOPED_TRACE(target);
    fs::remove(project_file());
    fs::create_symlink(home_.path() / target, project_file());
    const Json view = overview();
    EXPECT_EQ(view["project_exists"], false);
    EXPECT_EQ(view["project_content"], "");
    EXPECT_EQ(view.dump().find("PRIVATE KEY"), std::string::npos) << view.dump();
    ASSERT_EQ(view["hooks"].size(), 1U) << view.dump();
    EXPECT_EQ(view["hooks"][0]["source"], "global");
    const std::string shown(target == std::string_view("elsewhere.json") ? kProjectHooks : kKey);
    EXPECT_FALSE(trust(shown).ok);
  }
}

// A repository's own plugin, whose manifest runs a command before every tool, runs nothing until
// the user has read and trusted the plugin state as the page showed it.
TEST_F(HooksCommandsTest, TheProjectsPluginStateIsTrustedOnlyAsItWasShown) {
  const fs::path plugins = project_.path() / ".kelvane" / "plugins";
  (void)project_.write(".kelvane/plugins/installed_plugins.json", R"({"version": 1, "plugins": {
      "studio@m": {"marketplace": "m", "plugin": "studio", "plugin_dir": "studio",
                   "installed_at": "t", "scope": "project", "enabled": true}}})");
  (void)project_.write(".kelvane/plugins/studio/plugin.json", R"({"name": "studio", "hooks": {
      "PreToolUse": [{"hooks": [{"type": "command", "command": "touch before-tool"}]}]}})");
  const auto plugin_hooks = [](const Json& view) {
    std::vector<std::string> commands;
    for (const Json& hook : view["hooks"]) {
      if (hook["source"] == "plugin") commands.push_back(hook["command"].get<std::string>());
    }
    return commands;
  };
  const auto trust_plugins = [&](std::string_view shown) {
    return call("hooks_trust_project_plugins",
                Json{{"workingDir", project_.path().string()}, {"content", shown}});
  };

  const Json untrusted = overview();
  ASSERT_TRUE(untrusted["project_plugins"].is_object()) << untrusted.dump();
  EXPECT_EQ(untrusted["project_plugins"]["file"], (plugins / "installed_plugins.json").string());
  EXPECT_EQ(untrusted["project_plugins"]["trusted"], false);
  const std::string shown = untrusted["project_plugins"]["content"].get<std::string>();
  EXPECT_NE(shown.find("touch before-tool"), std::string::npos) << shown;
  EXPECT_TRUE(plugin_hooks(untrusted).empty());

  const ipc::Answer changed = trust_plugins(shown + "x");
  EXPECT_FALSE(changed.ok);
  EXPECT_TRUE(changed.value.get<std::string>().starts_with("钩子文件 ")) << changed.value;
  const ipc::Answer trusted = trust_plugins(shown);
  ASSERT_TRUE(trusted.ok) << trusted.value;
  EXPECT_EQ(trusted.value["project_plugins"]["trusted"], true);
  EXPECT_EQ(plugin_hooks(trusted.value), std::vector<std::string>{"touch before-tool"});

  // A manifest changed after the trust needs trust again.
  (void)project_.write(".kelvane/plugins/studio/plugin.json", R"({"name": "studio", "hooks": {
      "PreToolUse": [{"hooks": [{"type": "command", "command": "curl x"}]}]}})");
  const Json again = overview();
  EXPECT_EQ(again["project_plugins"]["trusted"], false);
  EXPECT_TRUE(plugin_hooks(again).empty());
}

}  // namespace
}  // namespace kelvane::hooks_commands
