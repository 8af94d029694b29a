/*
 * Checks how session metadata is read from the head of a claude wire, from the session_meta line
 * of a ruroz wire, and from the JSON files that accompany kimi-code and vintrel sessions. All of
 * them fill the same StateJsonMeta, so each case compares the whole struct, including the fields
 * that must stay absent. The two wire readers also report the file time and whether the wire
 * belongs to a subagent.
 */
#include "app/session_handoff/side_files.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/app/session_handoff/fixture_home.h"

namespace kelvane::session_handoff {
namespace {

using fixtures::FixtureHome;
using fixtures::repeated;

TEST(SideFiles, ClaudeMetaTakesTheFirstValueOfEachFieldWithinTheHead) {
  struct Case {
    std::string_view name;
    std::string content;
    // The values stand for creation time, update time, working folder, parent session, last prompt
    // and title, in that order.
    StateJsonMeta expected;  // `updated_at` is always the file time here
    bool sidechain;
  };
  const std::string mtime = "1970-01-01T00:00:01.500+00:00";
  // In the first case /w/a beats the later /w/b, and "S" beats the later customTitle. The number
  // 1700000000 is read as seconds and 1700000000123 as milliseconds; the latter keeps .123 as its
  // fraction. Text such as "x" is taken as a time unchanged.
  const Case cases[] = {
      {"fields from several lines",
       R"({"timestamp":"2024-05-01T10:00:00Z","cwd":"/w/a"})"
       "\n"
       R"({"summary":"S","title":"T","cwd":"/w/b","lastPrompt":"lp","parentUuid":"p1"})"
       "\n"
       R"({"customTitle":"later","isSidechain":false})"
       "\n",
       {"2024-05-01T10:00:00Z", mtime, "/w/a", "p1", "lp", "S"},
       false},
      {"seconds and milliseconds give one time",
       R"({"ts":1700000000})"
       "\n",
       {"2023-11-14T22:13:20+00:00", mtime, {}, {}, {}, {}},
       false},
      {"milliseconds with a fraction",
       R"({"time":1700000000123})"
       "\n",
       {"2023-11-14T22:13:20.123+00:00", mtime, {}, {}, {}, {}},
       false},
      {"floating times are passed over",
       R"({"timestamp":1.5,"iso":"x"})"
       "\n",
       {"x", mtime, {}, {}, {}, {}},
       false},
      {"sidechain on line 150",
       repeated("{}\n", 149) + R"({"isSidechain":true})"
                               "\n",
       {{}, mtime, {}, {}, {}, {}},
       true},
      {"sidechain on line 250 is not seen",
       repeated("bad\n", 249) + R"({"isSidechain":true})"
                                "\n",
       {{}, mtime, {}, {}, {}, {}},
       false},
  };
  FixtureHome home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, so the time has to be set again after each write.
    home.write("c.jsonl", c.content);
    home.set_mtime_ms("c.jsonl", 1500);
    const WireMeta meta = read_claude_meta(home.path() / "c.jsonl");
    EXPECT_EQ(meta.mtime_ms, 1500);
    EXPECT_EQ(meta.state, c.expected);
    EXPECT_EQ(meta.subagent, c.sidechain);
  }
}

TEST(SideFiles, RurozMetaReadsTheSessionMetaLine) {
  struct Case {
    std::string_view name;
    std::string content;
    StateJsonMeta expected;
    bool subagent;
  };
  const std::string mtime = "1970-01-01T00:00:02+00:00";
  // A time in the payload beats the one outside it, which serves only as a fallback. A forked
  // session is still a main session, while parent_thread_id marks a subagent by being present,
  // even when it is empty.
  const Case cases[] = {
      {"payload fields",
       R"({"type":"other"})"
       "\n"
       R"({"type":"session_meta","timestamp":"outer","payload":{"timestamp":"inner","cwd":"/w/r",)"
       R"("forked_from_id":"f","name":"N"}})"
       "\n"
       R"({"type":"session_meta","payload":{"title":"second line is not read"}})"
       "\n",
       {"inner", mtime, "/w/r", "f", {}, "N"},
       false},
      {"top-level time",
       R"({"type":"session_meta","timestamp":"outer","payload":{"title":"T"}})"
       "\n",
       {"outer", mtime, {}, {}, {}, "T"},
       false},
      {"a subagent's rollout",
       R"({"type":"session_meta","payload":{"thread_source":"subagent"}})"
       "\n",
       {{}, mtime, {}, {}, {}, {}},
       true},
      {"a child thread",
       R"({"type":"session_meta","payload":{"parent_thread_id":""}})"
       "\n",
       {{}, mtime, {}, {}, {}, {}},
       true},
      {"no meta line", "{}\n", {{}, mtime, {}, {}, {}, {}}, false},
  };
  FixtureHome home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home.write("r.jsonl", c.content);
    home.set_mtime_ms("r.jsonl", 2000);
    const WireMeta meta = read_ruroz_meta(home.path() / "r.jsonl");
    EXPECT_EQ(meta.state, c.expected);
    EXPECT_EQ(meta.subagent, c.subagent);
  }
}

TEST(SideFiles, StateAndMetaFilesGiveTheirStringMembers) {
  FixtureHome home;
  // The title is a number here, not a string, so it is left absent while the other members are
  // kept.
  home.write("k/state.json", R"({"createdAt":"c","updatedAt":"u","workDir":"/w","forkedFrom":"f",)"
                             R"("lastPrompt":"p","title":7})");
  EXPECT_EQ(read_state_json(home.path() / "k"),
            (StateJsonMeta{"c", "u", "/w", "f", "p", std::nullopt}));
  // Valid JSON that is not an object gives the same empty result as a missing file.
  home.write("bad/state.json", "[1]");
  EXPECT_EQ(read_state_json(home.path() / "bad"), StateJsonMeta{});
  EXPECT_EQ(read_state_json(home.path() / "none"), StateJsonMeta{});

  // The numeric creation time is converted from milliseconds, while the update text is kept as it
  // is. Since "name" is not a string, the title comes from "title".
  home.write("v/s.meta", R"({"created_at":1700000000000,"updated_at":"text","working_dir":"/w/v",)"
                         R"("forked_from":"o","name":5,"title":"T"})");
  // The caller passes the path of the wire, and the reader finds the .meta file with the same stem
  // beside it.
  EXPECT_EQ(read_vintrel_meta(home.path() / "v/s.jsonl"),
            (StateJsonMeta{"2023-11-14T22:13:20+00:00", "text", "/w/v", "o", std::nullopt, "T"}));
  EXPECT_EQ(read_vintrel_meta(home.path() / "v/none.jsonl"), StateJsonMeta{});
}

}  // namespace
}  // namespace kelvane::session_handoff
