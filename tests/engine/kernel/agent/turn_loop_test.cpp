/*
 * Runs scripted conversations through a whole agent session and checks what a turn emits, sends,
 * stores and tells its hooks, from a plain text reply to tool rounds, steering, caps, compaction,
 * cancelling and provider errors. The provider plays its replies in the order they were pushed, so
 * each test pushes them before it sends the message that uses them. until_turn_complete() then
 * returns the events of that turn, while sync(), the recorded requests and the hook log show the
 * other sides of it. Tables build a new session for each case, so ids start at 1 and no hook
 * carries over. The request budget is the exception: it is computed by a plain function and tested
 * without a session.
 */
#include "engine/kernel/agent/turn_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedReply;
using testing::kinds;
using testing::SessionHarness;
using testing::text_reply;
using testing::tool_call_reply;
using testing::warnings;

// The tool is not gated and answers "ok" at once, so a tool round finishes without help from the
// test. Each call makes a new tool, so sessions do not share its record of calls.
SessionHarness::Options with_probe(SessionHarness::Configure configure = {}) {
  return SessionHarness::Options{
      .tools = {std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"})},
      .configure = std::move(configure)};
}

TEST(TurnLoopTest, ATextTurnEmitsItsEventsInOrderAndEndsWithOneTurnComplete) {
  SessionHarness session;
  session.provider().push(text_reply("Hello"));
  session.send(AgentCommand::SendMessage{"hi", {}});
  const auto turn = session.until_turn_complete();
  // Comparing the whole list also rules out extra events. Usage comes after the last text because
  // it reports on the finished reply.
  EXPECT_EQ(kinds(turn), (std::vector<std::string>{"RoundStarted", "StreamOpened", "TextDelta",
                                                   "TextDelta", "Usage", "TurnComplete"}));
  // The scripted reply cuts its text in the middle, rounding down: five characters become two and
  // three.
  EXPECT_EQ(turn[2], AgentEvent(AgentEvent::TextDelta{"He"}));
  EXPECT_EQ(turn[3], AgentEvent(AgentEvent::TextDelta{"llo"}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  // The order is part of what hook authors rely on: the prompt is submitted before the turn
  // starts, and pre_request runs before the request is sent. A continuation is offered only once a
  // reply without tool calls is complete, and turn_complete comes last.
  EXPECT_EQ(session.hooks().calls(),
            (std::vector<std::string>{"session_start", "user_prompt_submit", "turn_start",
                                      "pre_request", "pre_request_options", "on_request",
                                      "on_text_delta", "on_text_delta", "on_model_response",
                                      "offer_typed_continuation", "turn_complete:Stopped"}));

  const SessionSnapshot snapshot = session.sync();
  // Counted over everything the session has emitted and not over `turn`, which ends at its
  // TurnComplete. A second one sent later would be missed there.
  EXPECT_EQ(session.sink().count<AgentEvent::TurnComplete>(), 1u);
  ASSERT_EQ(snapshot.messages.size(), 2u);
  const Message& reply = snapshot.messages[1];
  EXPECT_EQ(reply.role, Role::Assistant);
  EXPECT_EQ(reply.text, "Hello");
  // The metadata is optional and dereferenced from here on, so the test has to stop if it is
  // absent.
  ASSERT_TRUE(reply.meta);
  EXPECT_EQ(reply.meta->turn_id, 1u);
  EXPECT_EQ(reply.meta->request_id, 1u);
  EXPECT_EQ(reply.meta->round, 1u);
  EXPECT_EQ(reply.meta->finish_reason, "stop");
  EXPECT_EQ(reply.meta->tokens, (TokenUsage{120, 8, 0}));
  // The event carries the same metadata as the stored reply. A listener can therefore match usage
  // to a message without waiting for a snapshot.
  EXPECT_EQ(turn[4], AgentEvent(AgentEvent::Usage{*reply.meta}));
}

TEST(TurnLoopTest, ATurnOfSeveralRoundsStartsOnceAndNumbersItsRoundsAndRequests) {
  SessionHarness session(with_probe());
  session.provider().push(tool_call_reply("call_1", "probe"));
  session.provider().push(text_reply("done"));
  session.send(AgentCommand::SendMessage{"go", {}});
  const auto turn = session.until_turn_complete();
  // RoundStarted appears once although the turn has two rounds; StreamOpened is the event that
  // marks every request. Usage comes before ToolCallStarted because the calls run after the reply
  // that asks for them is complete.
  EXPECT_EQ(kinds(turn),
            (std::vector<std::string>{"RoundStarted", "StreamOpened", "Usage", "ToolCallStarted",
                                      "ToolCallResult", "StreamOpened", "TextDelta", "TextDelta",
                                      "Usage", "TurnComplete"}));
  const auto rounds = session.hooks().rounds();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_EQ(rounds[0].round, 1u);
  EXPECT_EQ(rounds[1].round, 2u);
  EXPECT_EQ(rounds[0].request_id, 1u);
  EXPECT_EQ(rounds[1].request_id, 2u);
  // Rounds and requests count up within the turn while the turn id stays the same, so the ids
  // together tell which turn a request belongs to.
  EXPECT_EQ(rounds[0].turn_id, rounds[1].turn_id);
  const auto messages = session.sync().messages;
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], Message::user("go"));
  // No arguments were scripted, so the call carries the empty object "{}" and not an empty text.
  EXPECT_EQ(messages[1].tool_calls, (std::vector<ToolCall>{{"call_1", "probe", "{}"}}));
  EXPECT_EQ(messages[1].meta->finish_reason, "tool_calls");
  EXPECT_EQ(messages[2], Message::tool_result("call_1", "ok", false));
  EXPECT_EQ(messages[3].text, "done");

  // The next turn continues both counters.
  session.provider().push(text_reply("again"));
  session.send(AgentCommand::SendMessage{"more", {}});
  (void)session.until_turn_complete();
  // Requests 1 and 2 belonged to the first turn, so the one round of this turn is request 3 of
  // turn 2. Request ids run through the whole session and do not start again with a turn.
  EXPECT_EQ(session.hooks().rounds().back().turn_id, 2u);
  EXPECT_EQ(session.hooks().rounds().back().request_id, 3u);
}

TEST(TurnLoopTest, AToolRoundThenATextRoundEmitExactlyTheirEventsAndStoreTheirMessages) {
  SessionHarness session(with_probe());
  session.provider().push(tool_call_reply("call_1", "probe", R"({"path":"a.txt"})"));
  session.provider().push(text_reply("The file is empty."));
  session.send(AgentCommand::SendMessage{"What is in a.txt?", {}});
  const auto turn = session.until_turn_complete();
  // Taken before the events are compared, because the expected Usage events are built from the
  // metadata of the stored replies. What that metadata holds is checked field by field further
  // down.
  const auto messages = session.sync().messages;

  ASSERT_EQ(messages.size(), 4u);
  ASSERT_TRUE(messages[1].meta && messages[3].meta);
  const ToolCall call{"call_1", "probe", R"({"path":"a.txt"})"};
  // Both rounds are spelled out with their contents, so a changed field fails here even if the
  // kinds and their order are right. The 18 characters of the answer arrive as two pieces of nine.
  EXPECT_EQ(turn, (std::vector<AgentEvent>{
                      AgentEvent::RoundStarted{},
                      AgentEvent::StreamOpened{},
                      AgentEvent::Usage{*messages[1].meta},
                      AgentEvent::ToolCallStarted{call},
                      AgentEvent::ToolCallResult{ToolResult{"call_1", "ok", {}, false}},
                      AgentEvent::StreamOpened{},
                      AgentEvent::TextDelta{"The file "},
                      AgentEvent::TextDelta{"is empty."},
                      AgentEvent::Usage{*messages[3].meta},
                      AgentEvent::TurnComplete{StopReason::Stopped},
                  }));

  // The metadata is copied from the stored reply, so this comparison is about roles, texts and
  // calls and cannot fail because of values that differ from run to run.
  Message asked = Message::assistant("", {call});
  asked.meta = messages[1].meta;
  Message answered = Message::assistant("The file is empty.", {});
  answered.meta = messages[3].meta;
  EXPECT_EQ(messages,
            (std::vector<Message>{Message::user("What is in a.txt?"), asked,
                                  Message::tool_result("call_1", "ok", false), answered}));
  EXPECT_EQ(messages[1].meta->round, 1u);
  EXPECT_EQ(messages[1].meta->finish_reason, "tool_calls");
  EXPECT_EQ(messages[3].meta->round, 2u);
  EXPECT_EQ(messages[3].meta->request_id, 2u);
  EXPECT_EQ(messages[3].meta->tokens, (TokenUsage{120, 8, 0}));
  EXPECT_EQ(messages[3].meta->finish_reason, "stop");
  EXPECT_EQ(session.hooks().count("turn_complete:Stopped"), 1u);
}

// A guard that rewrites a finished reply: the turn goes on with what the hook left, and what the
// hook appended to the streamed text is shown.
TEST(TurnLoopTest, AReplyRewrittenByAHookIsStoredAndRunAsRewritten) {
  const struct {
    const char* name;
    std::string streamed;
    std::function<void(Message&)> edit;
    std::string stored;
    // Empty when the hook leaves nothing new to show: text that has already been streamed cannot
    // be taken back, so the turn can add to it but not replace it.
    std::optional<std::string> shown;  // the extra text delta
  } cases[] = {
      {"calls dropped and a notice appended", "  Let me look again. ",
       [](Message& reply) {
         reply.tool_calls.clear();
         // The streamed text has white space around it that the rewritten one lacks. "Let me look
         // again." still counts as its beginning, so just the rest, "\n\nStopped.", is sent as an
         // extra delta.
         reply.text = "Let me look again.\n\nStopped.";
       },
       "Let me look again.\n\nStopped.", "\n\nStopped."},
      {"calls dropped, text kept", "Checking.", [](Message& reply) { reply.tool_calls.clear(); },
       "Checking.", std::nullopt},
      {"text replaced", "Checking.",
       [](Message& reply) {
         reply.tool_calls.clear();
         // "Other." does not begin with the streamed "Checking.", so there is no rest to append.
         // The user keeps seeing the old text while the conversation stores the new one.
         reply.text = "Other.";
       },
       "Other.", std::nullopt},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // The test keeps its own pointer to the tool, so it can check afterwards that no call reached
    // it.
    auto probe = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"});
    SessionHarness session(SessionHarness::Options{.tools = {probe}});
    session.hooks().edit_reply = each.edit;
    // The events are written out because this reply needs text and a tool call together. The text
    // comes as one delta here, not in two halves.
    session.provider().push(ScriptedReply::events({StreamEvent::TextDelta{each.streamed},
                                                   StreamEvent::ToolCall{"call_1", "probe", "{}"},
                                                   StreamEvent::Done{}}));
    session.send(AgentCommand::SendMessage{"go", {}});
    const auto turn = session.until_turn_complete();
    std::vector<std::string> shown;
    for (const AgentEvent& event : turn) {
      if (const auto* delta = event.get_if<AgentEvent::TextDelta>()) shown.push_back(delta->text);
    }
    std::vector<std::string> expected{each.streamed};
    if (each.shown) expected.push_back(*each.shown);
    EXPECT_EQ(shown, expected);
    // The hook removed the call before the turn looked at it, so it is neither announced nor run.
    // With no calls left the turn ends after this reply, which is why a single reply is scripted.
    EXPECT_EQ(session.sink().count<AgentEvent::ToolCallStarted>(), 0u);
    EXPECT_TRUE(probe->calls().empty());
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
    const auto messages = session.sync().messages;
    // Just the prompt and the reply are stored. A tool result here would have no call to belong
    // to.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].text, each.stored);
    EXPECT_TRUE(messages[1].tool_calls.empty());
  }
}

TEST(TurnLoopTest, EveryRequestLeavesRateLimitsToTheTurnAndKeepsTheAgentsOptions) {
  ChatOptions options;
  options.tool_choice = ToolChoice::Tool{"probe"};
  options.max_output_tokens = 2048;
  options.temperature = 0.25f;
  options.reasoning_effort = ReasoningEffort::High;
  SessionHarness session(SessionHarness::Options{.configure = [&](AgentBuilder builder) {
    builder.request_options = options;
    return builder;
  }});
  session.provider().push(text_reply("ok"));
  session.send(AgentCommand::SendMessage{"hi", {}});
  (void)session.until_turn_complete();
  // Starts from the agent's own options and changes one flag, so the comparison fails if the turn
  // drops or alters any other option it was given.
  ChatOptions expected = options;
  expected.leave_rate_limits_to_caller = true;
  // at(0) throws if no request was made, which fails the test instead of reading past the end of
  // the list.
  EXPECT_EQ(session.provider().requests().at(0).options, expected);
}

TEST(TurnLoopTest, SteeringWaitingAtTheEndOfAReplyBecomesTheNextRound) {
  SessionHarness session;
  // The test holds the feed, so this reply stays open until Done is sent. That leaves time to
  // queue messages while the turn is running.
  auto [feed, reply] = ScriptedReply::live();
  session.provider().push(std::move(reply));
  session.provider().push(text_reply("both noted"));
  session.send(AgentCommand::SendMessage{"start", {}});
  // Waiting for the open stream ensures that both messages arrive during the turn. Sent earlier,
  // they could reach the session before the first request is under way.
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::StreamOpened>());
  session.send(AgentCommand::SendMessage{"one", {}});
  session.send(AgentCommand::SendMessage{"two", {}});
  (void)feed.send(StreamEvent::TextDelta{"working"});
  (void)feed.send(StreamEvent::Done{});

  const auto turn = session.until_turn_complete();
  const auto steered = std::find_if(
      turn.begin(), turn.end(), [](const AgentEvent& e) { return e.is<AgentEvent::Steered>(); });
  ASSERT_NE(steered, turn.end());
  // Messages that are waiting together are reported in one event, in the order they were sent.
  EXPECT_EQ(*steered, AgentEvent(AgentEvent::Steered{2, {{"one", {}}, {"two", {}}}}));
  EXPECT_EQ(session.sink().count<AgentEvent::RoundStarted>(), 1u);
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<Message>& sent = requests[1].messages;
  // The second request holds the prompt, the finished reply "working" and the two steering
  // messages. They stay separate messages and follow the reply, so the model sees them as said
  // after it.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], Message::user("one"));
  EXPECT_EQ(sent[3], Message::user("two"));
}

TEST(TurnLoopTest, TheRoundCapLetsItsRoundsRunAndStopsTheNext) {
  SessionHarness session(with_probe([](AgentBuilder builder) {
    builder.max_rounds = 2;
    return builder;
  }));
  // Both allowed rounds end with a tool call, so the turn wants a third. It is stopped before a
  // request is made, which keeps the count at 2 and means that the result of call_2 is stored but
  // not answered.
  session.provider().push(tool_call_reply("call_1", "probe"));
  session.provider().push(tool_call_reply("call_2", "probe"));
  session.send(AgentCommand::SendMessage{"loop", {}});
  const auto turn = session.until_turn_complete();
  EXPECT_EQ(session.provider().request_count(), 2u);
  ASSERT_GE(turn.size(), 2u);
  EXPECT_EQ(turn[turn.size() - 2],
            AgentEvent(AgentEvent::Error{"max rounds (2) reached", std::nullopt, std::nullopt, true,
                                         std::nullopt}));
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::MaxRounds}));
  // The error hook gets the same text as the event, once.
  EXPECT_EQ(session.hooks().errors(), (std::vector<std::string>{"max rounds (2) reached"}));
}

TEST(TurnLoopTest, WithoutARoundCapATurnRunsAsManyRoundsAsTheModelAsks) {
  SessionHarness session(with_probe());
  // Eight rounds are more than the six after which identical rounds are stopped, so the test also
  // shows that it is repetition and not length that ends such a turn.
  constexpr int kToolRounds = 8;
  for (int i = 0; i < kToolRounds; ++i) {
    // Different arguments each round: the repeat guard stays out of it.
    session.provider().push(
        tool_call_reply("call_" + std::to_string(i), "probe", "{\"i\":" + std::to_string(i) + "}"));
  }
  session.provider().push(text_reply("finally"));
  session.send(AgentCommand::SendMessage{"go", {}});
  const auto turn = session.until_turn_complete();
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  // Eight tool rounds and the closing text round make nine requests. The unsigned 1u keeps the
  // comparison with the unsigned count free of a sign mismatch.
  EXPECT_EQ(session.provider().request_count(), kToolRounds + 1u);
}

TEST(TurnLoopTest, APreRequestHookThatRewritesStoredMessagesIsWarnedAboutOncePerRound) {
  struct Case {
    std::string_view name;
    std::function<void(std::vector<Message>&)> edit;
    std::vector<std::string> expected;
  };
  // The number is how many messages are stored when the request is built. In the first round that
  // is the prompt alone; in the second it is the prompt, the reply with its call and the tool
  // result, hence 3 below.
  const std::string diverges_1 =
      "pre_request is not append-only: the outgoing prefix diverges from the 1 stored message(s) "
      "— this poisons the provider prefix cache for this request (a pre_request hook may only "
      "APPEND tail reminders)";
  const std::string diverges_3 =
      "pre_request is not append-only: the outgoing prefix diverges from the 3 stored message(s) "
      "— this poisons the provider prefix cache for this request (a pre_request hook may only "
      "APPEND tail reminders)";
  const Case cases[] = {
      {"appending a reminder",
       [](std::vector<Message>& out) { out.push_back(Message::synthetic_user("reminder")); },
       {}},
      {"editing the first message",
       [](std::vector<Message>& out) { out.front().text += " (edited)"; },
       {diverges_1, diverges_3}},
      {"dropping a message",
       [](std::vector<Message>& out) { out.pop_back(); },
       {diverges_1, diverges_3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(with_probe());
    // The hook runs again in each round on a new outgoing list, so a hook that rewrites brings one
    // warning per round, each with its own count.
    session.hooks().edit_outgoing = c.edit;
    session.provider().push(tool_call_reply("call_1", "probe"));
    session.provider().push(text_reply("done"));
    session.send(AgentCommand::SendMessage{"go", {}});
    EXPECT_EQ(warnings(session.until_turn_complete()), c.expected);
  }
}

TEST(TurnLoopTest, ACompactionThatChangesNothingIsNotRepeatedInTheRound) {
  // A 20000-token window leaves no room once the reply is reserved, so the budget is the window.
  SessionHarness session(SessionHarness::Options{
      .provider = {.context_window = 20000},
      .tools = {std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"})}});
  // The first turn stays far below the budget. It shows that the small window alone does not set
  // off a compaction.
  session.provider().push(text_reply("first"));
  session.send(AgentCommand::SendMessage{"small", {}});
  const auto first = kinds(session.until_turn_complete());
  EXPECT_EQ(std::count(first.begin(), first.end(), "Compacted"), 0);

  session.provider().push(tool_call_reply("call_1", "probe"));
  session.provider().push(text_reply("second"));
  // The 100000 characters are estimated at about 25K tokens, the figure in the notice below,
  // against a budget of 20000. Both rounds of this turn carry the message, so both are over.
  session.send(AgentCommand::SendMessage{std::string(100000, 'x'), {}});
  const auto turn = session.until_turn_complete();
  std::vector<CompactionTrigger> triggers;
  for (const AgentEvent& event : turn) {
    if (const auto* compacted = event.get_if<AgentEvent::Compacted>()) {
      triggers.push_back(compacted->trigger);
    }
  }
  // The harness's compaction finds nothing to take away: one attempt per round, then the request
  // goes out over the budget.
  const std::vector<CompactionTrigger> expected = {CompactionTrigger::Overflow{0},
                                                   CompactionTrigger::Overflow{0}};
  EXPECT_EQ(triggers, expected);
  // One request for the first turn and two for the second. A compaction that could not help does
  // not hold the request back, so the provider has the last word on its size.
  EXPECT_EQ(session.provider().request_count(), 3u);
  // pre_request ran once per round of the two turns: 1 + 2 calls.
  EXPECT_EQ(session.hooks().count("pre_request"), 3u);
  const auto notices = warnings(turn);
  // Both rounds are over the budget, but the user is told once. The assertion also protects the
  // access to the first notice below.
  ASSERT_EQ(notices.size(), 1u);  // the advisory, once per turn
  EXPECT_TRUE(notices[0].starts_with("请求约 25K tokens 接近当前模型可用上限（窗口约 20K，"))
      << notices[0];
}

TEST(TurnLoopTest, ImagesOverTheRequestBudgetAreFoldedWithOneNoticePerTurn) {
  SessionHarness session(with_probe());
  // 0xE00001 is 14 × 1024 × 1024 + 1, or 14680065 characters of image data in a single image.
  const ImageContent huge{"image/png", std::string(0xE00001, 'A')};
  // The tool call forces a second request with the same image in it. Both have to be folded, while
  // the notice must not appear a second time.
  session.provider().push(tool_call_reply("call_1", "probe"));
  session.provider().push(text_reply("I cannot see it"));
  session.send(AgentCommand::SendMessage{"what is this?", {huge}});
  // Every round copies the 14 MB image a few times, which a sanitizer build makes slow.
  const auto turn = session.until_turn_complete(std::chrono::minutes(2));
  EXPECT_EQ(warnings(turn),
            (std::vector<std::string>{"本轮图片过大/过多,已折叠全部 1 张图片以让请求通过约 20MB "
                                      "的网关上限 —— 模型本轮看不到图片。请减少图片数量、换更小的"
                                      "图,或分多轮发送。"}));
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 2u);
  // The message stays in place and loses just its images, so the prompt text and the positions of
  // the messages are the same as in the conversation.
  for (const auto& request : requests) EXPECT_TRUE(request.messages[0].images.empty());
  // Only the request was folded; the conversation keeps the image.
  EXPECT_EQ(session.sync().messages[0].images.size(), 1u);
}

TEST(TurnLoopTest, TheRequestBudgetReservesTheOutputLimitAndACappedShareOfTheWindow) {
  struct Case {
    std::string_view name;
    // Zero means that the provider states no window. The newest reply's window is used in that
    // case.
    std::uint32_t provider_window;
    // This value is capped at 128000: the row with 1000000 is worked out as if the window were
    // 128000. A window stated by the provider is not capped, as the row with 2000000 shows.
    std::uint32_t newest_window;
    // Without a limit 16384 tokens are reserved for the output, which is where the 32384 in
    // several rows comes from: 16384 plus the smallest share of 16000.
    std::optional<std::uint32_t> max_output;
    // The three numbers are the window, the reserve and the budget that is left for the request.
    RequestBudget expected;
  };
  // The share is an eighth of the window, kept between 16000 and 128000. For 200000 it is 25000,
  // so 41384 are reserved and 158616 are left. For 64000 an eighth would be 8000 and is raised to
  // 16000; for 2000000 it would be 250000 and is lowered to 128000. A reserve of 32384 does not
  // fit into 20000, so nothing is subtracted there and the budget cannot go below zero.
  const Case cases[] = {
      {"a large window", 200000, 0, std::nullopt, {200000, 16384 + 25000, 200000 - 41384}},
      {"the share is at least 16000", 64000, 0, std::nullopt, {64000, 32384, 31616}},
      {"the share is capped, the output limit is not",
       2000000,
       0,
       300000,
       {2000000, 300000 + 128000, 2000000 - 428000}},
      {"a reserve beyond the window leaves the whole window",
       20000,
       0,
       std::nullopt,
       {20000, 32384, 20000}},
      {"the newest reply's window, capped", 0, 1000000, 8192, {128000, 8192 + 16000, 103808}},
      {"no window at all", 0, 0, std::nullopt, {0, 32384, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_budget(c.provider_window, c.newest_window, c.max_output), c.expected);
  }
}

TEST(TurnLoopTest, ACancelledTurnCutsBackAndLeavesTheInterruptionMarker) {
  struct Case {
    std::string_view name;
    bool keep_partial;
    bool tool_round_first;
    // The marker that is added after the cut is not included, so the checks below expect one
    // message more.
    std::size_t kept;  // messages of the turn that stay, the prompt included
  };
  // With keep_partial off, even a finished tool round goes, together with its prompt. With it on,
  // a turn that produced nothing still loses its prompt, while a finished tool round leaves three
  // messages: the prompt, the reply with the call and its result.
  const Case cases[] = {
      {"nothing kept by default", false, true, 0},
      {"nothing produced yet", true, false, 0},
      {"kept replies and results", true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(with_probe([&](AgentBuilder builder) {
      builder.keep_partial_on_cancel = c.keep_partial;
      return builder;
    }));
    if (c.tool_round_first) session.provider().push(tool_call_reply("call_1", "probe"));
    session.provider().push(ScriptedReply::hang_until_cancelled());
    session.send(AgentCommand::SendMessage{"start", {}});
    // The cancel must arrive while the last reply hangs. After a tool round that is the second
    // request; waiting for just one could cancel during the tool round and change what there is to
    // keep.
    ASSERT_TRUE(session.provider().wait_for_requests(c.tool_round_first ? 2 : 1));
    session.send(AgentCommand::Cancel{});
    const auto turn = session.until_turn_complete();
    const auto names = kinds(turn);
    // Just the end is compared, because the events before it depend on whether a tool round came
    // first.
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"TurnCancelled", "TurnComplete"}));
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));
    const auto messages = session.sync().messages;
    ASSERT_EQ(messages.size(), c.kept + 1);
    // The marker stays even when everything else of the turn is cut, so the next turn can tell
    // that the user broke this one off.
    EXPECT_TRUE(messages.back().is_user_interruption());
    EXPECT_EQ(session.hooks().count("turn_complete:Cancelled"), 1u);
  }
}

TEST(TurnLoopTest, ACancelledTurnKeepsWhatTurnStartHooksChangedAheadOfItsPrompt) {
  struct Case {
    std::string_view name;
    std::function<void(Conversation&)> edit;
    std::vector<std::string> texts;  // the conversation after the cancelled second turn
  };
  // Before the second turn the conversation is "sys", "one", "Hello". A cut that went back to a
  // remembered length of 3 would be wrong in both cases: with "date" inserted it would lose
  // "Hello", and with "sys" removed it would keep the cancelled prompt "two". The cut has to
  // follow the prompt as it moves.
  const Case cases[] = {
      {"a message inserted at the head",
       [](Conversation& c) { c.messages.insert(c.messages.begin() + 1, Message::system("date")); },
       {"sys", "date", "one", "Hello"}},
      {"a head message removed",
       [](Conversation& c) { c.messages.erase(c.messages.begin()); },
       {"one", "Hello"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(SessionHarness::Options{.configure = [](AgentBuilder builder) {
      builder.system_prompt = "sys";
      return builder;
    }});
    session.provider().push(text_reply("Hello"));
    session.send(AgentCommand::SendMessage{"one", {}});
    (void)session.until_turn_complete();

    // Set after the first turn has ended, so the edit is applied once, to a conversation that
    // already holds a finished exchange.
    session.hooks().edit_turn_start = c.edit;
    session.provider().push(ScriptedReply::hang_until_cancelled());
    session.send(AgentCommand::SendMessage{"two", {}});
    // The count covers the whole session: the first turn made one request, so the second belongs
    // to the turn that hangs.
    ASSERT_TRUE(session.provider().wait_for_requests(2));
    session.send(AgentCommand::Cancel{});
    (void)session.until_turn_complete();

    const auto messages = session.sync().messages;
    // The kept texts and the interruption marker. Checking the size first also keeps the loop
    // below within bounds.
    ASSERT_EQ(messages.size(), c.texts.size() + 1);
    for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(messages[i].text, c.texts[i]);
    EXPECT_TRUE(messages.back().is_user_interruption());
  }
}

TEST(TurnLoopTest, CancellingTheBuildersTokenCancelsTheRunningTurn) {
  // The test keeps this token and hands the builder a copy. Both must stand for the same
  // cancellation, or the call below would not reach the session.
  CancellationToken session_cancel;
  SessionHarness session(SessionHarness::Options{.configure = [&](AgentBuilder builder) {
    return std::move(builder).cancel_token(session_cancel);
  }});
  session.provider().push(ScriptedReply::hang_until_cancelled());
  session.send(AgentCommand::SendMessage{"start", {}});
  // Cancelling before the request is out would test a session that is cancelled while idle and not
  // a running turn.
  ASSERT_TRUE(session.provider().wait_for_requests(1));
  session_cancel.cancel();
  // The turn ends with the same reason as after a Cancel command, though no command was sent.
  EXPECT_EQ(session.until_turn_complete().back(),
            AgentEvent(AgentEvent::TurnComplete{StopReason::Cancelled}));
}

TEST(TurnLoopTest, AFailedOpenEndsTheTurnWithTheProvidersError) {
  SessionHarness session;
  // The failure comes instead of a stream, so there is no reply to store or to report usage for.
  // It is marked as not retryable, and one scripted answer is enough for the turn to end.
  session.provider().push(ScriptedReply::fail({.message = "HTTP 400: model not found",
                                               .code = "model_not_found",
                                               .http_status = 400,
                                               .attempts = 1,
                                               .retryable = false}));
  session.send(AgentCommand::SendMessage{"hi", {}});
  const auto turn = session.until_turn_complete();
  EXPECT_EQ(kinds(turn), (std::vector<std::string>{"RoundStarted", "Error", "TurnComplete"}));
  // The provider's code and HTTP status are passed on unchanged, so a client can react to them
  // without reading the message text.
  EXPECT_EQ(turn[1], AgentEvent(AgentEvent::Error{"HTTP 400: model not found", "model_not_found",
                                                  400, true, false}));
  EXPECT_EQ(turn[2], AgentEvent(AgentEvent::TurnComplete{StopReason::ProviderError}));
  EXPECT_EQ(session.hooks().errors(), (std::vector<std::string>{"HTTP 400: model not found"}));
}

}  // namespace
}  // namespace vintrel::kernel
