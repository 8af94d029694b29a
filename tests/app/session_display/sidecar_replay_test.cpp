/*
 * Replays lists of display events over a stored message list and checks the resulting list message
 * by message. Most tests are tables: a case gives the stored list, the events in order, and a
 * function that edits a copy of the stored list into the expected one. The central idea is the
 * anchor, the assistant message that takes events carrying no call id; starts, turn ends,
 * steering, review findings and call lookups move it, so the order of events in a case is part of
 * what is tested. Expectations address messages by position, which makes the moment of an insert
 * or erase matter.
 */
#include "app/session_display/sidecar_replay.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/app/session_display/display_builders.h"

namespace kelvane::session_display::test {
namespace {

using Display = std::vector<DisplayMessage>;

// Dereferences the lookup without a check, so the position must hold an assistant message. The
// reference points into the vector: an insert, erase or push_back may leave it dangling, so fetch
// it again after changing the list.
Assistant& at(Display& display, std::size_t i) {
  return *display[i].get_if<Assistant>();
}

// One table row. The name is only a view, which is fine for the string literals used here but
// would dangle for a temporary string.
struct Case {
  std::string_view name;
  Display display;
  // Replayed in this order; the last argument of the event builder is the creation time, which
  // ends up in start times, end times and durations.
  std::vector<DisplayEventRecord> events;
  // Builds the expected list from the one given (the unchanged list when empty).
  std::function<void(Display&)> expect;
};

// Both lists start as copies of the same stored list, so whatever the expectation does not touch
// is also checked to be unchanged. A mismatch is reported with the case's name and the remaining
// cases still run.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Display replayed = c.display;
    apply_display_sidecar(replayed, with_events(c.events));
    Display expected = c.display;
    // Calling an empty std::function throws, so a case given nullptr skips this and compares
    // against the untouched list.
    if (c.expect) c.expect(expected);
    EXPECT_EQ(replayed, expected);
  }
}

// The activity-feed entry of an event.
Json activity(const DisplayEventRecord& e) {
  // The id joins type and time with a hyphen: a warning created at 11 becomes "agent-warning-11".
  // The payload goes in unchanged under "data".
  return Json{{"id", e.event_type + "-" + std::to_string(e.created_at)},
              {"eventType", e.event_type},
              {"createdAt", e.created_at},
              {"data", e.data}};
}

// Gives an assistant that already holds a call before the replay begins, as needed for events that
// must find an existing call.
Assistant with_call(std::string content, DisplayToolCall c, std::string status = "completed") {
  Assistant a = turn(std::move(content), std::move(status));
  a.tool_calls.push_back(std::move(c));
  return a;
}

TEST(SidecarReplayTest, WithoutEventsTheListStaysAsItIs) {
  Display display = {user("hi"), assistant("")};
  apply_display_sidecar(display, DisplaySessionSidecar{});
  EXPECT_EQ(display, (Display{user("hi"), assistant("")}));
}

// Covers which assistant becomes the anchor: with starts, without a start, with no assistant at
// all, and after review findings.
TEST(SidecarReplayTest, TurnsAreMatchedToAssistantsInOrder) {
  run({
      {"three turns over two assistants",
       {user("u1"), assistant("one"), user("u2"), assistant("two")},
       {ev("agent-started", {}, 1), ev("agent-turn-complete", Json::object(), 2),
        ev("agent-started", {}, 3), ev("agent-turn-complete", Json::object(), 5),
        ev("agent-started", {}, 7), ev("agent-turn-complete", Json::object(), 10)},
       [](Display& d) {
         // The first two starts take the stored assistants at positions 1 and 3. Their durations
         // are end minus start: 2 - 1 = 1 and 5 - 3 = 2.
         for (const auto& [index, start, end] : {std::tuple{1, 1, 2}, std::tuple{3, 3, 5}}) {
           Assistant& a = at(d, index);
           a.started_at = start;
           a.completed_at = end;
           a.completion = Json{{"duration_ms", end - start}};
         }
         // The third start finds no assistant left, so one is appended at the end with no user
         // message before it; its duration is 10 - 7 = 3.
         Assistant third = turn("");
         third.started_at = 7;
         third.completed_at = 10;
         third.completion = Json{{"duration_ms", 3}};
         d.push_back(third);
       }},
      {"events before a start go to the first assistant",
       {user("u1"), assistant("x"), assistant("y")},
       {ev("agent-token-usage", Json{{"input", 3}}, 4)},
       [](Display& d) {
         // With no start seen, the anchor is the first assistant at position 1, not the latest one
         // at position 2.
         at(d, 1).token_usage = Json{{"input", 3}};
       }},
      {"without an assistant a completed one is appended",
       {user("u1")},
       {ev("agent-context-stats", Json{{"used", 1}}, 4)},
       [](Display& d) {
         // The statistics need a message to live on, so one is created rather than the event being
         // lost.
         Assistant a = turn("");
         a.context_stats = Json{{"used", 1}};
         d.push_back(a);
       }},
      {"review findings move the anchor to the next assistant",
       {user("u1"), assistant("x"), user("u2"), assistant("y")},
       {ev("agent-review-findings", Json{{"n", 1}}, 4), ev("agent-token-usage", Json(7), 5)},
       [](Display& d) {
         // The findings stay on the assistant that was the anchor when they arrived; only the
         // event after them sees the moved anchor.
         at(d, 1).notices.push_back(
             Json{{"type", "agent-review-findings"}, {"data", {{"n", 1}}}, {"createdAt", 4}});
         at(d, 3).token_usage = Json(7);
       }},
  });
}

// Compares serialized text for the structured entries, so key order and the exact set of keys are
// pinned as well as the values.
TEST(SidecarReplayTest, EntriesHaveTheirFixedShapes) {
  Display display = {user("u"), assistant("a")};
  apply_display_sidecar(display,
                        with_events({
                            ev("agent-warning", Json{{"message", "慢"}}, 11),
                            ev("agent-tool-batch-started", Json{{"type", "x"}, {"n", 2}}, 12),
                            ev("agent-tool-batch-completed", Json::array({1}), 13),
                            ev("agent-messages-sync", Json(nullptr), 14),
                        }));
  const Assistant& a = at(display, 1);
  EXPECT_EQ(a.warnings, std::vector<std::string>{"慢"});
  // The event's type replaces the payload's own "type" value "x", and the time is added as the
  // last key. An array payload has no keys to set, so [1] is stored as it came.
  EXPECT_EQ(vintrel::json::dump(Json(a.tool_batches)),
            R"([{"type":"agent-tool-batch-started","n":2,"createdAt":12},[1]])");
  // A null payload still yields a notice, with "data" present and null.
  EXPECT_EQ(vintrel::json::dump(Json(a.notices)),
            R"([{"type":"agent-messages-sync","data":null,"createdAt":14}])");
  // Of the four events only the warning and the batch start reach the activity feed. The feed
  // keeps the raw payload, so "type" is still "x" here although the batch entry above has it
  // replaced.
  EXPECT_EQ(vintrel::json::dump(Json(a.activities)),
            R"([{"id":"agent-warning-11","eventType":"agent-warning","createdAt":11,)"
            R"("data":{"message":"慢"}},{"id":"agent-tool-batch-started-12",)"
            R"("eventType":"agent-tool-batch-started","createdAt":12,"data":{"type":"x","n":2}}])");
}

// A phase change can affect two things, the current phase and the activity feed, and the cases
// show that they do not move in step.
TEST(SidecarReplayTest, PhaseChanges) {
  run({
      {"idle changes nothing",
       {user("u"), assistant("a")},
       {ev("agent-phase-change", Json{{"phase", "idle"}}, 3)},
       nullptr},
      {"another phase is set and listed",
       {user("u"), assistant("a")},
       {ev("agent-phase-change", Json{{"phase", "tools"}}, 3)},
       [](Display& d) {
         // The phase is stored as a JSON value, and the same event is also listed in the feed.
         at(d, 1).phase = Json("tools");
         at(d, 1).activities.push_back(Json{{"id", "agent-phase-change-3"},
                                            {"eventType", "agent-phase-change"},
                                            {"createdAt", 3},
                                            {"data", {{"phase", "tools"}}}});
       }},
      {"a missing phase clears it",
       {user("u"), assistant("a")},
       {ev("agent-phase-change", Json{{"phase", "x"}}, 3),
        ev("agent-phase-change", Json::object(), 4)},
       [](Display& d) {
         // The phase is "x" after the first event and absent after the second, so the expectation
         // sets none. Clearing it does not remove history: both events remain in the feed, unlike
         // an idle event, which is not listed.
         at(d, 1).activities.push_back(Json{{"id", "agent-phase-change-3"},
                                            {"eventType", "agent-phase-change"},
                                            {"createdAt", 3},
                                            {"data", {{"phase", "x"}}}});
         at(d, 1).activities.push_back(Json{{"id", "agent-phase-change-4"},
                                            {"eventType", "agent-phase-change"},
                                            {"createdAt", 4},
                                            {"data", Json::object()}});
       }},
  });
}

// Decides whether an error is shown, after which user message, and whether an empty assistant
// there gives way to it.
TEST(SidecarReplayTest, Errors) {
  // Errors from this helper share the time 9, so repeated calls with one message give identical
  // events. The empty default category leads to an error message without a category.
  const auto err = [](std::string message, std::string category = "") {
    return ev("agent-error", Json{{"message", message}, {"category", category}}, 9);
  };
  run({
      {"an empty message adds nothing", {user("u")}, {err("")}, nullptr},
      {"a turn that shows text keeps it", {user("u"), assistant("answer")}, {err("boom")}, nullptr},
      {"no user message, no error", {assistant("")}, {err("boom")}, nullptr},
      {"an empty placeholder is replaced",
       {user("u"), assistant("  ", "running")},
       {err("boom", "network")},
       [](Display& d) {
         // Two spaces count as no text, so the running assistant is a mere placeholder and the
         // error takes its position instead of following it.
         d[1] = error_message("boom", 9, "network");
       }},
      {"the same error is not added twice",
       {user("u")},
       {err("boom"), err("boom")},
       [](Display& d) {
         // The second event finds an equal error already standing after the user and adds nothing.
         d.push_back(error_message("boom", 9));
       }},
      {"unknown category gives none",
       {user("u")},
       {err("boom", "unknown")},
       [](Display& d) {
         // The category "unknown" is treated like an empty one and does not appear in the message.
         d.push_back(error_message("boom", 9));
       }},
      {"an assistant with tool calls stays behind the error",
       {user("u"), with_call("", call("c1", "bash"))},
       {err("boom")},
       [](Display& d) {
         // Tool calls make an assistant worth keeping even when its text is empty. The error is
         // put directly after the user, which moves that assistant from position 1 to 2.
         d.insert(d.begin() + 1, error_message("boom", 9));
       }},
      {"the start's own user takes the error",
       {user("u1"), assistant(""), user("u2"), assistant("a2")},
       {ev("agent-started", {}, 1), err("boom")},
       [](Display& d) {
         d[1] = error_message("boom", 9);  // the failed start's empty assistant gives way
       }},
      {"a reply the failure cut off stays cut off, with the error after it",
       {user("u"), assistant("once upon a ti")},
       {ev("agent-started", {}, 1), err("boom"), err("boom"),
        ev("agent-turn-complete", Json::object(), 10)},
       [](Display& d) {
         // Unlike the case without a start, where an answered turn swallows the error, this turn
         // is running and its partial text is kept. The later completion still records its end and
         // the duration 10 - 1 = 9.
         at(d, 1).started_at = 1;
         at(d, 1).completed_at = 10;
         at(d, 1).completion = Json{{"duration_ms", 9}};
         // The failure outranks the completion that follows it: the end event does not turn the
         // status back to completed.
         at(d, 1).status = "interrupted";
         // Two equal errors arrived, and one message is appended.
         d.push_back(error_message("boom", 9));
       }},
      {"a turn that left no reply names its user; the running turn after it keeps its own",
       {user("u1"), user("u2")},
       {ev("agent-started", Json{{"reply_less_user", 0}}, 1), err("boom"),
        ev("agent-started", {}, 2)},
       [](Display& d) {
         // The start names user 0, so the error follows u1 instead of the last user. The insert
         // moves u2 to position 2.
         d.insert(d.begin() + 1, error_message("boom", 9));
         // The second start has no assistant to take, so a running one is appended at position 3,
         // behind the inserted error.
         d.push_back(assistant("", "running"));
         at(d, 3).started_at = 2;
       }},
      {"without a turn user the last user takes it",
       {user("u1"), assistant("a1"), user("u2"), assistant("")},
       {ev("agent-started", {}, 1), err("boom")},
       [](Display& d) {
         // The user before the anchor already has the reply "a1", so this turn has no user waiting
         // for one. The error falls back to the last user, u2, and replaces the empty assistant
         // behind it.
         at(d, 1).started_at = 1;  // the first assistant is the anchor
         at(d, 1).status = "running";
         d[3] = error_message("boom", 9);
       }},
  });
}

// Deltas only fill gaps in what the stored list already holds: they need a started, unfinished
// turn and give way to text that is already there.
TEST(SidecarReplayTest, TextAndReasoningDeltas) {
  run({
      {"a delta without a turn is dropped",
       {user("u"), assistant("")},
       {ev("agent-text-delta", Json{{"text", "hi"}})},
       nullptr},
      {"the first delta sets the content, a second without segments is dropped",
       {user("u"), assistant("")},
       {ev("agent-started", {}, 1), ev("agent-text-delta", Json{{"text", "Hel"}}),
        ev("agent-text-delta", Json{{"text", "lo"}})},
       [](Display& d) {
         // A delta may set empty content, but once there is content it is extended only through a
         // text segment, and this message has none; "lo" is therefore dropped.
         at(d, 1).content = "Hel";
         at(d, 1).status = "running";
         at(d, 1).started_at = 1;
       }},
      {"with a segment the delta extends it and the content",
       [] {
         // The list is built by a lambda called on the spot, because the assistant needs an empty
         // segment that the short builders do not add.
         Assistant a = turn("");
         a.text_segments.push_back({});
         return Display{user("u"), a};
       }(),
       {ev("agent-started", {}, 1), ev("agent-text-delta", Json{{"text", "Hel"}}),
        ev("agent-text-delta", Json{{"text", "lo"}})},
       [](Display& d) {
         at(d, 1).content = "Hello";
         // The first delta fills only the content, so the segment receives just the second one:
         // content "Hello", segment "lo".
         at(d, 1).text_segments[0].text = "lo";
         at(d, 1).status = "running";
         at(d, 1).started_at = 1;
       }},
      {"the body's own text wins",
       {user("u"), assistant("done")},
       {ev("agent-started", {}, 1), ev("agent-text-delta", Json{{"text", "x"}}),
        ev("agent-reasoning-delta", Json{{"text", "r"}})},
       [](Display& d) {
         // Existing text blocks the reasoning delta too, so only the marks of the start remain.
         // The status stays running because no end event follows.
         at(d, 1).status = "running";
         at(d, 1).started_at = 1;
       }},
      {"only the first reasoning delta is kept",
       {user("u"), assistant("")},
       {ev("agent-started", {}, 1), ev("agent-reasoning-delta", Json{{"text", "r1"}}),
        ev("agent-reasoning-delta", Json{{"text", "r2"}})},
       [](Display& d) {
         // Reasoning is set when empty and never joined: "r2" is dropped rather than giving
         // "r1r2".
         at(d, 1).reasoning = "r1";
         at(d, 1).status = "running";
         at(d, 1).started_at = 1;
       }},
      {"a finished turn takes no deltas",
       {user("u"), assistant("")},
       {ev("agent-started", {}, 1), ev("agent-turn-complete", Json(nullptr), 2),
        ev("agent-text-delta", Json{{"text", "late"}})},
       [](Display& d) {
         // Completion at 2 closes the turn, so "late" has nowhere to go. The null payload is kept
         // as the record; being no object, it cannot take a duration.
         at(d, 1).started_at = 1;
         at(d, 1).completed_at = 2;
         at(d, 1).completion = Json(nullptr);
       }},
  });
}

// Follows a call through its events: streamed fragments, start, output chunks, approval request
// and result.
TEST(SidecarReplayTest, ToolCalls) {
  // Two fragments without a call id that together form one argument text; the second lacks even
  // the name, so it can only be joined to the placeholder made by the first.
  const DisplayEventRecord stream1 =
      ev("agent-tool-call-streaming", Json{{"name", "bash"}, {"hint", "{\"cm"}}, 2);
  const DisplayEventRecord stream2 = ev("agent-tool-call-streaming", Json{{"hint", "d\"}"}}, 3);
  // Its arguments differ from the streamed text on purpose, to show which of the two survives.
  const DisplayEventRecord started = ev(
      "agent-tool-call-started", Json{{"call_id", "c1"}, {"name", "bash"}, {"arguments", "{}"}}, 4);
  run({
      {"streamed placeholders become the started call",
       {user("u"), assistant("")},
       {stream1, stream2, started},
       [&](Display& d) {
         // One call remains, not a placeholder beside a real one. The start gives it the id and
         // overwrites the streamed arguments with "{}", while the feed keeps all three events.
         at(d, 1).tool_calls = {call("c1", "bash", "{}")};
         at(d, 1).activities = {activity(stream1), activity(stream2), activity(started)};
       }},
      {"a streamed call with an id is created once and named later",
       {user("u"), assistant("")},
       {ev("agent-tool-call-streaming", Json{{"call_id", "c9"}, {"hint", "a"}}, 1),
        ev("agent-tool-call-streaming", Json{{"call_id", "c9"}, {"name", "grep"}, {"hint", "b"}},
           2)},
       [&](Display& d) {
         // A streamed call that arrives without a name is called "tool" until a later event names
         // it.
         at(d, 1).tool_calls = {call("c9", "tool", "a")};
         at(d, 1).tool_calls[0].name = "grep";
         // Hints with the same id are joined in order, "a" then "b".
         at(d, 1).tool_calls[0].arguments = "ab";
         at(d, 1).activities = {
             activity(ev("agent-tool-call-streaming", Json{{"call_id", "c9"}, {"hint", "a"}}, 1)),
             activity(ev("agent-tool-call-streaming",
                         Json{{"call_id", "c9"}, {"name", "grep"}, {"hint", "b"}}, 2))};
       }},
      {"output chunks, approval and the result find the call anywhere",
       {user("u1"), with_call("a", call("c1", "bash")), user("u2"), assistant("b")},
       {ev("agent-tool-output-chunk", Json{{"call_id", "c1"}, {"chunk", "x"}}),
        ev("agent-tool-output-chunk", Json{{"call_id", "c1"}, {"chunk", "y"}}),
        ev("agent-approval-needed", Json{{"call_id", "c1"}}), ev("agent-token-usage", Json(1))},
       [](Display& d) {
         // The chunks are appended to a call in the earlier assistant, although a later assistant
         // exists that does not hold the id.
         at(d, 1).tool_calls[0].output = "xy";
         at(d, 1).tool_calls[0].pending_approval = true;
         at(d, 1).token_usage = Json(1);  // the anchor moved to the call's message
       }},
      {"a result sets every field, missing ones to empty or absent",
       {user("u"), with_call("a", call("c1", "bash"))},
       {ev("agent-tool-call-result",
           Json{{"call_id", "c1"}, {"success", "yes"}, {"duration_ms", -4}})},
       [](Display& d) {
         // A result overwrites name and output even when it lacks them, so "bash" becomes empty.
         // The string "yes" is not a boolean and -4 is negative, so success and duration stay
         // absent.
         DisplayToolCall& c = at(d, 1).tool_calls[0];
         c.name = "";
         c.output = "";
       }},
      {"a full result",
       {user("u"), with_call("a", call("c1", "bash"))},
       {ev("agent-tool-call-result", Json{{"call_id", "c1"},
                                          {"name", "bash"},
                                          {"output", "ok"},
                                          {"success", true},
                                          {"duration_ms", 40}})},
       [](Display& d) {
         // Counterpart of the case before: with well-typed values, each field is taken over. The
         // name is already "bash" and needs no edit.
         DisplayToolCall& c = at(d, 1).tool_calls[0];
         c.output = "ok";
         c.success = true;
         c.duration_ms = 40;
       }},
      {"a result for an unknown call changes nothing",
       {user("u"), with_call("a", call("c1", "bash"))},
       {ev("agent-tool-call-result", Json{{"call_id", "zz"}, {"output", "x"}})},
       nullptr},
      {"a started MCP call keeps its server's and tool's names",
       {user("u"), assistant("")},
       {ev("agent-tool-call-started", Json{{"call_id", "m1"},
                                           {"name", "mcp__-----__info__80f2"},
                                           {"arguments", "{}"},
                                           {"mcp_server", "我的 服务"},
                                           {"mcp_tool", "info"}})},
       [](Display& d) {
         // The call's name does not spell out the server's name, so the original is kept in a
         // field of its own beside the unchanged call name.
         DisplayToolCall c = call("m1", "mcp__-----__info__80f2", "{}");
         c.mcp_server = "我的 服务";
         c.mcp_tool = "info";
         at(d, 1).tool_calls = {c};
         at(d, 1).activities = {
             activity(ev("agent-tool-call-started", Json{{"call_id", "m1"},
                                                         {"name", "mcp__-----__info__80f2"},
                                                         {"arguments", "{}"},
                                                         {"mcp_server", "我的 服务"},
                                                         {"mcp_tool", "info"}}))};
       }},
  });
}

// Each event of a call reaches the first call with its id in the last assistant holding one,
// however the list changed before it: calls added by the replay itself, and messages inserted or
// removed ahead of the holder. The token usage that follows shows where the anchor went.
TEST(SidecarReplayTest, CallEventsFindTheirCall) {
  // These results have no "success" field, so a call that got one keeps success absent. That makes
  // it distinguishable from a call settled by the end of its turn.
  const auto result = [](std::string id, std::string output) {
    return ev("agent-tool-call-result",
              Json{{"call_id", std::move(id)}, {"name", "bash"}, {"output", std::move(output)}});
  };
  // Mirrors a result on the expected call. The name must be set as well, because a result renames
  // the call: one stored as "x" or "grep" ends up as "bash".
  const auto done = [](DisplayToolCall& c, std::string output) {
    c.name = "bash";
    c.output = std::move(output);
  };
  const DisplayEventRecord usage = ev("agent-token-usage", Json(1));
  const DisplayEventRecord grep_started =
      ev("agent-tool-call-started", Json{{"call_id", "c2"}, {"name", "grep"}});
  const DisplayEventRecord bash_streamed =
      ev("agent-tool-call-streaming", Json{{"call_id", "c1"}, {"name", "bash"}});
  // Unnamed here means without a call id; the tool's name is present.
  const DisplayEventRecord unnamed_streamed =
      ev("agent-tool-call-streaming", Json{{"name", "bash"}});
  const DisplayEventRecord c5_started =
      ev("agent-tool-call-started", Json{{"call_id", "c5"}, {"name", "bash"}});
  const auto with_calls = [](std::string content, std::vector<DisplayToolCall> calls) {
    Assistant a = turn(std::move(content));
    a.tool_calls = std::move(calls);
    return a;
  };
  run({
      {"an id held by two assistants: the later one",
       {user("u1"), with_call("a", call("c1", "bash")), user("u2"),
        with_call("b", call("c1", "x"))},
       {result("c1", "out"), usage},
       [&](Display& d) {
         // Both assistants hold "c1"; the one at position 3 wins and the call at position 1 stays
         // untouched. The usage lands at 3 as well, since the lookup moved the anchor there.
         done(at(d, 3).tool_calls[0], "out");
         at(d, 3).token_usage = Json(1);
       }},
      {"an id twice in one assistant: the first of them",
       {user("u"), with_calls("a", {call("c1", "first"), call("c1", "second")})},
       {result("c1", "out"), result("c1", "again")},
       [&](Display& d) {
         // Both results go to the same call, so "again" replaces "out" and the second call keeps
         // its name and empty output.
         done(at(d, 1).tool_calls[0], "again");
       }},
      {"calls without a result are left pending until the turn ends",
       {user("u"), with_calls("a", {call("c1", "bash"), call("c2", "bash"), call("c3", "bash")}),
        user("u2"), assistant("b")},
       {result("c3", "three"), result("c1", "one"), ev("agent-turn-complete", Json::object(), 5),
        usage},
       [&](Display& d) {
         // The results arrive out of order and each is matched by id.
         done(at(d, 1).tool_calls[0], "one");
         // Only "c2" is still open when the turn completes, so only it is marked successful. The
         // other two have output and are left alone.
         at(d, 1).tool_calls[1].success = true;
         done(at(d, 1).tool_calls[2], "three");
         at(d, 1).completed_at = 5;
         // No start gave this turn a start time, so the record gets no duration. After the end the
         // anchor moves on, and the usage goes to position 3.
         at(d, 1).completion = Json::object();
         at(d, 3).token_usage = Json(1);
       }},
      {"a call the replay adds to a later assistant takes over its id",
       {user("u1"), with_call("a", call("c1", "bash")), user("u2"), assistant("b")},
       {ev("agent-started", {}, 1), ev("agent-turn-complete", Json::object(), 2), grep_started,
        bash_streamed, result("c2", "two"), result("c1", "one")},
       [&](Display& d) {
         // The first turn is over at 2, so the calls that follow are added to the next assistant
         // even without a new start.
         at(d, 1).started_at = 1;
         at(d, 1).completed_at = 2;
         at(d, 1).completion = Json{{"duration_ms", 1}};
         at(d, 1).tool_calls[0].success = true;  // still pending when its turn completed
         // Built with its original name and then renamed by its result. The streamed "c1" makes a
         // new call here instead of extending the old one, and the later result for "c1" goes to
         // this new call.
         DisplayToolCall grep = call("c2", "grep");
         done(grep, "two");
         DisplayToolCall bash = call("c1", "bash");
         done(bash, "one");
         // Calls are kept in the order in which their events created them, "c2" before "c1".
         at(d, 3).tool_calls = {grep, bash};
         at(d, 3).activities = {activity(grep_started), activity(bash_streamed)};
       }},
      {"a placeholder that the start names is found by its result",
       {user("u"), assistant("")},
       {unnamed_streamed, c5_started, result("c5", "five")},
       [&](Display& d) {
         // The start gives the placeholder the id "c5", and the result must find it under that new
         // id rather than as a nameless call.
         DisplayToolCall named = call("c5", "bash");
         done(named, "five");
         at(d, 1).tool_calls = {named};
         at(d, 1).activities = {activity(unnamed_streamed), activity(c5_started)};
       }},
      {"an event without a call id reaches an unnamed placeholder",
       {user("u"), assistant("")},
       {unnamed_streamed, ev("agent-tool-output-chunk", Json{{"chunk", "x"}})},
       [&](Display& d) {
         // A missing call id acts like an empty one, which matches the placeholder whose id is
         // still empty.
         DisplayToolCall placeholder = call("", "bash");
         placeholder.output = "x";
         at(d, 1).tool_calls = {placeholder};
         at(d, 1).activities = {activity(unnamed_streamed)};
       }},
      {"steered inputs inserted ahead of the holder",
       {user("u1"), assistant(""), user("u2"), with_call("b", call("c1", "bash"))},
       {ev("agent-started", {}, 1),
        ev("agent-steered", Json{{"inputs", Json::array({Json{{"text", "s"}}})}}, 2),
        result("c1", "one"), usage},
       [&](Display& d) {
         // Steering hands the turn on to a new assistant: this one keeps its start time but is no
         // longer running.
         at(d, 1).started_at = 1;
         Assistant placed = turn("", "running");
         placed.started_at = 2;
         // Two messages go in at position 2, so the call's holder moves from 3 to 5. A position
         // remembered from before the insert would miss it.
         d.insert(d.begin() + 2, {user("s"), placed});
         done(at(d, 5).tool_calls[0], "one");
         at(d, 5).token_usage = Json(1);
       }},
      {"an error inserted ahead of the holders",
       {user("u1"), with_call("", call("c0", "bash")), user("u2"), with_call("b", call("c1", "x"))},
       {ev("agent-started", {}, 1), ev("agent-error", Json{{"message", "boom"}}, 2),
        result("c1", "one"), result("c0", "zero"), usage},
       [&](Display& d) {
         // The edits use positions from before the insert, which is why the error is inserted
         // last; in the final list the holders stand at 2 and 4.
         at(d, 1).started_at = 1;
         at(d, 1).status = "running";
         done(at(d, 1).tool_calls[0], "zero");
         // The last result was for "c0", so the anchor went back to the earlier assistant and the
         // usage follows it there.
         at(d, 1).token_usage = Json(1);
         done(at(d, 3).tool_calls[0], "one");
         d.insert(d.begin() + 1, error_message("boom", 2));
       }},
      {"an empty assistant removed ahead of the holder",
       {user("u1"), assistant(""), error_message("boom"), user("u2"),
        with_call("b", call("c1", "bash"))},
       {ev("agent-started", {}, 1), ev("agent-error", Json{{"message", "boom"}}, 2),
        result("c1", "one"), usage},
       [&](Display& d) {
         // The error already stands in the list, so no second one is added, but the empty
         // assistant still goes. That it carries no time while the event has one does not make it
         // a different error. The holder moves from 4 to 3.
         d.erase(d.begin() + 1);
         done(at(d, 3).tool_calls[0], "one");
         at(d, 3).token_usage = Json(1);
       }},
  });
}

// An error goes after the user message of its turn: the last one before the turn's assistant
// that has no visible reply, as the list stands when the turn starts (after replies streamed and
// inputs steered in by the replay itself).
TEST(SidecarReplayTest, ErrorsFollowTheLastUserWithoutAReply) {
  const DisplayEventRecord boom = ev("agent-error", Json{{"message", "boom"}}, 9);
  // Marks a finished turn with its duration. The subtraction is unsigned, so the end must not be
  // before the start.
  const auto times = [](Assistant& a, std::uint64_t started, std::uint64_t completed) {
    a.started_at = started;
    a.completed_at = completed;
    a.completion = Json{{"duration_ms", completed - started}};
  };
  run({
      {"the later of two users without a reply",
       {user("u0"), assistant("zero"), user("u1"), user("u2"), assistant("")},
       {ev("agent-started", {}, 1), ev("agent-turn-complete", Json::object(), 2),
        ev("agent-started", {}, 3), boom},
       [&](Display& d) {
         // The first turn takes "zero", the second the empty assistant at 4. Both u1 and u2 lack a
         // reply; the later one gets the error, which replaces the empty assistant right behind
         // it.
         times(at(d, 1), 1, 2);
         d[4] = error_message("boom", 9);
       }},
      {"a reply streamed by the replay answers its user",
       {user("u0"), user("u1"), assistant("")},
       {ev("agent-started", {}, 1), ev("agent-text-delta", Json{{"text", "hi"}}),
        ev("agent-turn-complete", Json::object(), 2), ev("agent-started", {}, 3), boom},
       [&](Display& d) {
         // The text streamed in the first turn counts as u1's reply, so when the second turn
         // starts only u0 is still unanswered.
         at(d, 2).content = "hi";
         times(at(d, 2), 1, 2);
         Assistant next = turn("", "running");
         next.started_at = 3;
         d.push_back(next);
         // Inserted after the edits by position and the push_back, because it moves everything
         // behind u0 by one.
         d.insert(d.begin() + 1, error_message("boom", 9));
       }},
      {"inputs steered in by the replay",
       {user("u0"), assistant("")},
       {ev("agent-started", {}, 1),
        ev("agent-steered",
           Json{{"inputs", Json::array({Json{{"text", "s1"}}, Json{{"text", "s2"}}})}}, 2),
        ev("agent-turn-complete", Json::object(), 5), ev("agent-started", {}, 6), boom},
       [&](Display& d) {
         // Steering had also added an assistant after "s2". It stayed empty, so it gives way to
         // the error and does not appear in the expected list; the second start at 6 then has its
         // own assistant behind the error.
         at(d, 1).started_at = 1;
         Assistant next = turn("", "running");
         next.started_at = 6;
         d.insert(d.end(), {user("s1"), user("s2"), error_message("boom", 9), next});
       }},
  });
}

// Checks what closing a turn does to its calls, its earlier error and its completion record, and
// which end events are ignored.
TEST(SidecarReplayTest, TurnEnds) {
  // Builds a fresh running turn for each case with three kinds of call: one pending approval, a
  // placeholder without an id, and one that already has output.
  const auto calls = [] {
    Assistant a = turn("", "running");
    a.started_at = 100;
    a.tool_calls = {call("c1", "bash"), call("", "read"), call("c2", "grep")};
    a.tool_calls[0].pending_approval = true;
    a.tool_calls[2].output = "done";
    a.turn_error = "earlier";
    return Display{user("u"), a};
  };
  run({
      {"cancelled: pending calls fail, placeholders go",
       calls(),
       {ev("agent-turn-cancelled", Json::object(), 130)},
       [](Display& d) {
         // A cancelled turn gets no completion record and keeps its earlier error, in contrast to
         // a completed one.
         Assistant& a = at(d, 1);
         a.status = "cancelled";
         a.completed_at = 130;
         // After the erase, position 0 is "c1" and position 1 is "c2". The latter already has
         // output, so its success is left absent.
         a.tool_calls.erase(a.tool_calls.begin() + 1);
         a.tool_calls[0].pending_approval = false;
         a.tool_calls[0].success = false;
       }},
      {"complete: pending calls succeed, the completion gets the duration",
       calls(),
       {ev("agent-turn-complete", Json{{"stop", "end"}}, 130)},
       [](Display& d) {
         Assistant& a = at(d, 1);
         a.status = "completed";
         a.completed_at = 130;
         // The duration, 130 - 100 = 30, is added to the payload's own keys rather than replacing
         // them.
         a.completion = Json{{"stop", "end"}, {"duration_ms", 30}};
         a.turn_error.reset();
         a.tool_calls.erase(a.tool_calls.begin() + 1);
         a.tool_calls[0].pending_approval = false;
         a.tool_calls[0].success = true;
       }},
      {"a completion that is not an object is kept as it is",
       calls(),
       {ev("agent-turn-complete", Json("done"), 130)},
       [](Display& d) {
         Assistant& a = at(d, 1);
         a.status = "completed";
         a.completed_at = 130;
         // A string cannot take a duration key, so it is stored alone; the rest of the turn is
         // settled as for an object.
         a.completion = Json("done");
         a.turn_error.reset();
         a.tool_calls.erase(a.tool_calls.begin() + 1);
         a.tool_calls[0].pending_approval = false;
         a.tool_calls[0].success = true;
       }},
      {"a stopped turn's second end leaves the next turn its own record",
       {user("u1"), assistant("half"), user("u2"), assistant("two")},
       {ev("agent-started", {}, 1), ev("agent-turn-cancelled", Json::object(), 2),
        ev("agent-turn-complete", Json{{"stop_reason", "cancelled"}}, 3),
        ev("agent-started", {}, 5), ev("agent-token-usage", Json{{"total_tokens", 40}}, 6),
        ev("agent-turn-complete", Json::object(), 9)},
       [](Display& d) {
         // The completion at 3 is a second end for a turn already cancelled at 2. It changes
         // nothing here: the end time stays 2 and there is no completion record.
         Assistant& stopped = at(d, 1);
         stopped.status = "cancelled";
         stopped.started_at = 1;
         stopped.completed_at = 2;
         Assistant& next = at(d, 3);
         // Had the extra end been counted for this assistant, its times would be wrong. Instead it
         // gets start 5, end 9 and duration 4.
         next.started_at = 5;
         next.completed_at = 9;
         next.token_usage = Json{{"total_tokens", 40}};
         next.completion = Json{{"duration_ms", 4}};
       }},
      {"without a start time no duration",
       {user("u"), assistant("x")},
       {ev("agent-turn-complete", Json::object(), 130)},
       [](Display& d) {
         at(d, 1).completed_at = 130;
         // A duration needs both times; with only the end known, the record stays an empty object.
         at(d, 1).completion = Json::object();
       }},
  });
}

// A goal's own turns end with no turn-end event, when the goal comes to rest.
TEST(SidecarReplayTest, AGoalAtRestEndsItsTurn) {
  // The parameter named at hides the message accessor inside this lambda, so the accessor cannot
  // be used in it.
  const auto goal = [](std::string status, std::string phase, std::int64_t at) {
    return ev("agent-goal-updated", Json{{"goal", {{"status", status}, {"phase", phase}}}}, at);
  };
  const auto half = [] {
    Assistant a = turn("half", "running");
    a.tool_calls = {call("c1", "bash")};
    return Display{user("goal"), a};
  };
  // The running turn ended at 130 with `status`, its pending call settled as `succeeded`.
  const auto ended = [](std::string status, bool succeeded) {
    // Captures by value, because the returned function runs after the parameters of the outer
    // lambda are gone.
    return [status, succeeded](Display& d) {
      Assistant& a = at(d, 1);
      a.started_at = 100;
      a.status = status;
      a.completed_at = 130;
      a.tool_calls[0].success = succeeded;
    };
  };
  run({
      {"paused: the turn is paused and its pending call failed",
       half(),
       {ev("agent-started", {}, 100), goal("paused", "pausing", 120), goal("paused", "idle", 130)},
       ended("paused", false)},
      {"out of budget: the turn is finished, with no completion record",
       half(),
       {ev("agent-started", {}, 100), goal("budget_limited", "idle", 130)},
       ended("completed", true)},
      {"still at work: nothing ends",
       half(),
       {ev("agent-started", {}, 100), goal("active", "idle", 120), goal("paused", "pausing", 130)},
       [](Display& d) {
         // Ending needs both a status other than active and the idle phase. Active with idle fails
         // the first, paused with pausing the second, so the turn keeps running and its call stays
         // pending.
         at(d, 1).started_at = 100;
       }},
      {"a paused turn the body kept no reply of is marked after its prompt",
       {user("write A"), assistant("wrote A"), user("goal"), user("write B"), assistant("wrote B")},
       {ev("agent-started", Json{{std::string(kReplyLessUserKey), 1}}, 100),
        goal("paused", "idle", 130), ev("agent-started", {}, 200),
        ev("agent-turn-complete", Json::object(), 210)},
       [](Display& d) {
         // The start's value counts user messages from 0, so 1 means "goal" at position 2, not the
         // message at position 1. The marker goes right after it and carries only the end time.
         Assistant paused = turn("", "paused");
         paused.completed_at = 130;
         d.insert(d.begin() + 3, DisplayMessage(paused));
         // The insert moves "wrote B" from 4 to 5. The next start belongs to that reply, not to
         // "wrote A", and its duration is 210 - 200 = 10.
         at(d, 5).started_at = 200;
         at(d, 5).completed_at = 210;
         at(d, 5).completion = Json{{"duration_ms", 10}};
       }},
  });
}

// Compaction makes old context statistics stale, but only when it took effect; the cases differ in
// what happens besides the notice.
TEST(SidecarReplayTest, Compaction) {
  // Carries the same kind of figures as a successful compaction, so the case proves that the flag
  // alone keeps them from being used.
  const Json notice_committed_false = {{"committed", false},
                                       {"ctx_window_after", 1000},
                                       {"used_tokens_after", 10},
                                       {"utilization_after", 0.01}};
  // Has no "committed" field: a compaction counts as committed unless it says otherwise. The
  // utilization matches 5000 / 200000 = 0.025.
  const Json full = {
      {"ctx_window_after", 200000}, {"used_tokens_after", 5000}, {"utilization_after", 0.025}};
  // Starts with statistics in place, so that both keeping and clearing them can be seen.
  const auto with_stats = [] {
    Assistant a = turn("a");
    a.context_stats = Json{{"used", 9}};
    return Display{user("u"), a};
  };
  run({
      {"a refused compaction adds only the notice",
       with_stats(),
       {ev("agent-compacted", notice_committed_false, 5)},
       [&](Display& d) {
         at(d, 1).notices.push_back(
             Json{{"type", "agent-compacted"}, {"data", notice_committed_false}, {"createdAt", 5}});
       }},
      {"a committed compaction sets the token usage and clears the statistics",
       with_stats(),
       {ev("agent-compacted", full, 5)},
       [&](Display& d) {
         // The figures move to keys without the "_after" ending, while the notice below keeps the
         // payload as it came.
         at(d, 1).token_usage =
             Json{{"ctx_window", 200000}, {"used_tokens", 5000}, {"utilization", 0.025}};
         at(d, 1).context_stats.reset();
         at(d, 1).notices.push_back(
             Json{{"type", "agent-compacted"}, {"data", full}, {"createdAt", 5}});
       }},
      {"a failed compaction adds its notice",
       with_stats(),
       {ev("agent-compaction-failed", Json(nullptr), 5)},
       [&](Display& d) {
         // Token usage and statistics are untouched, and the null payload is kept as null in the
         // notice.
         at(d, 1).notices.push_back(
             Json{{"type", "agent-compaction-failed"}, {"data", nullptr}, {"createdAt", 5}});
       }},
  });
}

// Steering splits a running turn: the inputs become user messages, and the rest of the turn
// belongs to the assistant after them.
TEST(SidecarReplayTest, Steering) {
  const auto steered = [](std::vector<std::string> texts, std::int64_t at_ms) {
    Json inputs = Json::array();
    for (const std::string& text : texts) inputs.push_back(Json{{"text", text}});
    return ev("agent-steered", Json{{"inputs", inputs}}, at_ms);
  };
  run({
      {"inputs are inserted and the next deltas go to the assistant after them",
       {user("u1"), assistant("")},
       {ev("agent-started", {}, 1), steered({"also this", "and that"}, 2),
        ev("agent-text-delta", Json{{"text", "ok"}})},
       [](Display& d) {
         // The first assistant keeps its start but stays empty, since the delta arrives after the
         // split.
         at(d, 1).started_at = 1;
         Assistant placed = turn("ok", "running");
         // The new assistant starts at the time of the steering event, not at the start of the
         // turn. Both inputs share this one assistant.
         placed.started_at = 2;
         d.push_back(user("also this"));
         d.push_back(user("and that"));
         d.push_back(placed);
       }},
      {"inputs already in the body are not inserted again",
       {user("u1"), assistant("first"), user("also this"), assistant("second")},
       {ev("agent-started", {}, 1), steered({"also this"}, 2),
        ev("agent-turn-complete", Json::object(), 3)},
       [](Display& d) {
         // The stored list already has "also this" after the anchor, so the turn just moves on to
         // the assistant behind it.
         at(d, 1).started_at = 1;
         at(d, 3).completed_at = 3;
         // That assistant was given no start time by the move, so its completion has no duration.
         at(d, 3).completion = Json::object();
       }},
      {"an empty input list is ignored",
       {user("u1"), assistant("")},
       {ev("agent-steered", Json{{"inputs", Json::array()}}, 2)},
       nullptr},
      {"images of an input are kept",
       {user("u1")},
       {ev("agent-steered",
           Json{{"inputs",
                 {{{"text", "see"}, {"images", {{{"mediaType", "image/png"}, {"data", "AA"}}}}}}}},
           2)},
       [](Display& d) {
         // The image's media type and data are carried over from the JSON entry into the user
         // message.
         d.push_back(User{"see", {{"image/png", "AA"}}, std::nullopt});
         // Even with no turn started and no assistant stored, steering leaves a running assistant
         // for the events to come.
         Assistant placed = turn("", "running");
         placed.started_at = 2;
         d.push_back(placed);
       }},
  });
}

}  // namespace
}  // namespace kelvane::session_display::test
