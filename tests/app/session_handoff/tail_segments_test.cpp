/*
 * Checks reading the end of a session and its first user prompt through the two entry points that
 * dispatch on the tool id. One test fills a ZCode database and reads it back; the other gives both
 * functions sources that cannot be read and expects the same error from each.
 */
#include "app/session_handoff/tail_segments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session_handoff/source_roots.h"
#include "app/session_handoff/sources.h"
#include "tests/app/session_handoff/fixture_home.h"

namespace kelvane::session_handoff {
namespace {

using fixtures::FixtureHome;

TEST(TailSegments, ZcodeMessagesAreReadFromTheDatabase) {
  FixtureHome home;
  const auto db = zcode_db_under(home.path());
  fixtures::ZcodeDb zcode(db);
  zcode.session("z", "t", "/w", 1, 2);
  zcode.message("m1", "z", R"({"role":"user"})", 1);
  zcode.part("m1", "z", R"({"type":"text","text":"first ask"})", 1);
  zcode.message("m2", "z", R"({"role":"assistant"})", 2);
  zcode.part("m2", "z", R"({"type":"text","text":"an answer"})", 1);
  const std::string path = zcode_source_path(db, "z");

  // The limit of 1 restricts the segments but not the count: both messages are counted, and the
  // one returned is the last. The prompt is looked up separately and still finds the first
  // message.
  auto tail = tail_segments("zcode", path, 1);
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_EQ(tail->message_count, 2U);
  EXPECT_EQ(tail->segments, (std::vector<WireMessageSegment>{{"assistant", "an answer"}}));
  auto prompt = first_user_prompt("zcode", path);
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ(*prompt, "first ask");
}

TEST(TailSegments, FailuresOfTheSource) {
  FixtureHome home;
  struct Case {
    std::string_view name;
    std::string_view tool;
    std::string path;
    // Compared as a prefix, since the reason after it comes from the system. An empty prefix
    // matches whatever is said, so the ZCode row only requires a failure.
    std::string error_start;
  };
  const Case cases[] = {
      {"a missing file", "claude", (home.path() / "gone.jsonl").string(),
       "打开 " + (home.path() / "gone.jsonl").string() + " 失败："},
      {"an unsupported tool", "cursor", "/x", unsupported_tool_error("cursor")},
      {"a ZCode path without a session", "zcode", "/x.sqlite", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tail = tail_segments(c.tool, c.path, 8);
    ASSERT_FALSE(tail);
    EXPECT_TRUE(tail.error().starts_with(c.error_start)) << tail.error();
    auto prompt = first_user_prompt(c.tool, c.path);
    ASSERT_FALSE(prompt);
    EXPECT_EQ(prompt.error(), tail.error());
  }
}

}  // namespace
}  // namespace kelvane::session_handoff
