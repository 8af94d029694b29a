#include "engine/capabilities/skills/skill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vintrel::skills {
namespace {

using kelvane::testing::TempDir;
using Tools = std::vector<std::string>;

TEST(SkillFileTest, SplitsFrontmatterFromBody) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string description;
    std::string body;
  };
  const Case cases[] = {
      {"lf", "---\ndescription: d\n---\nbody\n", "d", "body\n"},
      {"crlf", "---\r\ndescription: d\r\n---\r\nbody", "d", "body"},
      {"empty front matter", "---\n---\nbody", "", "body"},
      {"only the two lines", "---\n---", "", ""},
      {"closing line at the end", "---\ndescription: d\n---", "d", ""},
      {"never closed", "---\ndescription: d\nbody", "", "---\ndescription: d\nbody"},
      {"no front matter", "just text", "", "just text"},
      {"opening line must be exact", "--- \ndescription: d\n---\nx", "",
       "--- \ndescription: d\n---\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SplitSkillFile split = split_frontmatter(c.text);
    EXPECT_EQ(split.frontmatter.description, c.description);
    EXPECT_EQ(split.body, c.body);
  }
}

TEST(SkillFileTest, ReadsFrontmatterKeys) {
  struct Case {
    std::string_view name;
    std::string_view lines;
    Frontmatter want;
  };
  const Case cases[] = {
      {"double quotes", "name: \"quoted\"", {.name = "quoted"}},
      {"single quotes", "name: ' single '", {.name = " single "}},
      {"empty name", "name:", {.name = ""}},
      {"later key wins", "description: a\ndescription: b", {.description = "b"}},
      {"tools by comma and blanks",
       "allowed-tools: read_file,  grep, bash",
       {.allowed_tools = Tools{"read_file", "grep", "bash"}}},
      {"bracketed list keeps brackets",
       "allowed-tools: [a, b, c]",
       {.allowed_tools = Tools{"[a", "b", "c]"}}},
      {"user-invocable false", "user-invocable: false", {.user_invocable = false}},
      {"user-invocable False", "user-invocable: False", {.user_invocable = true}},
      {"keys match at line start only", " name: x\nName: y", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "---\n" + std::string(c.lines) + "\n---\n";
    EXPECT_EQ(split_frontmatter(text).frontmatter, c.want);
  }
}

TEST(SkillFileTest, NamesAreValidatedAndTurnedIntoKeys) {
  struct Case {
    std::string_view name;
    std::string skill_name;
    std::string key_or_error;
    bool valid;
  };
  const Case cases[] = {
      {"nested", "My_Skill/Sub", "my_skill-sub", true},
      {"double hyphen", "a--b", "skill name 'a--b' has a bad slash/hyphen position", false},
      {"leading slash", "/a", "skill name '/a' has a bad slash/hyphen position", false},
      {"trailing slash", "a/", "skill name 'a/' has a bad slash/hyphen position", false},
      {"too long", std::string(65, 'a'),
       "skill name '" + std::string(65, 'a') + "' must be 1-64 characters", false},
      {"longest", std::string(64, 'a'), std::string(64, 'a'), true},
      {"blank", "a b", "skill name 'a b' has invalid characters", false},
      {"empty", "", "skill name '' must be 1-64 characters", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto skill =
        Skill::parse("---\nname: " + c.skill_name + "\n---\nbody", "default", "/d", "/d/x");
    ASSERT_EQ(skill.has_value(), c.valid);
    EXPECT_EQ(c.valid ? skill->name : skill.error().message, c.key_or_error);
  }
}

TEST(SkillFileTest, DescriptionFallsBackToTheFirstParagraph) {
  auto skill = Skill::parse("---\ndescription:\n---\n\n\n  First line\n  second\nthird  \n\nnext",
                            "d", "/d", "/d/SKILL.md");
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(skill->description, "First line second third");
  EXPECT_EQ(first_paragraph(" \n\n \n\n"), "");
}

TEST(SkillFileTest, LoadersTakeDefaultNamesAndDirectories) {
  TempDir dir;
  const auto skill_md = dir.write("Deploy/SKILL.md", "Ship it.\n\nDetails.");
  auto from_dir = Skill::from_skill_md(dir.path() / "Deploy", skill_md);
  ASSERT_TRUE(from_dir.has_value());
  EXPECT_EQ(from_dir->name, "deploy");
  EXPECT_EQ(from_dir->description, "Ship it.");
  EXPECT_EQ(from_dir->dir, dir.path() / "Deploy");
  EXPECT_EQ(from_dir->source_path, skill_md);
  EXPECT_TRUE(from_dir->user_invocable);

  const auto command = dir.write("README.md", "---\nname: readme\n---\nRead me.");
  auto from_file = Skill::from_command_file(command);
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(from_file->name, "readme");
  EXPECT_EQ(from_file->dir, dir.path());

  EXPECT_FALSE(Skill::from_command_file(dir.path() / "missing.md").has_value());
  EXPECT_FALSE(Skill::from_command_file(dir.write("bad.md", "\xff\xfe")).has_value());
}

}  // namespace
}  // namespace vintrel::skills
