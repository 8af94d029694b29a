// The host's checkpoints through a whole session: a cut reply that starts over or keeps calling
// tools, and the round cap, each continued or ended as the host answers.
#include "engine/kernel/agent/turn_guards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/engine/kernel/agent/turn_guards_fixture.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using kelvane::testing::ScriptedReply;
using testing::all_of;
using testing::cut_reply;
using testing::SessionHarness;
using testing::text_reply;
using testing::tool_call_reply;
using testing::with_tool;

// How a turn whose reply was cut ends, with or without asking the host.
struct CutCase {
  std::string_view name;
  bool host_checkpoints;
  std::optional<json::Json> answer;  // none: no host request expected
  // Counts every request of the turn, the ones that got cut replies included.
  std::size_t expected_requests;
  bool expected_notice;
};

SessionHarness::Options checkpoint_options(bool host_checkpoints) {
  // The flag is captured by value because the function is called after checkpoint_options has
  // returned.
  return SessionHarness::Options{.configure = [host_checkpoints](AgentBuilder builder) {
    builder.host_checkpoints = host_checkpoints;
    return builder;
  }};
}

// Answers the next host request, after checking what it asked.
void answer_request(SessionHarness& session, std::string_view kind, const json::Json& payload,
                    json::Json answer) {
  const auto request = session.sink().wait_for<AgentEvent::Request>();
  // A failed assertion leaves only this helper, not the test that called it, and no answer is sent
  // in that case.
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, kind);
  EXPECT_EQ(request->payload, payload);
  // The response carries the request's own id, which ties the answer to the question the host was
  // asked.
  session.send(AgentCommand::Respond{request->request_id, std::move(answer)});
}

TEST(TurnGuardsTest, ACutReplyThatStartsOverIsLeftToTheHost) {
  // Two cut replies make two requests. Only an object with "continue" set to true leads to a
  // third, which receives "summary"; otherwise that scripted reply stays unused. The notice is
  // shown only where no host can be asked.
  const CutCase cases[] = {
      {"without checkpoints the notice is shown", false, std::nullopt, 2, true},
      {"the host continues", true, json::Json{{"continue", true}}, 3, false},
      {"the host declines", true, json::Json{{"continue", false}}, 2, false},
      {"an answer that is not an object declines", true, json::Json("yes"), 2, false},
  };
  const std::string restart(450, 'r');
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(checkpoint_options(c.host_checkpoints));
    session.provider().push(cut_reply(restart + " first"));
    session.provider().push(cut_reply(restart + " again"));
    session.provider().push(text_reply("summary"));
    session.send(AgentCommand::SendMessage{"write", {}});
    if (c.answer) {
      // One continuation out of four has been used, so it is the repeated opening that brings up
      // the question here, not the limit.
      answer_request(session, "output_truncation_checkpoint",
                     json::Json{{"attempts", 1}, {"max_attempts", 4}}, *c.answer);
    }
    const auto turn = session.until_turn_complete();
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
    EXPECT_EQ(session.provider().request_count(), c.expected_requests);
    // Only the automatic continuation after the first cut is reported this way; going on at the
    // host's word adds no second event.
    EXPECT_EQ(all_of<AgentEvent::OutputLimitContinued>(turn).size(), 1u);
    const auto warnings = all_of<AgentEvent::Warning>(turn);
    EXPECT_EQ(warnings.size(), c.expected_notice ? 1u : 0u);
  }
}

TEST(TurnGuardsTest, CutRepliesWithCallsCountTowardTheAutomaticContinuations) {
  // Four cuts are continued automatically, so the fifth reply is where the turn ends or the host
  // is asked. A yes leads to request 6, which gets the uncut text.
  const CutCase cases[] = {
      {"without checkpoints the fifth cut ends the turn", false, std::nullopt, 5, true},
      {"the host lets the turn go on", true, json::Json{{"continue", true}}, 6, false},
      {"the host declines", true, json::Json{{"continue", false}}, 5, false},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(checkpoint_options(c.host_checkpoints));
    // Each reply asks for a different oversized write, so no repeat guard steps in.
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i);
      // For i = 1 the arguments are {"path":"f1","conte, JSON broken off in the middle of a key,
      // as a reply cut at the output limit leaves it.
      session.provider().push(ScriptedReply::events(
          {StreamEvent::ToolCall{"call-" + n, "write_file", R"({"path":"f)" + n + R"(","conte)"},
           StreamEvent::Done{true}}));
    }
    session.provider().push(text_reply("done in pieces"));
    session.send(AgentCommand::SendMessage{"write a big file", {}});
    if (c.answer) {
      // Here attempts equals max_attempts: the automatic continuations are used up, unlike in the
      // test above, where the host is asked after one.
      answer_request(session, "output_truncation_checkpoint",
                     json::Json{{"attempts", 4}, {"max_attempts", 4}}, *c.answer);
    }
    const auto turn = session.until_turn_complete();

    EXPECT_EQ(all_of<AgentEvent::OutputLimitContinued>(turn),
              (std::vector<AgentEvent::OutputLimitContinued>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::Stopped}));
    EXPECT_EQ(session.provider().request_count(), c.expected_requests);
    const auto warnings = all_of<AgentEvent::Warning>(turn);
    EXPECT_EQ(warnings, c.expected_notice
                            ? std::vector<AgentEvent::Warning>{{std::string(output_limit_notice())}}
                            : std::vector<AgentEvent::Warning>{});
    // Every call of every cut reply still has its answer.
    const auto messages = session.sync().messages;
    const auto answered = std::count_if(messages.begin(), messages.end(),
                                        [](const Message& m) { return m.role == Role::Tool; });
    // The fifth call is answered too, even when the turn ends right there, so no stored call is
    // left without a result.
    EXPECT_EQ(answered, 5);
  }
}

// The cap starts at 2. The first yes adds the base and makes it 4, so the host is asked again at
// round 4, and the no ends the turn there.
TEST(TurnGuardsTest, AtTheRoundCapTheHostMayRaiseTheCapByItsBase) {
  SessionHarness session(
      with_tool(std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"}),
                [](AgentBuilder builder) {
                  builder.max_rounds = 2;
                  builder.host_checkpoints = true;
                  return builder;
                }));
  for (int i = 1; i <= 5; ++i) {
    // The arguments differ from round to round, {"i":1} then {"i":2}, so the calls don't count as
    // repeats and the round cap is what stops the turn.
    session.provider().push(
        tool_call_reply("c" + std::to_string(i), "probe", "{\"i\":" + std::to_string(i) + "}"));
  }
  session.send(AgentCommand::SendMessage{"go", {}});
  answer_request(session, "round_cap_checkpoint", json::Json{{"round", 2}, {"cap", 2}, {"base", 2}},
                 json::Json{{"continue", true}});
  answer_request(session, "round_cap_checkpoint", json::Json{{"round", 4}, {"cap", 4}, {"base", 2}},
                 json::Json{{"continue", false}});
  const auto turn = session.until_turn_complete();

  // Declining is the host's choice, not an error.
  EXPECT_TRUE(all_of<AgentEvent::Error>(turn).empty());
  EXPECT_EQ(turn.back(), AgentEvent(AgentEvent::TurnComplete{StopReason::MaxRounds}));
  // Five replies are scripted but only four are requested: after the host declines, no further
  // round begins.
  EXPECT_EQ(session.provider().request_count(), 4u);
}

}  // namespace
}  // namespace vintrel::kernel
