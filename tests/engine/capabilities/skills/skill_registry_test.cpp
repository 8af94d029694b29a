#include "engine/capabilities/skills/skill_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vintrel::skills {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;
using Keys = std::vector<std::string>;

TEST(SkillRegistryTest, ScansTopLevelFilesAndSkillDirectories) {
  TempDir root;
  const stdfs::path skills = root.path() / "skills";
  root.write("skills/README.md", "Read me first.");
  root.write("skills/notes.txt", "not a skill");
  root.write("skills/nested/deeper.md", "ignored: not at the top");
  root.write("skills/nested/inner/SKILL.md", "Inner skill.");
  root.write("skills/withskill/SKILL.md", "Outer.");
  root.write("skills/withskill/child/SKILL.md", "Never reached: its parent is a skill.");
  root.write("skills/bad/SKILL.md", "---\nname: a--b\n---\nInvalid name.");
  root.write("skills/empty-name/SKILL.md", "---\nname:\n---\nx");
  // Eight levels below the root are searched, the ninth is not.
  root.write("skills/1/2/3/4/5/6/7/8/deep8/SKILL.md", "At depth eight.");
  root.write("skills/1/2/3/4/5/6/7/8/9/deep9/SKILL.md", "Too deep.");

  const SkillRegistry registry = SkillRegistry::load({skills});
  EXPECT_EQ(registry.keys(), (Keys{"deep8", "inner", "readme", "withskill"}));
  EXPECT_EQ(registry.get("readme")->description, "Read me first.");
}

TEST(SkillRegistryTest, CommandsDirectoriesRegisterOnlySkillDirectories) {
  TempDir root;
  root.write("commands/top.md", "A command file.");
  root.write("commands/tool/SKILL.md", "A skill inside commands.");
  EXPECT_EQ(SkillRegistry::load({root.path() / "commands"}).keys(), Keys{"tool"});
}

TEST(SkillRegistryTest, LaterSkillsReplaceEarlierOnesWithTheSameKey) {
  TempDir project;
  project.write(".claude/skills/review/SKILL.md", "From claude.");
  project.write(".kelvane/skills/review/SKILL.md", "From kelvane.");
  project.write("same/Review/SKILL.md", "Upper.");
  project.write("same/review/SKILL.md", "Lower.");
  const SkillRegistry registry =
      SkillRegistry::load({project.path() / ".claude/skills", project.path() / ".kelvane/skills"});
  EXPECT_EQ(registry.get("review")->description, "From kelvane.");
  // Within one directory the entry later in sort order wins.
  EXPECT_EQ(SkillRegistry::load({project.path() / "same"}).get("review")->description, "Lower.");
}

TEST(SkillRegistryTest, LooksUpByExactKeyOrWithTheSkillsPrefix) {
  TempDir root;
  root.write("s/deploy/SKILL.md", "Deploy.");
  root.write("s/plain/SKILL.md", "---\ndescription: \"\"\n---\n");
  const SkillRegistry registry = SkillRegistry::load({root.path() / "s", root.path() / "missing"});
  struct Case {
    std::string_view name;
    bool found;
  };
  for (const Case& c : {Case{"deploy", true}, Case{"skills:deploy", true}, Case{"Deploy", false},
                        Case{"skills:Deploy", false}, Case{"dep", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry.get(c.name) != nullptr, c.found);
  }
  using Listed = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(registry.list(), (Listed{{"deploy", "Deploy."}, {"plain", ""}}));
  EXPECT_TRUE(SkillRegistry::load({}).empty());
}

}  // namespace
}  // namespace vintrel::skills
