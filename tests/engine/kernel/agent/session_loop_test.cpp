// The session loop, driven through a spawned agent: start-up, the idle loop, the commands served
// during a turn, the deferred ones and the end of the session.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/kernel/agent/builder.h"
#include "engine/toolkit/json.h"
#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

using testing::AskingTool;
using testing::kinds;
using testing::SessionHarness;
using testing::text_reply;
using testing::tool_call_reply;

SessionHarness::Options with_asking_tool(SessionHarness::Configure configure = {}) {
  return SessionHarness::Options{.tools = {std::make_shared<AskingTool>()},
                                 .configure = std::move(configure)};
}

// Starts a turn whose first round waits in the asking tool, and returns that request's id.
std::uint64_t start_waiting_turn(SessionHarness& session, const std::string& prompt) {
  session.provider().push(tool_call_reply("call_ask", "ask"));
  session.send(AgentCommand::SendMessage{prompt, {}});
  auto asked = session.sink().wait_for<AgentEvent::Request>();
  EXPECT_TRUE(asked);
  return asked ? asked->request_id : 0;
}

// Asks the host for an approval before every call; no answer is a denial.
class AskFirst final : public ToolMiddleware {
 public:
  BeforeOutcome before(ToolCall& call, const Tool&, const RequestCtx& requests) override {
    const json::Json answer = requests.requester().request("approval", json::Json{{"id", call.id}});
    if (answer.is_null()) return BeforeOutcome::deny("approval unresolved");
    return BeforeOutcome::Allow{};
  }
};

std::vector<std::string> user_texts(const std::vector<Message>& messages) {
  std::vector<std::string> texts;
  for (const Message& message : messages) {
    if (message.role == Role::User) texts.push_back(message.text);
  }
  return texts;
}

std::vector<StopReason> stop_reasons(const std::vector<AgentEvent>& events) {
  std::vector<StopReason> reasons;
  for (const AgentEvent& event : events) {
    if (const auto* done = event.get_if<AgentEvent::TurnComplete>()) {
      reasons.push_back(done->stop_reason);
    }
  }
  return reasons;
}

TEST(SessionLoopTest, TheSessionStartsFromTheSystemPromptOrTheResumedSnapshot) {
  Message call = Message::assistant("", {ToolCall{"c1", "ask", "{}"}});
  SessionSnapshot v1;
  v1.messages = {Message::user("earlier"), call};
  v1.epoch = 4;
  SessionSnapshot v2 = v1;
  v2.version = 2;

  struct Case {
    std::string_view name;
    std::optional<SessionSnapshot> resume;
    std::vector<Message> expected;
    std::uint64_t expected_epoch;
    bool resumed;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"new", std::nullopt, {Message::system("be brief")}, 0, false, std::nullopt},
      {"resumed, with the pairing repaired and no second system prompt",
       v1,
       {Message::user("earlier"), call, Message::tool_result("c1", "(cancelled)", true)},
       4,
       true,
       std::nullopt},
      {"unsupported version",
       v2,
       {Message::system("be brief")},
       0,
       false,
       "unsupported snapshot version 2 (kernel supports 1); starting empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(SessionHarness::Options{.configure = [&](AgentBuilder builder) {
      builder.system_prompt = "be brief";
      if (c.resume) builder = std::move(builder).resume(*c.resume);
      return builder;
    }});
    const SessionSnapshot snapshot = session.sync();
    EXPECT_EQ(snapshot.messages, c.expected);
    EXPECT_EQ(snapshot.epoch, c.expected_epoch);
    EXPECT_EQ(session.hooks().resumed(), c.resumed);
    EXPECT_EQ(session.hooks().session_start_messages(), c.expected);
    std::vector<AgentEvent> events = session.sink().events();
    std::vector<AgentEvent> warnings;
    std::copy_if(events.begin(), events.end(), std::back_inserter(warnings),
                 [](const AgentEvent& e) { return e.is<AgentEvent::Warning>(); });
    if (c.warning) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].get_if<AgentEvent::Warning>()->message, *c.warning);
      EXPECT_TRUE(events.front().is<AgentEvent::Warning>());  // before anything else
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(SessionLoopTest, ARejectedPromptEmitsOneErrorAndOneTurnCompleteAndChangesNothing) {
  SessionHarness session(SessionHarness::Options{.configure = [](AgentBuilder builder) {
    builder.system_prompt = "be brief";
    return builder;
  }});
  session.hooks().reject_with = "contains a secret";
  session.send(AgentCommand::SendMessage{"my password is hunter2", {}});
  const auto turn = session.until_turn_complete();
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0],
            AgentEvent(AgentEvent::Error{"prompt rejected: contains a secret", std::nullopt,
                                         std::nullopt, false, std::nullopt}));
  EXPECT_EQ(turn[1], AgentEvent(AgentEvent::TurnComplete{StopReason::PromptRejected}));
  EXPECT_EQ(session.sync().messages, (std::vector<Message>{Message::system("be brief")}));
  EXPECT_EQ(session.provider().request_count(), 0u);
  EXPECT_EQ(session.hooks().count("turn_start"), 0u);
}

TEST(SessionLoopTest, EachKindOfPromptEntersTheConversationAsItsKindSays) {
  const ImageContent image{"image/png", "iVBORw0KGgo="};
  Message with_image = Message::user_with_images("look", {image});
  struct Case {
    std::string_view name;
    AgentCommand command;
    std::vector<Message> expected;
  };
  Case cases[] = {
      {"a message with its images", AgentCommand::SendMessage{"look", {image}}, {with_image}},
      {"a preamble before the message",
       AgentCommand::SendMessageWithPreamble{"look", {image}, "context"},
       {Message::synthetic_user("context"), with_image}},
      {"a blank preamble is left out",
       AgentCommand::SendMessageWithPreamble{"look", {image}, " \n\t"},
       {with_image}},
      {"a continuation", AgentCommand::Continuation{"go on"}, {Message::synthetic_user("go on")}},
      {"a labelled continuation",
       AgentCommand::ContinuationWithLabel{"goal", "go on"},
       {Message::synthetic_user("go on")}},
      {"a tagged message",
       AgentCommand::tagged("t", AgentCommand::SendMessage{"look", {image}}),
       {with_image}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session;
    session.provider().push(text_reply("ok"));
    session.send(std::move(c.command));
    (void)session.until_turn_complete();
    const auto requests = session.provider().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].messages, c.expected);
  }
}

TEST(SessionLoopTest, APromptAHookExtendedIsRecordedAndSentAsTheHookLeftIt) {
  SessionHarness session;
  session.hooks().add_to_prompt = "\n\nthe build is red";
  session.provider().push(text_reply("ok"));
  session.send(AgentCommand::SendMessage{"fix it", {}});
  (void)session.until_turn_complete();
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<Message> expected = {Message::user("fix it\n\nthe build is red")};
  EXPECT_EQ(requests[0].messages, expected);
  EXPECT_EQ(session.sync().messages.front(), expected.front());
}

TEST(SessionLoopTest, IdleCommandsThatStartNoTurnLeaveTheSessionUsable) {
  SessionHarness session;
  session.send(AgentCommand::Respond{99, "nobody asked"});
  session.send(AgentCommand::Cancel{});
  session.send(AgentCommand::tagged("a", AgentCommand::tagged("b", AgentCommand::Cancel{})));
  session.provider().push(text_reply("ok"));
  session.send(AgentCommand::SendMessage{"hi", {}});
  const auto turn = session.until_turn_complete();
  EXPECT_EQ(turn.front(), AgentEvent(AgentEvent::RoundStarted{}));
  EXPECT_EQ(stop_reasons(turn), (std::vector<StopReason>{StopReason::Stopped}));
}

TEST(SessionLoopTest, MessagesDuringATurnSteerItAndStartNoTurnOfTheirOwn) {
  SessionHarness session(with_asking_tool());
  const std::uint64_t asked = start_waiting_turn(session, "start");
  for (const char* text : {"a", "b", "c"}) session.send(AgentCommand::SendMessage{text, {}});
  session.provider().push(text_reply("steered"));
  session.send(AgentCommand::Respond{asked, "yes"});

  const auto turn = session.until_turn_complete();
  auto steered = std::find_if(turn.begin(), turn.end(),
                              [](const AgentEvent& e) { return e.is<AgentEvent::Steered>(); });
  ASSERT_NE(steered, turn.end());
  const auto& inputs = *steered->get_if<AgentEvent::Steered>();
  EXPECT_EQ(inputs.count, 3u);
  ASSERT_EQ(inputs.inputs.size(), 3u);
  EXPECT_EQ(inputs.inputs[2].text, "c");
  EXPECT_EQ(stop_reasons(turn), (std::vector<StopReason>{StopReason::Stopped}));

  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(user_texts(requests[1].messages), (std::vector<std::string>{"start", "a", "b", "c"}));
  EXPECT_EQ(requests[1].messages[2], Message::tool_result("call_ask", "\"yes\"", false));
  session.sync();
  EXPECT_EQ(session.hooks().count("turn_start"), 1u);
}

TEST(SessionLoopTest, SteeringTheTurnDidNotTakeStartsTurnsAfterItInOrder) {
  SessionHarness session(with_asking_tool([](AgentBuilder builder) {
    builder.max_rounds = 1;  // the second round stops before it takes the steering input
    return builder;
  }));
  const std::uint64_t asked = start_waiting_turn(session, "start");
  for (const char* text : {"a", "b", "c"}) session.send(AgentCommand::SendMessage{text, {}});
  for (const char* text : {"A", "B", "C"}) session.provider().push(text_reply(text));
  session.send(AgentCommand::Respond{asked, "yes"});

  std::vector<AgentEvent> all;
  for (int turn = 0; turn < 4; ++turn) {
    auto events = session.until_turn_complete();
    all.insert(all.end(), events.begin(), events.end());
  }
  EXPECT_EQ(stop_reasons(all), (std::vector<StopReason>{StopReason::MaxRounds, StopReason::Stopped,
                                                        StopReason::Stopped, StopReason::Stopped}));
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(user_texts(requests[i].messages).back(), std::string(1, "abc"[i - 1]));
  }
  EXPECT_EQ(session.sink().count<AgentEvent::Steered>(), 0u);
}

TEST(SessionLoopTest, ACompactDuringATurnRunsAfterItBeforeLaterDeferredMessages) {
  SessionHarness session(with_asking_tool());
  const std::uint64_t asked = start_waiting_turn(session, "start");
  session.send(AgentCommand::Compact{"keep the plan"});
  session.send(AgentCommand::SendMessageWithPreamble{"next", {}, "context"});
  session.send(AgentCommand::SyncMessages{});
  session.provider().push(text_reply("first"));
  session.provider().push(text_reply("second"));
  session.send(AgentCommand::Respond{asked, "yes"});

  auto events = session.until_turn_complete();
  auto second = session.until_turn_complete();
  events.insert(events.end(), second.begin(), second.end());
  std::vector<std::string> outline;
  for (const std::string& kind : kinds(events)) {
    if (kind == "Compacted" || kind == "RoundStarted" || kind == "TurnComplete" ||
        kind == "MessagesSync") {
      outline.push_back(kind);
    }
  }
  EXPECT_EQ(outline, (std::vector<std::string>{"RoundStarted", "TurnComplete", "Compacted",
                                               "RoundStarted", "TurnComplete"}));
  const auto compacted = std::find_if(events.begin(), events.end(), [](const AgentEvent& e) {
    return e.is<AgentEvent::Compacted>();
  });
  EXPECT_EQ(compacted->get_if<AgentEvent::Compacted>()->trigger,
            CompactionTrigger(CompactionTrigger::Manual{"keep the plan"}));
  // The deferred SyncMessages comes after the deferred message's turn.
  auto synced = session.sink().wait_for<AgentEvent::MessagesSync>();
  ASSERT_TRUE(synced);
  EXPECT_EQ(user_texts(synced->snapshot.messages),
            (std::vector<std::string>{"start", "context", "next"}));
}

TEST(SessionLoopTest, CancelDuringATurnAnswersTheHostRequestAndDropsQueuedSteering) {
  SessionHarness session(with_asking_tool());
  (void)start_waiting_turn(session, "start");
  session.send(AgentCommand::SendMessage{"never mind", {}});
  session.send(AgentCommand::Cancel{});
  const auto turn = session.until_turn_complete();
  const auto names = kinds(turn);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "TurnCancelled");
  EXPECT_EQ(stop_reasons(turn), (std::vector<StopReason>{StopReason::Cancelled}));
  EXPECT_EQ(session.sync().messages, (std::vector<Message>{Message::user_interruption()}));
  EXPECT_EQ(session.provider().request_count(), 1u);
  EXPECT_EQ(session.hooks().count("turn_start"), 1u);
}

TEST(SessionLoopTest, ShutdownDuringATurnCancelsItSyncsAndEnds) {
  struct Case {
    std::string_view name;
    AgentCommand shutdown;
  };
  Case cases[] = {
      {"bare", AgentCommand::Shutdown{}},
      {"tagged", AgentCommand::tagged("host", AgentCommand::Shutdown{})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(with_asking_tool());
    (void)start_waiting_turn(session, "start");
    session.send(AgentCommand::Continuation{"deferred, never run"});
    session.send(std::move(c.shutdown));
    const auto events = session.until_closed();
    const auto names = kinds(events);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"TurnCancelled", "TurnComplete", "MessagesSync"}));
    const auto& snapshot = events.back().get_if<AgentEvent::MessagesSync>()->snapshot;
    // An abandoned turn leaves no interruption marker.
    EXPECT_TRUE(snapshot.messages.empty());
    EXPECT_EQ(snapshot.max_turn_id, 1u);
    EXPECT_EQ(snapshot.max_request_id, 1u);
    EXPECT_EQ(session.provider().request_count(), 1u);
    const auto calls = session.hooks().calls();
    EXPECT_EQ(calls.back(), "session_end");
  }
}

TEST(SessionLoopTest, ShutdownWhileIdleEndsTheSessionWithoutASync) {
  SessionHarness session;
  session.send(AgentCommand::Shutdown{});
  session.send(AgentCommand::SendMessage{"too late", {}});
  EXPECT_TRUE(session.until_closed().empty());
  EXPECT_EQ(session.hooks().calls(), (std::vector<std::string>{"session_start", "session_end"}));
  EXPECT_EQ(session.provider().request_count(), 0u);
}

TEST(SessionLoopTest, ClosingTheCommandChannelDuringATurnDropsItWhereItStands) {
  SessionHarness session;
  auto [feed, reply] = kelvane::testing::ScriptedReply::live();
  session.provider().push(std::move(reply));
  session.send(AgentCommand::SendMessage{"start", {}});
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::StreamOpened>());
  (void)feed.send(StreamEvent::TextDelta{"par"});
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::TextDelta>());
  session.close_commands();

  // No TurnComplete and no TurnCancelled: the turn was dropped, not finished.
  const auto events = session.until_closed();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"RoundStarted", "StreamOpened", "TextDelta",
                                                     "MessagesSync"}));
  EXPECT_EQ(events.back().get_if<AgentEvent::MessagesSync>()->snapshot.messages,
            (std::vector<Message>{Message::user("start")}));
  EXPECT_EQ(session.hooks().count("turn_complete:Stopped"), 0u);
  EXPECT_EQ(session.hooks().calls().back(), "session_end");
}

TEST(SessionLoopTest, AnApprovalAskedWhileTheTurnWaitsIsAnsweredByRespond) {
  auto tool = std::make_shared<kelvane::testing::ControlledTool>(
      kelvane::testing::ControlledTool::Options{.name = "probe"});
  SessionHarness session(
      SessionHarness::Options{.tools = {tool}, .configure = [](AgentBuilder builder) {
                                return std::move(builder).middleware(std::make_shared<AskFirst>());
                              }});
  session.provider().push(tool_call_reply("call_1", "probe"));
  session.provider().push(text_reply("done"));
  session.send(AgentCommand::SendMessage{"go", {}});
  const auto asked = session.sink().wait_for<AgentEvent::Request>();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->kind, "approval");
  session.send(AgentCommand::Respond{asked->request_id, json::Json{{"decision", "allow"}}});
  EXPECT_EQ(session.until_turn_complete().back(),
            AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
  EXPECT_EQ(tool->calls().size(), 1u);
}

TEST(SessionLoopTest, ClosingTheCommandChannelWhileAnApprovalIsAskedEndsTheSession) {
  auto tool = std::make_shared<kelvane::testing::ControlledTool>(
      kelvane::testing::ControlledTool::Options{.name = "probe"});
  SessionHarness session(
      SessionHarness::Options{.tools = {tool}, .configure = [](AgentBuilder builder) {
                                return std::move(builder).middleware(std::make_shared<AskFirst>());
                              }});
  session.provider().push(tool_call_reply("call_1", "probe"));
  session.send(AgentCommand::SendMessage{"go", {}});
  ASSERT_TRUE(session.sink().wait_for<AgentEvent::Request>());
  session.close_commands();
  // Nobody is left to answer: the session must not wait for its own question.
  const auto events = session.until_closed();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().is<AgentEvent::MessagesSync>());
  EXPECT_EQ(session.sink().count<AgentEvent::TurnComplete>(), 0u);
  EXPECT_TRUE(tool->calls().empty());
}

TEST(SessionLoopTest, ClosingTheCommandChannelWhileIdleEndsTheSession) {
  SessionHarness session;
  session.provider().push(text_reply("ok"));
  session.send(AgentCommand::SendMessage{"hi", {}});
  (void)session.until_turn_complete();
  session.close_commands();
  EXPECT_TRUE(session.until_closed().empty());
  EXPECT_EQ(session.hooks().calls().back(), "session_end");
}

TEST(SessionLoopTest, SyncMessagesRaisesTheIdMaximaToTheCounters) {
  SessionHarness session;
  // The turn's only request fails, so no message records its ids.
  session.provider().push(kelvane::testing::ScriptedReply::fail({.message = "HTTP 500"}));
  session.send(AgentCommand::SendMessage{"hi", {}});
  (void)session.until_turn_complete();
  const SessionSnapshot snapshot = session.sync();
  EXPECT_EQ(snapshot.messages, (std::vector<Message>{Message::user("hi")}));
  EXPECT_EQ(snapshot.max_turn_id, 1u);
  EXPECT_EQ(snapshot.max_request_id, 1u);
}

}  // namespace
}  // namespace vintrel::kernel
