/*
 * Checks how a sidecar of recorded display events is brought back in line with body messages that
 * have changed, and how archived history is joined to that body or trimmed against it. A row of
 * the main tables builds a sidecar and a body, runs the reconciliation and compares the event
 * types that survive. The same tests read display-sync.log back from disk, so that shared file has
 * to be removed before a call whose exact lines are compared. The last tests cover the removal of
 * reasoning and the character counts in log summaries.
 */
#include "app/session_display/sidecar_sync.h"

#include <gtest/gtest.h>

#include "app/session_display/display_log.h"
#include "engine/toolkit/text.h"
#include "tests/app/session_display/display_builders.h"

namespace kelvane::session_display::test {
namespace {

using Display = std::vector<DisplayMessage>;
using Types = std::vector<std::string>;

// A completed turn with one marker event between its start and its end.
std::vector<DisplayEventRecord> completed_turn(std::string marker) {
  // The event counts in the tables rest on this being three events: three such turns give 9. The
  // marker in the middle shows which turn survived.
  return {ev("agent-started"), ev(std::move(marker)), ev("agent-turn-complete")};
}

// Joins the parts in the order given, so a table row can mix whole turns with loose events. The
// events are copied, since an initializer_list gives only const access to its elements.
std::vector<DisplayEventRecord>
concat(std::initializer_list<std::vector<DisplayEventRecord>> parts) {
  std::vector<DisplayEventRecord> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The lines of display-sync.log without their time prefix.
std::vector<std::string> sync_log_lines() {
  std::vector<std::string> out;
  // Kept in a named local because the loop works on views of the lines; emplace_back makes the
  // owned copies.
  const std::string text = kelvane::testing::read_file(display_log_path(kDisplaySyncLogName));
  for (std::string_view line : vintrel::text::split_lines(text)) {
    if (line.empty()) continue;
    const std::size_t close = line.find("] ");
    // A failed EXPECT does not leave the function. Without "] " in the line, close is npos and
    // close + 2 wraps to 1, which is still a valid start because empty lines were skipped, so
    // substr does not throw.
    EXPECT_TRUE(line.starts_with('[') && close != std::string_view::npos) << line;
    out.emplace_back(line.substr(close + 2));
  }
  return out;
}

using SyncTest = DisplayTest;

// A turn counts once an end event follows a start. Complete and cancelled both close it, while an
// error or the idle phase does not.
TEST(SidecarTurnsTest, CountsAndDropsCompletedTurns) {
  struct Case {
    std::string_view name;
    std::vector<DisplayEventRecord> events;
    std::size_t completed;
    // Turns to drop, oldest first. It may exceed the completed count: asking for 2 when there is 1
    // leaves no events, while 0 leaves even a stray end event at the front in place.
    std::size_t drop;
    Types kept;
  };
  // The second row holds 3 + 2 + 3 = 8 events and 2 completed turns. Dropping 1 removes the three
  // events of turn a and the two end events behind it, which would otherwise lead the list without
  // a start, so the three events of b remain.
  const Case cases[] = {
      {"an error does not close a turn",
       {ev("agent-started"), ev("agent-error"), ev("agent-started"), ev("agent-turn-complete")},
       1,
       1,
       {}},
      {"end events after the dropped turn go too",
       concat({completed_turn("a"),
               {ev("agent-turn-cancelled"), ev("agent-phase-change", Json{{"phase", "idle"}})},
               completed_turn("b")}),
       2,
       1,
       {"agent-started", "b", "agent-turn-complete"}},
      {"an end without a start closes nothing",
       {ev("agent-turn-complete"), ev("agent-started"), ev("agent-turn-cancelled")},
       1,
       0,
       {"agent-turn-complete", "agent-started", "agent-turn-cancelled"}},
      {"fewer turns than asked empties the events", completed_turn("a"), 1, 2, {}},
      {"the idle phase does not count",
       {ev("agent-started"), ev("agent-phase-change", Json{{"phase", "idle"}})},
       0,
       0,
       {"agent-started", "agent-phase-change"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplaySessionSidecar sidecar = with_events(c.events);
    // Filled so that the checks below notice a drop that touches more than the events.
    sidecar.archived = {user("old")};
    EXPECT_EQ(count_completed_turns(sidecar), c.completed);
    const DisplaySessionSidecar dropped = drop_completed_turns(sidecar, c.drop);
    EXPECT_EQ(event_types(dropped), c.kept);
    EXPECT_EQ(dropped.archived, sidecar.archived);
    EXPECT_EQ(dropped.version, sidecar.version);
  }
}

// What the reconciliation keeps after each way the body changes under the sidecar.
TEST_F(SyncTest, ReconcilesWithTheChangedBody) {
  // The completed turns in the events are matched by number against the assistant turns in the
  // body, and the oldest surplus is cut. Withdrawn turns, failed turns without a reply and leading
  // orphan users are dealt with before that, so they do not push out a good turn.
  struct Case {
    std::string_view name;
    // With a middle turn deleted, the events number 3 + 1 + 3 + 3 = 10. keep=2 drops the first
    // turn and the cancel event behind it, which leaves 6. Only the number of turns is compared,
    // so t1 goes although the body lost its second turn.
    std::vector<DisplayEventRecord> events;
    // The assistant texts matter as well as their number: an empty one still needs the recorded
    // text deltas, so they stay, while a single space already counts as text and lets them go.
    Display body;
    // Types only, told apart by their markers. In the goal row one of the two goal updates stays
    // with the start, and the iteration goes.
    Types kept;
    // Steps stand in the order they ran, and each one's counts start where the previous step
    // ended: 3->1 turns and 9->3 events, then 1->0 and 3->0.
    std::string_view actions;  // the "  actions:" line, empty when none
  };
  // In the row with three users and no assistant, the users before the last are the 2 orphans, so
  // two turns go; keep=0 then removes the third. A failed turn that is kept shrinks to its start
  // and error and is left out of the later counts: the row with old, t1 and a failed turn has 9
  // events, yet its truncation reports 6->3 and the result holds 3 + 2 = 5.
  const Case cases[] = {
      {"edit cut to the first turn keeps the last recorded one",
       concat({completed_turn("t1"), completed_turn("t2"), completed_turn("t3")}),
       {user("u1"), assistant("a1")},
       {"agent-started", "t3", "agent-turn-complete"},
       "  actions: tail_truncate keep=1 turns 3->1 events 9->3"},
      {"deleting a middle turn keeps the last two",
       concat({completed_turn("t1"),
               {ev("agent-turn-cancelled")},
               completed_turn("t2"),
               completed_turn("t3")}),
       {user("u1"), assistant("a1"), user("u3"), assistant("a3")},
       {"agent-started", "t2", "agent-turn-complete", "agent-started", "t3", "agent-turn-complete"},
       "  actions: tail_truncate keep=2 turns 3->2 events 10->6"},
      {"a turn stopped before it showed anything goes, not the oldest completed one",
       concat({completed_turn("t1"),
               {ev("agent-started"), ev("agent-turn-cancelled", Json{{"withdrawn", true}}),
                ev("agent-phase-change", Json{{"phase", "idle"}})},
               completed_turn("t3")}),
       {user("u1"), assistant("a1"), user("u3"), assistant("a3")},
       {"agent-started", "t1", "agent-turn-complete", "agent-started", "t3", "agent-turn-complete"},
       "  actions: drop_withdrawn_turns=1"},
      {"a failed first start leaves a leading orphan user",
       concat({completed_turn("failed"), completed_turn("t2")}),
       {user("u1"), user("u2"), assistant("a2")},
       {"agent-started", "t2", "agent-turn-complete"},
       "  actions: drop_leading_orphan_users=1 turns 2->1 events 6->3"},
      {"only user messages count two orphans and no assistant turn",
       concat({completed_turn("t1"), completed_turn("t2"), completed_turn("t3")}),
       {user("u1"), user("u2"), user("u3")},
       {},
       "  actions: drop_leading_orphan_users=2 turns 3->1 events 9->3; "
       "tail_truncate keep=0 turns 1->0 events 3->0"},
      {"a turn that failed without a reply keeps its start and its error",
       concat({{ev("agent-started"), ev("agent-error"), ev("agent-warning"),
                ev("agent-turn-complete"), ev("agent-phase-change", Json{{"phase", "idle"}})},
               completed_turn("t2")}),
       {user("u1"), user("u2"), assistant("a2")},
       {"agent-started", "agent-error", "agent-started", "t2", "agent-turn-complete"},
       "  actions: keep_reply_less_error_turns=1"},
      {"a failed last turn without a reply outlives the tail truncation",
       concat({completed_turn("old"),
               completed_turn("t1"),
               {ev("agent-started"), ev("agent-error"), ev("agent-turn-complete")}}),
       {user("u1"), assistant("a1"), user("u2")},
       {"agent-started", "t1", "agent-turn-complete", "agent-started", "agent-error"},
       "  actions: keep_reply_less_error_turns=1; tail_truncate keep=1 turns 2->1 events 6->3"},
      {"a goal's turn paused before its body kept a reply keeps its start and the pause",
       concat(
           {completed_turn("t1"),
            {ev("agent-started"),
             ev("agent-goal-updated", Json{{"goal", {{"status", "paused"}, {"phase", "pausing"}}}}),
             ev("agent-goal-iteration"),
             ev("agent-goal-updated", Json{{"goal", {{"status", "paused"}, {"phase", "idle"}}}})},
            completed_turn("t3")}),
       {user("u1"), assistant("a1"), user("goal"), user("u3"), assistant("a3")},
       {"agent-started", "t1", "agent-turn-complete", "agent-started", "agent-goal-updated",
        "agent-started", "t3", "agent-turn-complete"},
       "  actions: keep_reply_less_error_turns=1"},
      {"a compaction's new body keeps its turns",
       concat({completed_turn("old"), completed_turn("kept")}),
       {user("first"), user("kept prompt"), assistant("kept answer")},
       {"agent-started", "kept", "agent-turn-complete"},
       "  actions: drop_leading_orphan_users=1 turns 2->1 events 6->3"},
      {"streaming events go, text deltas stay while an assistant is empty",
       {ev("agent-started"), ev("agent-text-delta"), ev("agent-reasoning-delta"),
        ev("agent-tool-call-streaming"), ev("agent-stream-opened"), ev("agent-tool-call-started")},
       {user("u1"), assistant("")},
       {"agent-started", "agent-text-delta", "agent-tool-call-started"},
       "  actions: strip_streaming_deltas=3"},
      {"text deltas go once every assistant has text",
       {ev("agent-started"), ev("agent-text-delta"), ev("agent-turn-diff-updated")},
       {user("u1"), assistant(" ")},
       {"agent-started"},
       "  actions: strip_streaming_deltas=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly two lines are expected after one call, so each row needs an empty log.
    // std::filesystem::remove does not treat a missing file as an error, so the first row needs no
    // special case.
    std::filesystem::remove(display_log_path(kDisplaySyncLogName));
    DisplaySessionSidecar sidecar = with_events(c.events);
    sidecar.archived = {user("archived")};
    sidecar.user_messages = {{"m1", "u1"}};
    // The two context fields come back as session= and source= at the start of the first log line.
    const DisplaySessionSidecar synced = sync_sidecar_to_body_display_with_log(
        sidecar, c.body, SidecarLogContext{"s1", "load_kernel_display"});
    EXPECT_EQ(event_types(synced), c.kept);
    EXPECT_EQ(synced.archived, sidecar.archived);
    EXPECT_EQ(synced.user_messages, sidecar.user_messages);
    EXPECT_EQ(synced.version, sidecar.version);
    const std::vector<std::string> lines = sync_log_lines();
    // Has to be an ASSERT because the lines are indexed next. A failure ends the whole test, so
    // later rows do not run.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("session=s1 source=load_kernel_display sidecar_completed "));
    // Each row changes its sidecar. The counts between the prefix and this part vary by row and
    // are not compared here; a later test pins a full line.
    EXPECT_NE(lines[0].find(", changed=true, display=["), std::string::npos);
    EXPECT_EQ(lines[1], c.actions);
  }
}

TEST_F(SyncTest, AFailedTurnWithoutAReplyNamesItsUserAndStaysAsReconciled) {
  const std::vector<DisplayEventRecord> failed = {ev("agent-started"), ev("agent-error"),
                                                  ev("agent-turn-complete")};
  struct Case {
    std::string_view name;
    std::vector<DisplayEventRecord> events;
    Display body;
    // A completed turn ahead of it takes indexes 0 to 2, which puts the failed start at 3.
    std::size_t start;  // the index of the failed turn's start among the reconciled events
    // Counts user messages only, from 0: u2 is the third message of the second body but has place
    // 1.
    int user;           // the place of its user message among the body's
  };
  const Case cases[] = {
      {"first",
       concat({failed, completed_turn("t2")}),
       {user("u1"), user("u2"), assistant("a2")},
       0,
       0},
      {"between two answered turns",
       concat({completed_turn("t1"), failed, completed_turn("t3")}),
       {user("u1"), assistant("a1"), user("u2"), user("u3"), assistant("a3")},
       3,
       1},
      {"last, with nothing after it",
       concat({completed_turn("t1"), failed}),
       {user("u1"), assistant("a1"), user("u2")},
       3,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DisplaySessionSidecar synced =
        sync_sidecar_to_body_display_with_log(with_events(c.events), c.body, std::nullopt);
    // Guards both index reads below. In the last row the 6 events become 5, because the failed
    // turn loses its end, and indexes 3 and 4 are still valid.
    ASSERT_GT(synced.events.size(), c.start + 1);
    EXPECT_EQ(synced.events[c.start].event_type, "agent-started");
    // The extra parentheses keep the preprocessor from taking the comma inside the braces for
    // another macro argument.
    EXPECT_EQ(synced.events[c.start].data, (Json{{"reply_less_user", c.user}}));
    EXPECT_EQ(synced.events[c.start + 1].event_type, "agent-error");
    // A second pass over the result must change nothing. The failed turn has no end event any
    // more, so it has to be recognised from the start and error that are left.
    EXPECT_EQ(sync_sidecar_to_body_display_with_log(synced, c.body, std::nullopt), synced);
  }
}

// The steps run in a fixed order: no context and no change must come first, because that check
// needs the log file to be absent.
TEST_F(SyncTest, WritesTheReportWithAContextOrWhenSomethingChanged) {
  const DisplaySessionSidecar unchanged = with_events(completed_turn("t1"));
  // One assistant turn matches the one completed turn, so nothing is cut. The user text has 4
  // characters but 12 bytes in UTF-8, and the log has to say len=4.
  const Display body = {user("你好世界"), assistant("答", "completed"), error_message("bad")};

  EXPECT_EQ(sync_sidecar_to_body_display_with_log(unchanged, body, std::nullopt), unchanged);
  EXPECT_FALSE(std::filesystem::exists(display_log_path(kDisplaySyncLogName)));

  EXPECT_EQ(sync_sidecar_to_body_display_with_log(unchanged, body,
                                                  SidecarLogContext{"s9", "save_kernel_messages"}),
            unchanged);
  EXPECT_EQ(sync_log_lines(),
            std::vector<std::string>{
                "session=s9 source=save_kernel_messages sidecar_completed 1->1, "
                "body_assistant_turns=1, leading_orphan_users=0, events 3->3, changed=false, "
                "display=[0:user(len=4), 1:assistant(status=completed,len=1), 2:error(len=3)]"});

  // The next comparison expects the lines of one call only, so the earlier report has to go.
  std::filesystem::remove(display_log_path(kDisplaySyncLogName));
  // Having fewer completed turns than the body, 0 against 1, is no reason to cut; the streaming
  // event is the one thing removed. The absent context is logged as question marks.
  const DisplaySessionSidecar streaming = with_events({ev("agent-tool-call-streaming")});
  EXPECT_TRUE(sync_sidecar_to_body_display_with_log(streaming, body, std::nullopt).events.empty());
  EXPECT_EQ(sync_log_lines(),
            (std::vector<std::string>{
                "session=? source=? sidecar_completed 0->0, body_assistant_turns=1, "
                "leading_orphan_users=0, events 1->0, changed=true, display=[0:user(len=4), "
                "1:assistant(status=completed,len=1), 2:error(len=3)]",
                "  actions: strip_streaming_deltas=1"}));
}

TEST(SidecarTurnsTest, StripsStreamingToolCallEventsAndCountsThem) {
  const DisplaySessionSidecar sidecar = with_events(
      {ev("agent-tool-call-streaming"), ev("agent-started"), ev("agent-tool-call-streaming")});
  const auto [stripped, removed] = strip_streaming_tool_call_events(sidecar);
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(event_types(stripped), Types{"agent-started"});
}

// When the archive and the tail open with the same user message, the tail's copy is left out.
// Without an archive the tail passes through even if it repeats itself.
TEST(DisplayTailTest, PutsTheArchivedHistoryAheadOfTheBody) {
  struct Case {
    std::string_view name;
    Display archived;
    Display tail;
    Display combined;
    bool dropped;
  };
  const Case cases[] = {
      {"no archive keeps even a repeated user",
       {},
       {user("a"), user("a")},
       {user("a"), user("a")},
       false},
      {"a repeated first prompt is shown once",
       {user("first"), assistant("x")},
       {user("first"), user("kept")},
       {user("first"), assistant("x"), user("kept")},
       true},
      {"different first prompts are both kept",
       {user("first")},
       {user("other")},
       {user("first"), user("other")},
       false},
      {"an empty tail", {user("first")}, {}, {user("first")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [combined, dropped] = append_display_tail(c.archived, c.tail);
    EXPECT_EQ(combined, c.combined);
    EXPECT_EQ(dropped, c.dropped);
  }
}

// The body's second message decides the cut: it must be a user message that the archive also
// holds, and the archive is kept up to it. "second" is at index 2, so two messages stay; "third"
// is at index 4, so four stay.
TEST(DisplayTailTest, TrimsTheArchiveWhereTheCompactedBodyTakesOver) {
  const Display archived = {user("first"),   assistant("a1"), user("second"),
                            assistant("a2"), user("third"),   assistant("a3")};
  struct Case {
    std::string_view name;
    Display body;
    std::optional<Display> trimmed;
  };
  const Case cases[] = {
      {"the kept turns leave the archive",
       {user("first"), user("second"), assistant("a2"), user("third"), assistant("a3")},
       Display{user("first"), assistant("a1")}},
      {"only the last turn kept",
       {user("first"), user("third"), assistant("a3")},
       Display{user("first"), assistant("a1"), user("second"), assistant("a2")}},
      {"a body that starts with a user and an assistant",
       {user("first"), assistant("a1")},
       std::nullopt},
      {"a different first prompt", {user("other"), user("third")}, std::nullopt},
      {"no overlap", {user("first"), user("new")}, std::nullopt},
      {"an empty body", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_archived_overlap(archived, c.body), c.trimmed);
  }
  // The first prompts match, but the body has no second message to look up, so no cut point
  // exists.
  EXPECT_EQ(trim_archived_overlap(Display{user("first")}, Display{user("first")}), std::nullopt);
}

TEST(DisplayHygieneTest, ALoadedDisplayCarriesNoReasoning) {
  Assistant a = turn("answer");
  a.reasoning = "thinking";
  // The plain string here and the number among the activities are not objects. The filter has to
  // leave them in place instead of failing on a key lookup.
  a.timeline = {Json{{"kind", "reasoning"}}, Json{{"kind", "text"}}, Json("plain")};
  // Reasoning appears in three shapes: the entry's own type, its eventType, and the type inside
  // data. The warning also has a data object but stays, as its type differs.
  a.activities = {Json{{"type", "reasoning"}}, Json{{"eventType", "agent-reasoning-delta"}},
                  Json{{"data", {{"type", "reasoning"}}}},
                  Json{{"eventType", "agent-warning"}, {"data", {{"type", "warn"}}}}, Json(3)};
  Display display = {user("q"), a};
  sanitize_user_display_reasoning(display);

  Assistant expected = turn("answer");
  expected.timeline = {Json{{"kind", "text"}}, Json("plain")};
  expected.activities = {Json{{"eventType", "agent-warning"}, {"data", {{"type", "warn"}}}},
                         Json(3)};
  EXPECT_EQ(display, (Display{user("q"), expected}));
}

// Lengths are characters, not bytes: each two-character text here takes 6 bytes in UTF-8. The
// number before the colon is the message's place in the display.
TEST(DisplayHygieneTest, SummariesCountCharacters) {
  EXPECT_EQ(summarize_display_for_log(
                Display{user("修复构建"), assistant("好的", "running"), error_message("超时")}),
            (std::vector<std::string>{"0:user(len=4)", "1:assistant(status=running,len=2)",
                                      "2:error(len=2)"}));
  EXPECT_EQ(display_user_texts(Display{user("a"), assistant("b"), user("c")}),
            (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace kelvane::session_display::test
