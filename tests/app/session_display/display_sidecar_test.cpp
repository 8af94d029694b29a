/*
 * Checks the sidecar, the record of display events, archived messages and user message ids stored
 * as JSON text with a session. The cases write it to text and read it back, feed the reader
 * incomplete and malformed text, and go through a session row whose column may be null. Reading is
 * all or nothing: a malformed value gives the empty sidecar and a stated problem, while absent
 * keys take their defaults. Two further tables fix which events are worth recording and which of
 * them end a turn.
 */
#include "app/session_display/display_sidecar.h"

#include <gtest/gtest.h>

#include "tests/app/session_display/display_builders.h"

namespace kelvane::session_display::test {
namespace {

TEST(DisplaySidecarTest, WritesItsKeysInOrderAndLeavesOutEmptyLists) {
  struct Case {
    std::string_view name;
    DisplaySessionSidecar sidecar;
    std::string_view text;
  };
  // Fills every list, so that the expected text shows the place of each key.
  DisplaySessionSidecar full = with_events({ev("agent-started", Json{{"a", 1}}, 5)});
  full.archived = {user("早先")};
  full.user_messages = {{"m1", "早先"}};
  const Case cases[] = {
      {"empty", DisplaySessionSidecar{}, R"({"version":0,"events":[]})"},
      {"every list", full,
       R"({"version":1,"events":[{"event_type":"agent-started","data":{"a":1},"created_at":5}],)"
       R"("archived":[{"role":"user","content":"早先"}],)"
       R"("user_messages":[{"id":"m1","content":"早先"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as text, so the order of the keys counts as well. "events" is written even when
    // empty, while empty "archived" and "user_messages" are left out.
    EXPECT_EQ(sidecar_to_text(c.sidecar), c.text);
    // The same text has to read back to an equal sidecar; a field that is written but not read
    // would show here.
    const SidecarRead back = read_sidecar_text(c.text);
    EXPECT_TRUE(back.clean());
    EXPECT_EQ(back.sidecar, c.sidecar);
  }
}

TEST(DisplaySidecarTest, ReadsEveryKeyAsOptionalAndRefusesMalformedValuesWhole) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool clean;
    std::size_t events;
    std::uint32_t version;
  };
  // A record may also be an array of its fields in order, as in ["agent-started",{},1]. In the bad
  // record row the first event is fine and the version is 1, yet both are dropped: the result has
  // 0 events and version 0, not the part that could be read. Blank text counts as an empty
  // sidecar, but "{" is an error.
  const Case cases[] = {
      {"empty object", "{}", true, 0, 0},
      {"unknown keys skipped", R"({"local":1,"version":2,"events":[]})", true, 0, 2},
      {"missing version reads 0", R"({"events":[["agent-started",{},1]]})", true, 1, 0},
      {"blank text", "  \n", true, 0, 0},
      {"repeated key", R"({"events":[],"events":[]})", false, 0, 0},
      {"one bad record empties all",
       R"({"version":1,"events":[{"event_type":"a","data":1,"created_at":1},{"event_type":"b"}]})",
       false, 0, 0},
      {"user record without content", R"({"user_messages":[{"id":"m"}]})", false, 0, 0},
      {"not an object", "[]", false, 0, 0},
      {"not JSON", "{", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SidecarRead read = read_sidecar_text(c.text);
    EXPECT_EQ(read.clean(), c.clean) << read.problem.value_or("");
    EXPECT_EQ(read.sidecar.events.size(), c.events);
    EXPECT_EQ(read.sidecar.version, c.version);
  }
}

TEST(DisplaySidecarTest, ParseSidecarGivesTheEmptySidecarForNullAndUnreadableColumns) {
  session_store::SessionRow row;
  // A new row has no display text. That is a normal state, so it reads as clean.
  EXPECT_EQ(parse_sidecar(row), DisplaySessionSidecar{});
  EXPECT_TRUE(read_sidecar(row).clean());
  row.display = R"({"version":1,"events":[{"event_type":"x"}]})";
  // parse_sidecar gives the same empty value for null and for unreadable text. A caller that has
  // to tell them apart needs read_sidecar and its clean().
  EXPECT_EQ(parse_sidecar(row), DisplaySessionSidecar{});
  EXPECT_FALSE(read_sidecar(row).clean());
  // User message records take the array form too: id first, then content.
  row.display = R"({"version":1,"user_messages":[["m1","hi"]]})";
  EXPECT_EQ(parse_sidecar(row).user_messages, (std::vector<UserMessageIdRecord>{{"m1", "hi"}}));
}

TEST(DisplaySidecarTest, RecordsEveryEventButTheSixStreamingOnes) {
  struct Case {
    std::string_view name;
    bool recorded;
  };
  // The rule is a list of exclusions: a name it doesn't know is recorded, so a new streaming event
  // would fill the sidecar until it is added to the list. Names are compared with their letter
  // case, hence the last row.
  const Case cases[] = {
      {"agent-text-delta", false},
      {"agent-stream-opened", false},
      {"agent-reasoning-delta", false},
      {"agent-turn-diff-updated", false},
      {"agent-compaction-started", false},
      {"agent-tool-call-streaming", false},
      {"agent-started", true},
      {"agent-tool-call-result", true},
      {"agent-compacted", true},
      {"anything-else", true},
      {"Agent-Text-Delta", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_recordable_event(c.name), c.recorded);
  }
}

TEST(DisplaySidecarTest, TurnEndEvents) {
  struct Case {
    std::string_view name;
    DisplayEventRecord event;
    bool end;
  };
  // The complete and cancelled events end a turn by name, whatever their payload. A phase change
  // ends it only when "phase" is the text "idle"; a number or a null payload has to give false and
  // not throw. An error alone doesn't end the turn.
  const Case cases[] = {
      {"complete", ev("agent-turn-complete", nullptr), true},
      {"cancelled", ev("agent-turn-cancelled"), true},
      {"idle phase", ev("agent-phase-change", Json{{"phase", "idle"}}), true},
      {"other phase", ev("agent-phase-change", Json{{"phase", "thinking"}}), false},
      {"phase not a text", ev("agent-phase-change", Json{{"phase", 0}}), false},
      {"phase without payload", ev("agent-phase-change", nullptr), false},
      {"error", ev("agent-error", Json{{"message", "x"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_turn_end_event(c.event), c.end);
  }
}

}  // namespace
}  // namespace kelvane::session_display::test
