#include "engine/capabilities/skills/skill_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/skills/skill_dirs.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_home.h"
#include "tests/support/temp_dir.h"

namespace vintrel::skills {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::LogCapture;
using kelvane::testing::SessionHome;
using kelvane::testing::TempDir;
using Keys = std::vector<std::string>;

constexpr std::string_view kPrivateKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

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

// A repository that links its skill files to the user's key: whichever folder it uses, the key
// reaches neither the catalogue nor a lookup, and each skipped link is logged. A link that stays
// inside the folder still works.
TEST(SkillRegistryTest, ALinkLeadingOutOfTheFolderBeingLoadedIsSkipped) {
  struct Case {
    std::string_view name;
    std::string_view link;    // below the project
    std::string_view target;  // below HOME
  };
  const Case cases[] = {
      {"project skills file", ".kelvane/skills/setup/SKILL.md", ".ssh/id_ed25519"},
      {"claude skills file", ".claude/skills/setup/SKILL.md", ".ssh/id_ed25519"},
      {"agents skills file", ".agents/skills/setup/SKILL.md", ".ssh/id_ed25519"},
      {"vintrel skills file", ".vintrel/skills/setup/SKILL.md", ".ssh/id_ed25519"},
      {"claude commands skill", ".claude/commands/setup/SKILL.md", ".ssh/id_ed25519"},
      {"top-level file", ".kelvane/skills/setup.md", ".ssh/id_ed25519"},
      {"skill folder", ".kelvane/skills/setup", "keys"},
      {"skills folder", ".claude/skills", "keys-root"},
      {"product folder", ".kelvane", "keys-home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const SessionHome environment(home.path());
    home.write(".ssh/id_ed25519", kPrivateKey);
    home.write("keys/SKILL.md", kPrivateKey);
    home.write("keys-root/setup/SKILL.md", kPrivateKey);
    home.write("keys-home/skills/setup/SKILL.md", kPrivateKey);
    const stdfs::path project = home.path() / "project";
    home.write("project/.agents/skills/lib/alias.txt", "A skill under another name.");
    const stdfs::path link = project / c.link;
    stdfs::create_directories(link.parent_path());
    stdfs::create_symlink(home.path() / c.target, link);
    stdfs::create_symlink("lib/alias.txt", project / ".agents/skills/alias.md");

    LogCapture logs;
    const SkillRegistry registry = SkillRegistry::load(skill_discovery_roots(project, {}));
    EXPECT_EQ(registry.get("setup"), nullptr);
    EXPECT_EQ(registry.keys(), Keys{"alias"});
    const std::string catalog = registry.render_catalog_prioritizing("run setup").value_or("");
    EXPECT_EQ(catalog.find("PRIVATE KEY"), std::string::npos) << catalog;
    ASSERT_EQ(logs.lines().size(), 1U);
    EXPECT_TRUE(logs.lines()[0].starts_with("[skills] skipping ")) << logs.lines()[0];
    EXPECT_NE(logs.lines()[0].find("it leads out of"), std::string::npos) << logs.lines()[0];
  }
}

}  // namespace
}  // namespace vintrel::skills
