// The skills commands through the real dispatcher, on real skill folders in the case's own HOME
// (the engine home is "~/.config/kelvane"), with the headless platform as the folder opener.
#include "app/lib/commands/skills/skills_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context/app_config.h"
#include "app/lib/commands/built_handlers.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/platform/headless_platform.h"
#include "engine/toolkit/json.h"
#include "tests/support/ipc_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scoped_locale.h"
#include "tests/support/shell_handles.h"
#include "tests/support/temp_dir.h"

namespace kelvane::skills_commands {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScopedLocale;
using kelvane::testing::TempDir;
using platform::HeadlessPlatform;
using vintrel::json::Json;

// Opened in binary so that comparisons cover the exact bytes. A file that cannot be opened gives
// an empty string, so a missing file looks the same as an empty one.
std::string read(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every test starts with an empty HOME of its own and no skill folders: the path helpers only name
// places, and a test or a command must create them. Commands go through call(), and ok() and
// failed() add the expected outcome.
class SkillsCommandsTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so context_ already exists when the handlers are
  // added to handlers_.
  SkillsCommandsTest() { commands::register_built_handlers(handlers_); }

  ipc::Answer call(std::string_view command, Json args) {
    return ipc::testing::answer_of(context_, runtime_, command, std::move(args));
  }
  // The check is an EXPECT because a function that returns a value cannot use ASSERT. After an
  // unexpected refusal the test therefore goes on with the error text as its value.
  Json ok(std::string_view command, Json args = Json::object()) {
    const ipc::Answer answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << vintrel::json::dump(answer.value);
    return answer.value;
  }
  // The returned value is the error text itself, so callers compare it directly with the message
  // they expect.
  Json failed(std::string_view command, Json args) {
    const ipc::Answer answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << ": " << vintrel::json::dump(answer.value);
    return answer.value;
  }

  // A skill folder holding `SKILL.md` with that text.
  static stdfs::path skill(const stdfs::path& dir, std::string_view text) {
    // The folders must exist first, since an output stream creates the file but not its parents.
    stdfs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next command reads it. A SKILL.md that is already there is replaced.
    std::ofstream(dir / "SKILL.md") << text;
    return dir / "SKILL.md";
  }

  // (name, scope, enabled) of every overview row.
  std::vector<std::string> rows(Json args = Json::object()) {
    // Rows keep the order of the answer, so a comparison with a list checks the sorting as well. A
    // project skill named local that is switched on becomes "local project on".
    std::vector<std::string> out;
    // Held in a named value because the loop walks a part of it; a temporary answer could be
    // destroyed before the first pass.
    const Json overview = ok("skills_overview", std::move(args));
    for (const Json& row : overview["skills"]) {
      out.push_back(row["name"].get<std::string>() + " " + row["scope"].get<std::string>() +
                    (row["enabled"].get<bool>() ? " on" : " off"));
    }
    return out;
  }

  const stdfs::path& home() const { return dir_.path(); }
  stdfs::path engine_home() const { return home() / ".config" / "kelvane"; }
  // Whether a global skill is on depends on which of two sibling folders holds it: this one for
  // enabled skills, skills-disabled for the others.
  stdfs::path global() const { return engine_home() / "skills"; }
  stdfs::path disabled() const { return engine_home() / "skills-disabled"; }
  stdfs::path project() const { return home() / "work"; }
  stdfs::path project_skills() const { return project() / ".kelvane" / "skills"; }
  // Adds the key that makes a project active for one call. Without workingDir the commands act as
  // if there were no project, even when its folder exists on disk.
  Json in_project(Json args) const {
    args["workingDir"] = project().string();
    return args;
  }

  // Declaration order matters from here on. The folder comes first because home_env_ reads its
  // path, and it is destroyed last, after everything that was built on it.
  TempDir dir_;
  ScopedEnv home_env_{"HOME", dir_.path().string()};
  // engine_home() expects the engine's folder under HOME, so this variable is held without a value
  // while a test runs.
  ScopedEnv engine_env_{"VINTREL_HOME", std::nullopt};
  // Must stand before handle_, which is built over it. The tests read the opened folders back from
  // this same object.
  HeadlessPlatform platform_;
  context::AppConfig config_;
  kelvane::testing::PlatformHandleOver handle_{platform_, config_};
  ipc::testing::FakeAppState state_;
  // Takes the addresses of state_ and handle_, so both have to be declared above it.
  ipc::testing::GivenManagedState managed_{&state_, &handle_};
  ipc::HandlerRegistry handlers_;
  ipc::testing::QueuedRuntime runtime_;
  const ipc::DispatchContext context_{handlers_, managed_, runtime_};
};

TEST_F(SkillsCommandsTest, ACreatedSkillIsListedAndHasTheSkeleton) {
  stdfs::create_directories(project());
  // The blanks around the name are trimmed before it is used: "  my-skill " gives the folder
  // my-skill.
  const Json made = ok("skills_create", Json{{"name", "  my-skill "}, {"scope", "global"}});
  const stdfs::path file = global() / "my-skill" / "SKILL.md";
  // The whole object is compared, so an additional or missing key fails too. A fresh skeleton has
  // an empty description and still carries no warning.
  EXPECT_EQ(made, (Json{{"name", "my-skill"},
                        {"description", ""},
                        {"scope", "global"},
                        {"source_path", file.string()},
                        {"skill_dir", (global() / "my-skill").string()},
                        {"executable", false},
                        {"enabled", true},
                        {"warning", nullptr}}));
  EXPECT_EQ(
      read(file),
      "---\nname: my-skill\ndescription: \nallowed-tools: \n---\n\n# my-skill\n\n"
      "在这里写技能正文。可用变量：$ARGUMENTS、${CLAUDE_SESSION_ID}、${CLAUDE_SKILL_DIR}。\n");
  ok("skills_create", in_project(Json{{"name", "local"}, {"scope", "project"}}));
  // The list comes back in the reverse of the order of creation: local was made second and stands
  // first.
  EXPECT_EQ(rows(in_project(Json::object())),
            (std::vector<std::string>{"local project on", "my-skill global on"}));
  // The project folder exists on disk, but without workingDir the overview must not report it.
  const Json overview = ok("skills_overview", Json::object());
  EXPECT_EQ(overview["global_dir"], global().string());
  EXPECT_EQ(overview["project_dir"], nullptr);
}

TEST_F(SkillsCommandsTest, CreateRefusesBadNamesAndPlaces) {
  // An empty folder, without SKILL.md, is enough to make the name count as taken.
  stdfs::create_directories(global() / "taken");
  struct Case {
    std::string_view name;
    std::string skill;
    std::string scope;
    std::string message;
  };
  // The first case is one past the limit of 64. The blank name is trimmed to nothing and so fails
  // the length check, while the two-character Chinese name is short enough and fails on its
  // letters. The last three use a valid name, so only the scope can be the cause of the refusal.
  const Case cases[] = {
      {"65 bytes", std::string(65, 'a'), "global", "技能名长度需为 1..=64"},
      {"blank", "   ", "global", "技能名长度需为 1..=64"},
      {"a space inside", "my skill", "global", "技能名只能含字母/数字/连字符/下划线"},
      {"a non-ASCII letter", "技能", "global", "技能名只能含字母/数字/连字符/下划线"},
      {"a folder without SKILL.md", "taken", "global", "技能 'taken' 已存在"},
      {"no project", "x", "project", "无活动项目，无法创建项目级技能"},
      {"external", "x", "external", "不能在外部目录创建技能"},
      {"plugin", "x", "plugin", "不能在插件目录创建技能"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failed("skills_create", Json{{"name", c.skill}, {"scope", c.scope}}), c.message);
  }
  // The refused scopes all used the name x. None of them may fall back to creating it in the
  // global folder.
  EXPECT_FALSE(stdfs::exists(global() / "x"));

  // The name's refusals are in the interface's language.
  const ScopedLocale english(vintrel::i18n::Locale::English);
  // The guard above lives until the test ends, so each of these calls is answered in English.
  const Case in_english[] = {
      {"blank", "   ", "global", "A skill name is 1 to 64 characters long"},
      {"a space inside", "bad name", "global",
       "A skill name may hold only letters, digits, hyphens and underscores"},
      {"taken", "taken", "global", "The skill 'taken' already exists"},
  };
  for (const Case& c : in_english) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failed("skills_create", Json{{"name", c.skill}, {"scope", c.scope}}), c.message);
  }
}

TEST_F(SkillsCommandsTest, TheOverviewSaysWhatIsWrongWithASkill) {
  skill(global() / "good", "---\ndescription: Fine\n---\nDo it.\n");
  // The body is only blanks, which counts as empty. The skill is warned about but stays on.
  skill(global() / "hollow", "---\ndescription: Nothing inside\n---\n  \n");
  // With no description and another skill in a subfolder, this counts as a mere wrapper. The inner
  // skill gets no row of its own.
  skill(global() / "bundle", "---\nname: bundle\n---\nA collection.\n");
  skill(global() / "bundle" / "inner", "Inner body.\n");
  // The broken name is read as plain text, so the row is called "[oops" and not oops after its
  // folder. It is reported as off although it lies in the enabled folder.
  skill(global() / "oops", "---\nname: [oops\ndescription: Broken name\n---\nBody.\n");
  // The byte E9 followed by a line break is not valid UTF-8. Since the text cannot be read, the
  // row takes the name of the folder.
  skill(global() / "latin", "---\ndescription: caf\xE9\n---\nBody.\n");
  // A leading hyphen makes a name invalid, and skills in the disabled folder are checked in the
  // same way as enabled ones.
  skill(disabled() / "off-oops", "---\nname: -off\n---\nBody.\n");
  // (name, enabled, warning) of every row, in the overview's order.
  std::vector<std::string> rows;
  const Json overview = ok("skills_overview");
  for (const Json& row : overview["skills"]) {
    rows.push_back(row["name"].get<std::string>() +
                   (row["enabled"].get<bool>() ? " on " : " off ") +
                   (row["warning"].is_null() ? "-" : row["warning"].get<std::string>()));
  }
  // The order is by the bytes of the name, not by folder or state: the hyphen (45) sorts before
  // the bracket (91), and both before the small letters (from 97).
  EXPECT_EQ(rows, (std::vector<std::string>{"-off off invalid_name", "[oops off invalid_name",
                                            "bundle on wrapper_repo", "good on -",
                                            "hollow on empty_shell", "latin off unreadable"}));
}

TEST_F(SkillsCommandsTest, SwitchingMovesBetweenTheTwoGlobalFolders) {
  skill(global() / "lint", "---\ndescription: Lint it\n---\nRun the linter.\n");
  // This skill is in neither global folder, which is what the refusals below depend on.
  skill(project_skills() / "only-here", "Project body.\n");
  ok("skills_set_enabled", Json{{"name", "lint"}, {"enabled", false}});
  // Switching off moves the whole folder, so the old place must be empty afterwards; a copy would
  // leave the skill in both.
  EXPECT_TRUE(stdfs::exists(disabled() / "lint" / "SKILL.md"));
  EXPECT_FALSE(stdfs::exists(global() / "lint"));
  // The disabled skill stays in the list. Rows are sorted by name across scopes, so here a global
  // row precedes the project one.
  EXPECT_EQ(rows(in_project(Json::object())),
            (std::vector<std::string>{"lint global off", "only-here project on"}));

  struct Case {
    std::string_view name;
    std::string skill;
    bool enabled;
    std::string message;
  };
  // Only the global folders are searched. Switching off looks for only-here in the enabled folder
  // and switching on looks in the disabled one; it is in neither, so each refusal names the folder
  // that was searched.
  const Case cases[] = {
      {"off, only in the project", "only-here", false, "技能 'only-here' 不在启用区"},
      {"on, already on", "only-here", true, "技能 'only-here' 不在禁用区"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failed("skills_set_enabled", Json{{"name", c.skill}, {"enabled", c.enabled}}),
              c.message);
  }

  ok("skills_set_enabled", Json{{"name", "lint"}, {"enabled", true}});
  EXPECT_TRUE(stdfs::exists(global() / "lint" / "SKILL.md"));
  // The disabled folder already holds an item of that name: nothing moves.
  stdfs::create_directories(disabled() / "lint");
  // An empty folder at the destination already blocks the move, and the message ends with its full
  // path.
  EXPECT_EQ(failed("skills_set_enabled", Json{{"name", "lint"}, {"enabled", false}}),
            "目标已存在同名技能：" + (disabled() / "lint").string());
  // The refused switch must leave the skill where it was, so it is still enabled.
  EXPECT_TRUE(stdfs::exists(global() / "lint" / "SKILL.md"));
}

TEST_F(SkillsCommandsTest, DeleteRemovesOnlyManagedSkillsAndTouchesNothingOutside) {
  const stdfs::path documents = home() / "Documents";
  // This folder holds a proper SKILL.md, so a refusal below cannot be explained by a missing skill
  // file; only its place is wrong.
  skill(documents, "---\ndescription: mine\n---\nNot a managed skill.\n");
  std::ofstream(documents / "letter.txt") << "keep me";
  stdfs::create_directories(global());
  // The link lies inside the managed folder but leads out of it. A check on the written path alone
  // would accept it and could delete the documents.
  stdfs::create_directory_symlink(documents, global() / "linked");
  // Deleting a skill by its SKILL.md removes the folder around it. For this file that folder would
  // be the root with all global skills.
  std::ofstream(global() / "SKILL.md") << "A file straight in the root.";
  const stdfs::path plugin_skill =
      skill(engine_home() / "plugins" / "installed" / "m" / "p" / "skills" / "s", "Body.\n");
  const std::string refused = "仅可删除 kelvane 托管的技能（全局/项目目录）";
  struct Case {
    std::string_view name;
    std::string source;
    std::string message;
  };
  // The skills folder lies three levels below HOME (.config, kelvane, skills), so three steps up
  // and then Documents reach the folder outside. The later cases try the link, its target and
  // several spellings of the root itself, which must never count as a skill.
  const Case cases[] = {
      {"dot-dot out of the skills folder", (global() / ".." / ".." / ".." / "Documents").string(),
       refused},
      {"dot-dot to a SKILL.md outside",
       (global() / ".." / ".." / ".." / "Documents" / "SKILL.md").string(), refused},
      {"a link to a folder outside", (global() / "linked" / "SKILL.md").string(), refused},
      {"the link itself", (global() / "linked").string(), refused},
      {"the managed root", global().string(), refused},
      {"a SKILL.md straight in the root", (global() / "SKILL.md").string(), refused},
      {"the root with a trailing dot", (global() / ".").string(), refused},
      {"outside every managed folder", (documents / "SKILL.md").string(), refused},
      {"a plugin's skill", plugin_skill.string(), "插件技能请通过插件市场管理"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failed("skills_delete", Json{{"sourcePath", c.source}}), c.message);
  }
  // The right message is not enough: these checks show that no refused call removed anything
  // before answering.
  EXPECT_EQ(read(documents / "letter.txt"), "keep me");
  EXPECT_TRUE(stdfs::exists(documents / "SKILL.md"));
  EXPECT_TRUE(stdfs::is_symlink(global() / "linked"));
  EXPECT_TRUE(stdfs::exists(global() / "SKILL.md"));
  EXPECT_TRUE(stdfs::exists(plugin_skill));

  // The path given to the command is that of SKILL.md, yet the whole folder goes, including the
  // additional notes.md.
  const stdfs::path folder_skill = skill(global() / "gone", "Body.\n");
  std::ofstream(global() / "gone" / "notes.md") << "extra";
  ok("skills_delete", Json{{"sourcePath", folder_skill.string()}});
  EXPECT_FALSE(stdfs::exists(global() / "gone"));
  // A single Markdown file is also a skill. Here only the file is deleted, not the folder around
  // it.
  const stdfs::path command = project_skills() / "cmd.md";
  stdfs::create_directories(project_skills());
  std::ofstream(command) << "A command.";
  // The same path is refused first and accepted next. A project's folder is managed only while
  // workingDir names that project.
  EXPECT_EQ(failed("skills_delete", Json{{"sourcePath", command.string()}}), refused);
  ok("skills_delete", in_project(Json{{"sourcePath", command.string()}}));
  EXPECT_FALSE(stdfs::exists(command));
  EXPECT_TRUE(stdfs::exists(global()));
}

TEST_F(SkillsCommandsTest, ImportCopiesWhatInspectParsed) {
  const stdfs::path picked = home() / "picked";
  // The folder name and the declared name differ on purpose: the import must use x. The command in
  // backquotes after the exclamation mark is what makes the skill count as executable.
  skill(picked / "folder-name", "---\nname: x\ndescription: The x skill\n---\nRun !`date`.\n");
  stdfs::create_directories(picked / "folder-name" / "scripts");
  std::ofstream(picked / "folder-name" / "scripts" / "run.sh") << "echo hi";
  skill(picked / "bundle", "---\nname: bundle\n---\nA collection.\n");
  skill(picked / "bundle" / "inner", "Inner body.\n");
  // Built like bundle, with a skill in a subfolder, but this one has a description. That makes it
  // a skill in its own right, and it may be imported.
  skill(picked / "described", "---\nname: described\ndescription: A whole one\n---\nBody.\n");
  skill(picked / "described" / "part", "Part body.\n");
  skill(picked / "hollow", "---\nname: hollow\ndescription: nothing\n---\n   \n");
  std::ofstream(picked / "Command.md") << "---\nname: tidy\n---\nTidy up.\n";

  // Inspecting only parses. The skill is still outside the managed folders, so its scope is
  // external and it is not enabled.
  const Json inspected =
      ok("skills_inspect", Json{{"sourcePath", (picked / "folder-name").string()}});
  EXPECT_EQ(inspected["name"], "x");
  EXPECT_EQ(inspected["scope"], "external");
  EXPECT_EQ(inspected["executable"], true);
  EXPECT_EQ(inspected["enabled"], false);

  const Json imported =
      ok("skills_import",
         Json{{"scope", "global"}, {"sourcePath", (picked / "folder-name").string()}});
  // The destination is named after the declared name x, not after folder-name.
  EXPECT_EQ(imported["source_path"], (global() / "x" / "SKILL.md").string());
  EXPECT_EQ(imported["scope"], "global");
  EXPECT_EQ(imported["enabled"], true);
  // Files in subfolders come along, not just SKILL.md.
  EXPECT_EQ(read(global() / "x" / "scripts" / "run.sh"), "echo hi");
  ok("skills_import", Json{{"scope", "global"}, {"sourcePath", (picked / "described").string()}});
  EXPECT_TRUE(stdfs::exists(global() / "described" / "part" / "SKILL.md"));
  // A lone Markdown file also goes by its declared name: Command.md becomes tidy.md, straight in
  // the project's skills folder, which is therefore its skill_dir. Nothing in this test created
  // that folder, so the import has to.
  const Json single =
      ok("skills_import",
         in_project(Json{{"scope", "project"}, {"sourcePath", (picked / "Command.md").string()}}));
  EXPECT_EQ(single["source_path"], (project_skills() / "tidy.md").string());
  EXPECT_EQ(single["skill_dir"], project_skills().string());

  // A folder of another skill's name sits where the import would go: it is not written over.
  skill(global() / "fresh", "---\nname: unrelated\n---\nKeep.\n");
  std::ofstream(picked / "fresh.md") << "---\nname: fresh\n---\nNew.\n";
  stdfs::create_directories(picked / "f");
  // The destination folder fresh holds a skill that calls itself unrelated. Comparing declared
  // names alone would find no clash, so the folder itself must be checked as well.
  skill(picked / "f" / "fresh", "---\nname: fresh\ndescription: new\n---\nNew.\n");

  struct Case {
    std::string_view name;
    std::string scope;
    stdfs::path source;
    std::string message;
  };
  // Each source fails for one reason. The picked folder has skills below it but no SKILL.md of its
  // own, and the last three use a source that was imported without trouble above, so only the
  // scope is wrong.
  const Case cases[] = {
      {"a collection", "global", picked / "bundle",
       "所选目录是一个技能合集，子目录里才是各个技能。请逐个选择含 SKILL.md "
       "的子目录导入，或把它们直接放进技能目录。"},
      {"no body", "global", picked / "hollow",
       "SKILL.md 没有正文，无法作为技能使用。请写入技能内容后再导入。"},
      {"the same name again", "global", picked / "folder-name", "已存在同名技能：x"},
      {"another skill's folder at the destination", "global", picked / "f" / "fresh",
       "已存在同名技能：fresh"},
      {"a folder without SKILL.md", "global", picked, "所选目录内没有 SKILL.md"},
      {"not Markdown", "global", picked / "folder-name" / "scripts" / "run.sh",
       "不是有效的技能路径（需为技能目录、SKILL.md 或 .md 文件）"},
      {"to the plugins", "plugin", picked / "folder-name", "不能导入到插件目录"},
      {"to outside", "external", picked / "folder-name", "不能导入到外部目录"},
      {"no project", "project", picked / "folder-name", "无活动项目，无法导入到项目"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failed("skills_import", Json{{"scope", c.scope}, {"sourcePath", c.source.string()}}),
              c.message);
  }
  // The refused import must leave the other skill's file unchanged to the byte.
  EXPECT_EQ(read(global() / "fresh" / "SKILL.md"), "---\nname: unrelated\n---\nKeep.\n");
}

TEST_F(SkillsCommandsTest, OtherAgentsSkillsNotYetCopiedAreOffered) {
  // Also present in the global folder below, so it must not be offered again. zeta is created
  // before alpha to show that the answer is sorted.
  skill(home() / ".claude" / "skills" / "shared", "---\ndescription: s\n---\nBody.\n");
  skill(home() / ".claude" / "skills" / "zeta", "---\ndescription: z\n---\nBody.\n");
  skill(home() / ".claude" / "skills" / "alpha", "---\ndescription: a\n---\nBody.\n");
  skill(home() / ".cursor" / "skills" / "cur", "Body.\n");
  // This folder exists but holds no skills, so it must not produce a group.
  stdfs::create_directories(home() / ".trae" / "skills");
  // The text differs from the other agent's copy: a skill counts as already copied by its name,
  // not by its content.
  skill(global() / "shared", "Body.\n");
  const Json groups = ok("skills_discoverable");
  // An ASSERT, because the lines below index into the groups and would make no sense with fewer.
  ASSERT_EQ(groups.size(), 2U) << vintrel::json::dump(groups);
  EXPECT_EQ(groups[0]["tool"], "Claude Code");
  EXPECT_EQ(groups[0]["path"], (home() / ".claude" / "skills").string());
  ASSERT_EQ(groups[0]["skills"].size(), 2U);
  EXPECT_EQ(groups[0]["skills"][0]["name"], "alpha");
  EXPECT_EQ(groups[0]["skills"][1]["name"], "zeta");
  EXPECT_EQ(groups[0]["skills"][1]["scope"], "external");
  EXPECT_EQ(groups[1]["tool"], "Cursor");
}

TEST_F(SkillsCommandsTest, OpenDirCreatesTheFolderAndHandsItToTheOpener) {
  // The folder does not exist yet, so the command has to create it before handing it over. Success
  // is answered with null.
  EXPECT_EQ(ok("skills_open_dir", Json{{"scope", "global"}}), nullptr);
  EXPECT_TRUE(stdfs::is_directory(global()));
  ASSERT_EQ(platform_.opened().size(), 1U);
  EXPECT_EQ(platform_.opened()[0].path, global().string());
  struct Case {
    std::string scope;
    std::string message;
  };
  const Case cases[] = {
      {"project", "无活动项目"},
      {"external", "外部目录不支持从此处打开"},
      {"plugin", "插件技能目录请从插件市场打开"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(failed("skills_open_dir", Json{{"scope", c.scope}}), c.message);
  }
  // Still the one folder from the first call: a refused scope must not reach the opener.
  EXPECT_EQ(platform_.opened().size(), 1U);
}

}  // namespace
}  // namespace kelvane::skills_commands
