#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/capabilities/skills/skill.h"
#include "tests/support/temp_dir.h"

namespace vintrel::skills {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::TempDir;

Skill skill_with(std::string body, stdfs::path dir = "/skills/x",
                 stdfs::path source = "/skills/x.md") {
  return Skill{.name = "x",
               .body = std::move(body),
               .dir = std::move(dir),
               .source_path = std::move(source)};
}

TEST(SkillExpansionTest, FillsPlaceholdersAndAddsTheArgumentsSuffix) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view arguments;
    std::string want;
  };
  const Case cases[] = {
      {"no placeholders gets the suffix", "Tidy up.\n\n", "tidy the tests",
       "Tidy up.\n\nARGUMENTS: tidy the tests"},
      {"$ARGUMENTS in place", "Do $ARGUMENTS now", "  a  b ", "Do   a  b  now"},
      {"blank arguments kept as given", "[$ARGUMENTS]", "  ", "[  ]"},
      {"blank arguments add no suffix", "Plain", " ", "Plain"},
      {"positional", "$0 $ARGUMENTS[1] $2 $ARGUMENTS[2]", "a b", "a b $2 $ARGUMENTS[2]"},
      {"only $0 still gets the suffix", "$0 ", "a b", "a\n\nARGUMENTS: a b"},
      {"a price stays", "Costs $5.", "a b", "Costs $5.\n\nARGUMENTS: a b"},
      {"longest digit run", "$10 $1", "a b c d e f g h i j k",
       "k b\n\nARGUMENTS: a b c d e f g h i j k"},
      {"bracket without digits", "$ARGUMENTS[x]", "q", "q[x]"},
      {"ids", "${CLAUDE_SKILL_DIR}/s ${CLAUDE_SESSION_ID}.", "", "/skills/x/s sid."},
      {"unicode white space splits", "$1", "a\u3000b", "b\n\nARGUMENTS: a\u3000b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skill_with(c.body).expand(c.arguments, "sid"), c.want);
  }
}

TEST(SkillExpansionTest, RunsInlineCommandsOnce) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"output replaces the command", "Head: !`printf 'abc\\n\\n'` end", "Head: abc end"},
      {"failure adds the trimmed error", "!`printf out; echo '  bad thing  ' >&2; exit 1`",
       "out\nbad thing"},
      {"error output of a success is dropped", "!`echo ok; echo noise >&2`", "ok"},
      {"output is never run", "!`printf '!\\140echo no\\140'`", "!`echo no`"},
      {"unclosed command is left", "a !`echo $0 and more", "a !`echo z and more"},
      {"two commands", "!`echo 1`-!`echo 2`", "1-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skill_with(c.body).expand("z", ""), c.want + "\n\nARGUMENTS: z");
  }
}

TEST(SkillExpansionTest, SkillDirectoryReachesCommandsAsOneWord) {
  TempDir root;
  const stdfs::path plain = root.path() / "plain";
  root.write("plain/run.sh", "echo plain-script");
  EXPECT_EQ(skill_with("!`sh ${CLAUDE_SKILL_DIR}/run.sh`", plain).expand("", ""), "plain-script");

  // A directory name holding shell syntax stays one argument and runs nothing.
  const stdfs::path hostile = root.path() / "x'; touch pwned; echo '$(id)";
  root.write("x'; touch pwned; echo '$(id)/run.sh", "echo hostile-script");
  const Skill skill =
      skill_with("!`cd " + root.path().string() + " && sh ${CLAUDE_SKILL_DIR}/run.sh`", hostile);
  EXPECT_EQ(skill.expand("", ""), "hostile-script");
  EXPECT_FALSE(stdfs::exists(root.path() / "pwned"));
}

TEST(SkillExpansionTest, InlineCommandsAreBoundedInTimeAndOutput) {
  ManualClock clock;
  const Skill slow = skill_with("before !`sleep 1000` after");
  std::string expanded;
  std::jthread runner([&] { expanded = slow.expand("", "", {.clock = &clock}); });
  clock.wait_for_sleepers(1);
  clock.advance(kInlineCommandTimeout);
  runner.join();
  EXPECT_EQ(expanded, "before [error: command timed out after 30 s] after");

  const Skill loud = skill_with("!`head -c 100000 /dev/zero | tr '\\0' y`");
  const std::string cut = loud.expand("", "", {.max_output_bytes = 1000});
  EXPECT_EQ(cut, std::string(1000, 'y') + "\n[output cut at 1000 bytes]");
}

TEST(SkillExpansionTest, ReminderPrecedesSkillMdSkillsOnly) {
  const Skill directory = skill_with("Body", "/skills/deploy", "/skills/deploy/SKILL.md");
  const std::string injected = directory.expand_for_injection("", "");
  EXPECT_TRUE(
      injected.starts_with("<system-reminder>\nThis skill is installed at: /skills/deploy\n"));
  EXPECT_TRUE(injected.ends_with("</system-reminder>\n\nBody"));
  EXPECT_EQ(skill_with("Body").expand_for_injection("", ""), "Body");
}

}  // namespace
}  // namespace vintrel::skills
