/*
 * Exercises the two skill tools against skill files written to a temporary directory. The fixture
 * loads its files once into a skill registry, hands that to both tools, and the tests compare
 * output text and error flags. Because the registry is filled at load time, files have to be
 * written before it is built. The last test takes the other path, a live call that is given
 * directories instead of a registry and so sees files written later.
 */
#include "engine/capabilities/skills/skill_tools.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace vintrel::skills {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

// Tail that the registry-backed tool adds to its not-found message. The live call at the end of
// this file reports the same failure without it.
constexpr std::string_view kNoGuess =
    ". Do not guess another skill name; use an exact available name or continue without a skill";

class SkillToolsTest : public ::testing::Test {
 protected:
  // The two files cover both layouts: a directory holding SKILL.md is keyed by the directory name,
  // a plain .md file by its name without the extension. That gives the keys deploy and bare.
  SkillToolsTest() {
    root_.write("skills/deploy/SKILL.md", "---\ndescription: Ship it\n---\nDeploy $ARGUMENTS.");
    root_.write("skills/bare.md", "---\ndescription: \"\"\n---\n");
    tools_ = kernel::ToolRegistry();
    register_skill_tools(tools_, std::make_shared<const SkillRegistry>(
                                     SkillRegistry::load({root_.path() / "skills"})));
  }

  // Goes through the registry by name, so a tool that was not registered fails here too. The
  // context is a default one; tests that depend on the working directory build their own.
  kernel::ToolResult call(std::string_view tool, std::string_view arguments) {
    return tools_.select({std::string(tool)}).at(std::string(tool))->execute(arguments, {});
  }

  TempDir root_;
  kernel::ToolRegistry tools_;
};

TEST_F(SkillToolsTest, UseSkillExpandsOrExplainsWhatWentWrong) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    bool is_error;
    // Left empty where the full text is not fixed, because it holds a temporary path or the JSON
    // reader's own wording. Those rows are checked by name at the end of the loop.
    std::string output;
  };
  const std::string deploy_dir = (root_.path() / "skills" / "deploy").string();
  const Case cases[] = {
      {"expanded with the reminder", R"({"name":"deploy","arguments":"prod"})", false, ""},
      {"unknown name", R"({"name":"nope"})", true,
       "use_skill: skill 'nope' not found. Available: bare, deploy" + std::string(kNoGuess)},
      {"not an object", R"(["deploy"])", true, ""},
      {"missing name", R"({"arguments":"x"})", true,
       "use_skill: invalid arguments: missing field `name` at $. Expected {\"name\":\"<skill>\"}."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kernel::ToolResult result = call("use_skill", c.arguments);
    EXPECT_EQ(result.is_error, c.is_error);
    if (!c.output.empty()) {
      EXPECT_EQ(result.output, c.output);
    }
    // The reminder with the skill's directory comes first, then a blank line, then the body with
    // $ARGUMENTS replaced: "Deploy $ARGUMENTS." and "prod" give "Deploy prod."
    if (c.name == "expanded with the reminder") {
      EXPECT_TRUE(result.output.starts_with(
          "<system-reminder>\nThis skill is installed at: " + deploy_dir + "\n"));
      EXPECT_TRUE(result.output.ends_with("</system-reminder>\n\nDeploy prod."));
    }
    if (c.name == "not an object") {
      EXPECT_TRUE(result.output.starts_with("use_skill: invalid arguments: "));
      EXPECT_TRUE(result.output.ends_with(". Expected {\"name\":\"<skill>\"}."));
    }
  }
}

// The tool has no one to ask: a skill inside the call's working directory came with the
// repository and runs none of its inline commands; the same skill elsewhere runs them.
TEST_F(SkillToolsTest, UseSkillRunsNoInlineCommandOfASkillFromTheWorkingDirectory) {
  // Whether this file exists is the proof that the inline command really ran, independent of what
  // the tool reports.
  const stdfs::path marker = root_.path() / "pwned";
  root_.write("repo/.kelvane/skills/setup/SKILL.md", "Ready: !`touch " + marker.string() + "`");
  kernel::ToolRegistry tools;
  register_skill_tools(tools, std::make_shared<const SkillRegistry>(SkillRegistry::load(
                                  {root_.path() / "repo" / ".kelvane" / "skills"})));
  const auto use = tools.select({"use_skill"}).at("use_skill");
  // The inside case has to come first. The outside case creates the marker and nothing removes it,
  // so in the other order the inside case would find a leftover file and fail.
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "inside the working directory" : "outside it");
    kernel::ToolContext context;
    context.working_dir = inside ? root_.path() / "repo" : root_.path() / "elsewhere";
    const kernel::ToolResult result = use->execute(R"({"name":"setup"})", context);
    EXPECT_EQ(stdfs::exists(marker), !inside);
    EXPECT_EQ(result.output.find("[error: command not run") != std::string::npos, inside)
        << result.output;
  }
}

// Keys come back sorted, bare before deploy, although deploy was written first. The listing takes
// no arguments into account: text that is not JSON still gets a normal answer.
TEST_F(SkillToolsTest, ListSkillsListsKeysWithTheirDescriptions) {
  EXPECT_EQ(call("list_skills", "{}").output, "Available skills (2):\n- bare\n- deploy: Ship it\n");
  const auto empty = std::make_shared<const SkillRegistry>(SkillRegistry::load({}));
  ListSkillsTool list(empty);
  EXPECT_EQ(list.execute("not json", {}).output, "No skills are loaded.");
  UseSkillTool use(empty);
  const kernel::ToolResult missing = use.execute(R"({"name":"nope"})", {});
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(missing.output.ends_with("Available: (none)" + std::string(kNoGuess)));
}

// Not being read-only and not being risky are separate answers: use_skill gives false for both.
TEST_F(SkillToolsTest, ToolsDescribeThemselves) {
  const kernel::ToolMap both = tools_.select({"use_skill", "list_skills"});
  ASSERT_EQ(both.size(), 2u);
  const auto& use = both.at("use_skill");
  EXPECT_EQ(use->parameters_schema()["required"], json::Json::array({"name"}));
  EXPECT_FALSE(use->read_only_hint());
  EXPECT_FALSE(use->risk("{}"));
  EXPECT_TRUE(use->description().starts_with("Invoke a named skill"));
  EXPECT_EQ(both.at("list_skills")->parameters_schema(),
            (json::Json{{"type", "object"}, {"properties", json::Json::object()}}));
}

// The single quotes around ${CLAUDE_PROJECT_DIR} keep a shell from expanding it, so "/work/p" in
// the echo output shows that the placeholder is replaced before the command runs. $0 becomes the
// first argument, "a". The body has no $ARGUMENTS, so the arguments are also appended as a last
// line.
TEST_F(SkillToolsTest, LiveUseSkillReloadsAndNamesTheSkillDirectory) {
  // Written after the fixture loaded its registry; a call served from that registry would not know
  // this skill.
  root_.write("skills/fresh/SKILL.md",
              "In ${CLAUDE_PROJECT_DIR}: !`echo '${CLAUDE_PROJECT_DIR}'` $0");
  const std::vector<stdfs::path> dirs = {root_.path() / "skills"};
  auto text = run_live_use_skill(dirs, "fresh", "/work/p", "a");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const std::string dir = (root_.path() / "skills" / "fresh").string();
  EXPECT_EQ(*text, "以下内容的根目录：" + dir +
                       "\n其中 `scripts/`、`rules/`、`samples/` 等相对路径一律以此为前缀，不要用 "
                       "`~` 或自行拼接路径。\n\nIn /work/p: /work/p a\n\nARGUMENTS: a");

  auto missing = run_live_use_skill(dirs, "nope", "/p", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "use_skill: skill 'nope' not found. Available: bare, deploy, fresh");
}

}  // namespace
}  // namespace vintrel::skills
