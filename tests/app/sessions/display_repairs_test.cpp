/*
 * Checks the functions that repair or cut a session's display data, using hand-built message lists
 * and sidecars with no store or clock. Some fill gaps in a display list in place, such as the
 * running text and the client message ids. Others work out which part of a sidecar's records and
 * events still belongs to a shortened list. The cut cases give the kept messages and state how
 * many events must survive, so each number follows from counting turns in the event list above it.
 */
#include "app/sessions/display_repairs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session_display/display_sidecar.h"
#include "engine/toolkit/json.h"

namespace kelvane::sessions {
namespace {

using session_store::DisplayEventRecord;
using vintrel::kernel::Message;
using vintrel::kernel::ToolCall;

DisplayMessage user(std::string text, std::optional<std::string> id = std::nullopt) {
  DisplayMessage::User u;
  u.content = std::move(text);
  u.client_message_id = std::move(id);
  return u;
}
DisplayMessage assistant(std::string text) {
  DisplayMessage::Assistant a;
  a.content = std::move(text);
  return a;
}
// The payload is null and the time is constant, so only the event's type and its place in the list
// can affect the result.
DisplayEventRecord bare_event(std::string type) {
  return {std::move(type), nullptr, 1};
}

// A turn counts as open when the list ends in a user message or in an assistant message with no
// text. After a prompt a new assistant message is added, taking the size from 1 to 2; an empty
// assistant message is filled instead, so the size stays 2. Text already present, a final error,
// empty running text or an empty list leaves everything as it was.
TEST(AttachRunningText, ShowsTheTextOnlyWhereATurnIsStillOpen) {
  struct Case {
    std::string_view name;
    std::vector<DisplayMessage> display;
    std::string_view text;
    bool attached;
    std::size_t size;
  };
  const Case cases[] = {
      {"after a prompt", {user("q")}, "写到", true, 2},
      {"empty assistant", {user("q"), assistant("")}, "写到", true, 2},
      {"assistant with text", {user("q"), assistant("a")}, "写到", false, 2},
      {"error last",
       {user("q"), DisplayMessage::Error{"bad", std::nullopt, std::nullopt}},
       "写到",
       false,
       2},
      {"empty text", {user("q")}, "", false, 1},
      {"empty list", {}, "写到", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The function changes the list in place and the cases are const, so each run works on a copy.
    std::vector<DisplayMessage> display = c.display;
    EXPECT_EQ(attach_running_text(display, c.text), c.attached);
    ASSERT_EQ(display.size(), c.size);
    if (c.attached) {
      const auto* last = display.back().get_if<DisplayMessage::Assistant>();
      EXPECT_EQ(last->content, c.text);
      EXPECT_EQ(last->status, "running");
    }
  }
}

// A message with no record (a goal's objective, which the page does not register) keeps no id,
// and the messages after it still take theirs: a prompt without its id has no rewind.
TEST(AttachClientMessageIds, FillsIdsInOrderAndPassesOverAMessageWithoutARecord) {
  // Two prompts share the same text, so order decides between them: index 0 takes m1 and index 2
  // takes m2. The text at index 3 does not match m3, so that record stays next in line and index 4
  // takes it.
  std::vector<DisplayMessage> display = {user("同样"), assistant("a"), user("同样"), user("没有"),
                                         user("后来")};
  const std::vector<UserMessageIdRecord> records = {{"m1", "同样"}, {"m2", "同样"}, {"m3", "后来"}};
  attach_client_message_ids(display, records);
  EXPECT_EQ(display[0].get_if<DisplayMessage::User>()->client_message_id, "m1");
  EXPECT_EQ(display[2].get_if<DisplayMessage::User>()->client_message_id, "m2");
  EXPECT_EQ(display[3].get_if<DisplayMessage::User>()->client_message_id, std::nullopt);
  EXPECT_EQ(display[4].get_if<DisplayMessage::User>()->client_message_id, "m3");
  // The result is an index into the whole list, assistant messages included, which is why m2 is
  // found at 2 and not at 1.
  EXPECT_EQ(find_user_display_by_client_id(display, "m2"), 2u);
  EXPECT_EQ(find_user_display_by_client_id(display, "m9"), std::nullopt);
}

TEST(AttachClientMessageIds, AMessageWithAnIdMovesTheCursorPastItsRecord) {
  // The first message already has m1, yet its record must still be used up so that the second
  // message is compared with m2.
  std::vector<DisplayMessage> display = {user("一", "m1"), user("二")};
  attach_client_message_ids(display, std::vector<UserMessageIdRecord>{{"m1", "一"}, {"m2", "二"}});
  EXPECT_EQ(display[1].get_if<DisplayMessage::User>()->client_message_id, "m2");
}

// Records and events are cut by different counts. Records follow user messages, with the archived
// ones counted first: one archived prompt plus two kept prompts gives 3. Events follow finished
// turns: one kept reply keeps everything up to the first turn's end, which is also 3.
TEST(SidecarCutForEdit, KeepsTheRecordsAndEventsOfTheKeptTurns) {
  DisplaySessionSidecar sidecar;
  sidecar.version = 1;
  sidecar.archived = {user("旧"), assistant("old")};
  sidecar.user_messages = {{"m0", "旧"}, {"m1", "一"}, {"m2", "二"}, {"m3", "三"}};
  sidecar.events = {bare_event("agent-started"),        bare_event("agent-tool-call-result"),
                    bare_event("agent-turn-complete"),  bare_event("agent-started"),
                    bare_event("agent-turn-cancelled"), bare_event("agent-started")};
  struct Case {
    std::string_view name;
    std::vector<DisplayMessage> kept;
    std::size_t records;
    std::size_t events;
  };
  const Case cases[] = {
      {"two prompts, one turn", {user("一"), assistant("a"), user("二")}, 3, 3},
      {"no turn", {user("一")}, 2, 0},
      {"more turns than recorded",
       {user("一"), assistant("a"), user("二"), assistant("b"), user("三"), assistant("c")},
       4,
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DisplaySessionSidecar cut = sidecar_cut_for_edit(sidecar, c.kept);
    EXPECT_EQ(cut.user_messages.size(), c.records);
    EXPECT_EQ(cut.events.size(), c.events);
    // The archived messages and the version pass through the cut unchanged.
    EXPECT_EQ(cut.archived, sidecar.archived);
    EXPECT_EQ(cut.version, 1u);
  }
}

TEST(SidecarCutForEdit, KeepsTheFailedTurnsOfKeptMessagesWithoutAReply) {
  // [一 (failed), 二, b, 三 (failed), 四, d]: the failed turns name their user messages.
  const auto failed = [](int place) {
    return DisplayEventRecord{"agent-started",
                              vintrel::json::Json{{session_display::kReplyLessUserKey, place}}, 1};
  };
  DisplaySessionSidecar sidecar;
  sidecar.events = {failed(0),
                    bare_event("agent-error"),
                    bare_event("agent-started"),
                    bare_event("agent-turn-complete"),
                    failed(2),
                    bare_event("agent-error"),
                    bare_event("agent-started"),
                    bare_event("agent-turn-complete")};
  const std::vector<DisplayMessage> error = {
      DisplayMessage::Error{"x", std::nullopt, std::nullopt}};
  struct Case {
    std::string_view name;
    std::vector<DisplayMessage> kept;
    std::size_t events;
  };
  // A failed turn adds no reply, so counting replies alone would miss it. The first case has no
  // reply but keeps the 2 events of the failed turn at place 0. The second adds one answered turn
  // for 4, and the third adds the failed turn at place 2 for 6.
  const Case cases[] = {
      {"cut at the first answered prompt", {user("一"), error[0]}, 2},
      {"cut at the second failed prompt", {user("一"), error[0], user("二"), assistant("b")}, 4},
      {"cut at the last prompt",
       {user("一"), error[0], user("二"), assistant("b"), user("三"), error[0]},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sidecar_cut_for_edit(sidecar, c.kept).events.size(), c.events);
  }
}

TEST(SidecarCutForEdit, TheIdlePhaseAfterTheLastKeptTurnDoesNotHideAFailedTurnBehindIt) {
  // [一, a, 二 (failed), 三, c], cut at 三: the failed turn of 二 comes after the idle phase that
  // ends the turn of 一.
  DisplaySessionSidecar sidecar;
  sidecar.events = {
      bare_event("agent-started"),
      bare_event("agent-turn-complete"),
      DisplayEventRecord{"agent-phase-change", vintrel::json::Json{{"phase", "idle"}}, 1},
      DisplayEventRecord{"agent-started",
                         vintrel::json::Json{{session_display::kReplyLessUserKey, 1}}, 1},
      bare_event("agent-error"),
      bare_event("agent-started"),
      bare_event("agent-turn-complete")};
  // One reply accounts for the first two events. The failed turn names place 1, which is kept
  // here, so the cut has to go on past the idle phase to reach it.
  const std::vector<DisplayMessage> kept = {user("一"), assistant("a"), user("二"),
                                            DisplayMessage::Error{"x", std::nullopt, std::nullopt}};
  const DisplaySessionSidecar cut = sidecar_cut_for_edit(sidecar, kept);
  std::vector<std::string> types;
  for (const DisplayEventRecord& event : cut.events) types.push_back(event.event_type);
  // Comparing types and not just a count shows which 5 of the 7 events remain: the idle phase
  // stays and the last turn goes.
  EXPECT_EQ(types,
            (std::vector<std::string>{"agent-started", "agent-turn-complete", "agent-phase-change",
                                      "agent-started", "agent-error"}));
}

TEST(SidecarCutForEdit, ASteeredTurnCountsItsRepliesOnce) {
  // [一, a, 插话, a2 | 二, b]: the first turn was steered, so it shows two replies.
  const DisplayEventRecord steered{
      "agent-steered",
      vintrel::json::Json{{"count", 1},
                          {"inputs", vintrel::json::Json::array({{{"text", "插话"}}})}},
      1};
  DisplaySessionSidecar sidecar;
  sidecar.events = {bare_event("agent-started"),          steered,
                    bare_event("agent-turn-complete"),    bare_event("agent-started"),
                    bare_event("agent-tool-call-result"), bare_event("agent-turn-complete")};
  struct Case {
    std::string_view name;
    std::vector<DisplayMessage> kept;
    std::size_t events;
  };
  // In the first case two replies come from one turn. Counting each as a turn would keep both
  // turns, 6 events, where only the first 3 belong to the kept messages. In the second case three
  // replies stand for two turns, so all 6 stay.
  const Case cases[] = {
      {"cut at the prompt after the steered turn",
       {user("一"), assistant("a"), user("插话"), assistant("a2")},
       3},
      {"cut at nothing",
       {user("一"), assistant("a"), user("插话"), assistant("a2"), user("二"), assistant("b")},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sidecar_cut_for_edit(sidecar, c.kept).events.size(), c.events);
  }
}

TEST(UserMessageRecordsBefore, StopsAtTheIdOrKeepsAll) {
  const std::vector<UserMessageIdRecord> records = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  // The record with the given id is itself left out, so stopping at b leaves only a. An id that
  // matches nothing keeps the full list.
  EXPECT_EQ(user_message_records_before(records, "b"),
            (std::vector<UserMessageIdRecord>{{"a", "1"}}));
  EXPECT_EQ(user_message_records_before(records, "zz"), records);
}

TEST(KernelMessageSummary, NamesRoleLengthAndTools) {
  const std::vector<Message> messages = {Message::system("sys"), Message::user("问"),
                                         Message::assistant("ok", {ToolCall{"c", "bash", "{}"}}),
                                         Message::tool_result("c", "out", false)};
  // The second argument numbers the first message, so four messages run from 5 to 8. Lengths are
  // in bytes: the user text is a single character but takes three bytes in UTF-8.
  EXPECT_EQ(kernel_message_summary(messages, 5),
            (std::vector<std::string>{"5:system(len=3)", "6:user(len=3)",
                                      "7:assistant(len=2,tools=1)", "8:tool(len=3)"}));
}

}  // namespace
}  // namespace kelvane::sessions
