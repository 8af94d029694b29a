#include "engine/capabilities/skills/skill_dirs.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace vintrel::skills {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::ScopedEnv;
using Paths = std::vector<stdfs::path>;

TEST(SkillDirsTest, StandardDirectoriesComeInTheirFixedOrder) {
  const capabilities::ProductDirs dirs("/d", ".vintrel");
  EXPECT_EQ(standard_skill_dirs("/h", "/p", dirs),
            (Paths{"/h/.claude/commands", "/d/commands", "/h/.claude/skills", "/h/.agents/skills",
                   "/d/skills", "/p/.claude/commands", "/p/.vintrel/commands", "/p/.claude/skills",
                   "/p/.agents/skills", "/p/.vintrel/skills"}));
}

TEST(SkillDirsTest, SessionRootsEndWithTheEngineAndProjectSkills) {
  const ScopedEnv home("VINTREL_HOME", "/e");
  EXPECT_EQ(engine_skills_dir(), stdfs::path("/e/skills"));
  EXPECT_EQ(plugin_home(), stdfs::path("/e/plugins"));
  EXPECT_EQ(project_skills_dir("/p"), stdfs::path("/p/.kelvane/skills"));
  EXPECT_TRUE(plugin_asset_dirs().empty());

  const Paths roots = skill_discovery_roots("/p");
  EXPECT_EQ(roots, (Paths{"/e/.claude/commands", "/e/.vintrel/commands", "/e/.claude/skills",
                          "/e/.agents/skills", "/e/.vintrel/skills", "/p/.claude/commands",
                          "/p/.vintrel/commands", "/p/.claude/skills", "/p/.agents/skills",
                          "/p/.vintrel/skills", "/e/skills", "/p/.kelvane/skills"}));

  const SkillSearchDirs with_project = skill_search_dirs(stdfs::path("/p"));
  EXPECT_EQ(with_project.roots, roots);
  EXPECT_EQ(with_project.project_dir, stdfs::path("/p/.kelvane/skills"));
  EXPECT_EQ(with_project.global_dir, stdfs::path("/e/skills"));
  EXPECT_EQ(with_project.disabled_dir, stdfs::path("/e/skills-disabled"));
  EXPECT_EQ(with_project.plugin_home, stdfs::path("/e/plugins"));

  const SkillSearchDirs without = skill_search_dirs(std::nullopt);
  EXPECT_EQ(without.roots, (Paths{"/e/.claude/commands", "/e/.vintrel/commands",
                                  "/e/.claude/skills", "/e/.vintrel/skills", "/e/skills"}));
  EXPECT_FALSE(without.project_dir.has_value());
}

TEST(SkillDirsTest, AnEmptyEngineHomeFallsBackToTheApplicationDataDirectory) {
  // Taken as a path, the empty value would make every skill root relative to whatever the
  // working directory is, so a session could load another folder's skills.
  const ScopedEnv user_home("HOME", "/u");
  const ScopedEnv home("VINTREL_HOME", "");
  const stdfs::path app = "/u/.config/kelvane";
  EXPECT_EQ(engine_skills_dir(), app / "skills");
  EXPECT_EQ(plugin_home(), app / "plugins");
  const Paths roots = skill_discovery_roots("/p");
  ASSERT_EQ(roots.size(), 12U);
  EXPECT_EQ(roots.front(), app / ".claude/commands");
  EXPECT_EQ(roots[1], app / ".vintrel/commands");
  EXPECT_EQ(roots[10], app / "skills");
  EXPECT_EQ(skill_search_dirs(std::nullopt).disabled_dir, app / "skills-disabled");
}

}  // namespace
}  // namespace vintrel::skills
