/*
 * Checks which source paths a tool may claim under a given home folder. One test builds a home on
 * disk with plain files, a linked folder and a linked database. It then runs tool and path pairs
 * through check_source_root and compares the verdict and, on refusal, the exact error text. The
 * links lead into a second fixture home, so a path can look inside by its text while its target
 * lies outside.
 */
#include "app/session_handoff/source_roots.h"

#include <gtest/gtest.h>

#include <string>

#include "app/session_handoff/sources.h"
#include "tests/app/session_handoff/fixture_home.h"

namespace kelvane::session_handoff {
namespace {

using fixtures::FixtureHome;

TEST(SourceRoots, AReferenceMustLieInItsOwnSource) {
  FixtureHome home;
  FixtureHome elsewhere;
  const auto& h = home.path();
  home.write(".ruroz/archived_sessions/a/r.jsonl", "{}\n");
  home.write(".claude/projects/p/s.jsonl", "{}\n");
  const auto outside = elsewhere.write("s.jsonl", "{}\n");
  // s.jsonl does exist behind this link, so its refusal comes from where it really lies; the
  // missing new.jsonl is accepted.
  std::filesystem::create_directory_symlink(elsewhere.path(), h / ".claude/projects/linked");
  std::filesystem::create_directories(h / ".zcode/cli/db");
  std::filesystem::create_symlink(outside, h / ".zcode/cli/db/db.sqlite");

  struct Case {
    std::string_view name;
    std::string_view tool;
    // Owned text, because the table builds these paths from temporaries that a string_view would
    // outlive.
    std::string source_path;
    bool accepted;
  };
  const Case cases[] = {
      {"claude file", "claude", (h / ".claude/projects/p/s.jsonl").string(), true},
      {"claude file not yet there", "claude", (h / ".claude/projects/p/new.jsonl").string(), true},
      {"claude folder itself", "claude", (h / ".claude/projects").string(), false},
      {"claude through a linked folder", "claude", (h / ".claude/projects/linked/s.jsonl").string(),
       false},
      {"claude climbing out", "claude", (h / ".claude/projects/p/../../x.jsonl").string(), false},
      {"ruroz archived rollout", "ruroz", (h / ".ruroz/archived_sessions/a/r.jsonl").string(),
       true},
      {"ruroz file elsewhere", "ruroz", outside.string(), false},
      {"kimi session folder", "kimi-code", (h / ".kimi-code/sessions/p/s").string(), true},
      {"vintrel session file", "vintrel", (h / ".vintrel/sessions/p/s.jsonl").string(), true},
      {"vintrel relative path", "vintrel", "s.jsonl", false},
      {"kelvane own database", "kelvane", kelvane_source_path(kelvane_db_under(h), "k"), true},
      {"kelvane other database", "kelvane", kelvane_source_path(h / "kelvane.db", "k"), false},
      // The database's own place is the root itself, wherever the user's link there leads.
      {"zcode own place, as a link", "zcode", zcode_source_path(zcode_db_under(h), "z"), true},
      {"zcode the link's target named directly", "zcode", zcode_source_path(outside, "z"), true},
      {"zcode other database", "zcode", zcode_source_path(h / "db.sqlite", "z"), false},
  };
  // The climbing case shows why the text prefix is not enough: .claude/projects/p/../../x.jsonl
  // starts under projects but resolves to .claude/x.jsonl, one level above it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_source_root(h, c.tool, c.source_path);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error(),
                "会话来源不在 " + std::string(c.tool) + " 的数据目录内：" + c.source_path);
    }
  }
}

}  // namespace
}  // namespace kelvane::session_handoff
