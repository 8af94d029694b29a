/*
 * Checks which settings an AgentBuilder insists on, what it fills in when the rest are left out,
 * and how chosen settings show up at run time. Some tests build an agent and read its fields
 * directly. The others start a SessionHarness, adjust its builder in a configure callback, queue
 * scripted replies, send one message and wait for the turn to complete. They then compare the
 * emitted events, the requests the provider received or the calls a tool recorded. Replies are
 * queued before the message is sent, so the turn finds them ready.
 */
#include "engine/kernel/agent/builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/controlled_tool.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::ControlledTool;
using namespace std::chrono_literals;
using testing::SessionHarness;
using testing::text_reply;

// Stops at the first Usage event, so a turn with several requests yields the ids of its first one.
// Without a Usage event the result is empty, which is why callers assert on it before reading ids.
std::optional<MessageMeta> first_usage(const std::vector<AgentEvent>& events) {
  for (const AgentEvent& event : events) {
    if (const auto* usage = event.get_if<AgentEvent::Usage>()) return usage->meta;
  }
  return std::nullopt;
}

// Works on its own copy of the message and replaces the metadata as a whole: anything set there
// earlier is lost, and fields other than the two ids keep their defaults.
Message with_meta(Message message, std::uint64_t turn_id, std::uint64_t request_id) {
  MessageMeta meta;
  meta.turn_id = turn_id;
  meta.request_id = request_id;
  message.meta = meta;
  return message;
}

// A missing part comes back as an error value with a fixed text. Mounting an empty list still
// counts as giving tools, as the last expectation shows: what is refused is never having called
// tools().
TEST(AgentBuilderTest, BuildRequiresAProviderAndTools) {
  ToolRegistry registry;
  auto provider = std::make_shared<kelvane::testing::ScriptedProvider>();

  auto without_provider = AgentBuilder().tools(registry.mount({})).build();
  ASSERT_FALSE(without_provider);
  EXPECT_EQ(without_provider.error().message, "provider is required");

  auto without_tools = AgentBuilder().provider(provider).build();
  ASSERT_FALSE(without_tools);
  EXPECT_EQ(without_tools.error().message, "tools are required");

  EXPECT_TRUE(AgentBuilder().provider(provider).tools(registry.mount({})).build());
}

// Pins the defaults that callers get without asking, so changing one in the builder has to be
// matched here. Unset optionals and null pointers are told apart from real values such as 50
// continuations or 3 round retries.
TEST(AgentBuilderTest, ABuilderWithOnlyProviderAndToolsGetsTheDefaults) {
  ToolRegistry registry;
  auto agent = AgentBuilder()
                   .provider(std::make_shared<kelvane::testing::ScriptedProvider>())
                   .tools(registry.mount({}))
                   .build();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->system_prompt, "");
  // The field is held through a base pointer, so the cast is what proves the concrete class; a
  // null result would mean another strategy or none.
  EXPECT_NE(dynamic_cast<const NoCompaction*>(agent->compaction.get()), nullptr);
  EXPECT_EQ(agent->compaction_checkpoint, nullptr);
  EXPECT_TRUE(agent->hooks->hooks().empty());
  EXPECT_TRUE(agent->middleware.empty());
  EXPECT_FALSE(agent->cancel_token);
  EXPECT_FALSE(agent->resume);
  EXPECT_EQ(agent->session_id, nullptr);
  EXPECT_FALSE(agent->working_dir);
  EXPECT_EQ(agent->shared_working_dir, nullptr);
  EXPECT_EQ(agent->request_options, ChatOptions{});
  EXPECT_FALSE(agent->max_parallel_tools);
  EXPECT_FALSE(agent->max_rounds);
  EXPECT_EQ(agent->max_continuations, 50u);
  EXPECT_FALSE(agent->compact_threshold);
  EXPECT_EQ(agent->retry_budget, 600s);
  EXPECT_EQ(agent->max_round_retries, 3u);
  EXPECT_FALSE(agent->idle_timeout);
  EXPECT_FALSE(agent->first_event_timeout);
  // This limit is optional but set by default, unlike the timeouts around it, so it is compared
  // with a filled optional.
  EXPECT_EQ(agent->retry_idle_cap, std::optional<Duration>(120s));
  EXPECT_FALSE(agent->request_timeout);
  EXPECT_EQ(agent->tool_result_cap, 65536u);
  EXPECT_FALSE(agent->tool_loop_policy);
  EXPECT_FALSE(agent->keep_partial_on_cancel);
  EXPECT_FALSE(agent->host_checkpoints);
  // Casting a null pointer also gives null, so this check comes first to tell a missing clock from
  // one of the wrong class.
  ASSERT_NE(agent->clock, nullptr);
  EXPECT_NE(dynamic_cast<const RealClock*>(agent->clock.get()), nullptr);
}

// The default prompt is an empty string, and it must not reach the provider as an empty system
// message: the request holds the user's message and nothing before it.
TEST(AgentBuilderTest, ASessionWithoutSystemPromptStartsWithTheUsersMessageOnly) {
  SessionHarness session;
  session.provider().push(text_reply("Hello"));
  session.send(AgentCommand::SendMessage{"hi", {}});
  (void)session.until_turn_complete();
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].messages, (std::vector<Message>{Message::user("hi")}));
}

TEST(AgentBuilderTest, HooksJoinOneChainInTheOrderTheyWereAdded) {
  ToolRegistry registry;
  auto first = std::make_shared<LifecycleHooks>();
  auto second = std::make_shared<LifecycleHooks>();
  auto third = std::make_shared<LifecycleHooks>();
  auto agent = AgentBuilder()
                   .provider(std::make_shared<kelvane::testing::ScriptedProvider>())
                   .tools(registry.mount({}))
                   .hook(first)
                   .hook(second)
                   .hook(third)
                   .build();
  ASSERT_TRUE(agent);
  // Shared pointers compare by address, so this checks identity and order together, although the
  // three hooks are otherwise alike.
  EXPECT_EQ(agent->hooks->hooks(),
            (std::vector<std::shared_ptr<LifecycleHooks>>{first, second, third}));
}

// Looks at both places where the id surfaces: the bind calls made on the provider and the metadata
// of the turn's usage event. Without an id there must be no bind call at all, not one with an
// empty string.
TEST(AgentBuilderTest, TheSessionIdIsBoundToTheProviderOnlyWhenSet) {
  struct Case {
    std::string_view name;
    std::optional<std::string> session_id;
    std::vector<std::string> expected_binds;
  };
  const Case cases[] = {
      {"unset", std::nullopt, {}},
      {"set", "session-42", {"session-42"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(SessionHarness::Options{.configure = [&](AgentBuilder builder) {
      if (c.session_id) builder = std::move(builder).session_id(*c.session_id);
      return builder;
    }});
    session.provider().push(text_reply("ok"));
    session.send(AgentCommand::SendMessage{"hi", {}});
    const auto turn = session.until_turn_complete();
    EXPECT_EQ(session.provider().bind_calls(), c.expected_binds);
    const auto meta = first_usage(turn);
    ASSERT_TRUE(meta);
    // Both sides may be empty, so the unset case also requires that no id is reported.
    EXPECT_EQ(meta->session_id, c.session_id);
  }
}

// The first new id is one past the larger of the snapshot's own maximum and the largest id found
// in its messages, worked out separately for turns and requests. With 7 and 9 in the messages
// against 5 and 3 in the header, the next ids are 8 and 10; with 11 and 20 in the header they are
// 12 and 21.
TEST(AgentBuilderTest, TurnAndRequestIdsContinueFromAResumedSnapshot) {
  struct Case {
    std::string_view name;
    std::optional<SessionSnapshot> resume;
    std::uint64_t first_turn_id;
    std::uint64_t first_request_id;
  };
  SessionSnapshot ids_in_messages;
  ids_in_messages.messages = {Message::user("earlier"),
                              with_meta(Message::assistant("answer", {}), 7, 9)};
  ids_in_messages.max_turn_id = 5;
  ids_in_messages.max_request_id = 3;
  SessionSnapshot ids_in_header = ids_in_messages;
  ids_in_header.max_turn_id = 11;
  ids_in_header.max_request_id = 20;
  // Keeps the large ids 11 and 20 and changes the version alone, so a first id of 1 can only mean
  // that the snapshot's ids were not used.
  SessionSnapshot unsupported = ids_in_header;
  unsupported.version = 2;
  const Case cases[] = {
      {"a new session", std::nullopt, 1, 1},
      {"the messages carry the larger ids", ids_in_messages, 8, 10},
      {"the snapshot carries the larger ids", ids_in_header, 12, 21},
      {"an unsupported version starts from zero", unsupported, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness session(SessionHarness::Options{.configure = [&](AgentBuilder builder) {
      if (c.resume) builder = std::move(builder).resume(*c.resume);
      return builder;
    }});
    session.provider().push(text_reply("ok"));
    session.send(AgentCommand::SendMessage{"hi", {}});
    const auto meta = first_usage(session.until_turn_complete());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->turn_id, c.first_turn_id);
    EXPECT_EQ(meta->request_id, c.first_request_id);
  }
}

// The shared directory takes precedence over the agent's own, and its value is looked up when the
// tool is called, not fixed when the agent is built.
TEST(AgentBuilderTest, ToolCallsSeeTheSharedWorkingDirectoryBeforeTheOwnOne) {
  struct Case {
    std::string_view name;
    std::optional<std::filesystem::path> working_dir;
    std::optional<std::filesystem::path> shared;
    std::optional<std::filesystem::path> moved_to;  // set on the shared directory after spawn
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"the own directory", "/srv/own", std::nullopt, std::nullopt, "/srv/own"},
      {"the shared directory wins", "/srv/own", "/srv/shared", std::nullopt, "/srv/shared"},
      {"the shared directory's current value", std::nullopt, "/srv/shared", "/srv/moved",
       "/srv/moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = std::make_shared<ControlledTool>(ControlledTool::Options{.name = "probe"});
    // Stays null for a case without a shared directory, which is how the builder is told there is
    // none. A case that fills moved_to must fill shared as well, since the move goes through this
    // pointer.
    std::shared_ptr<SharedWorkingDir> shared;
    if (c.shared) shared = std::make_shared<SharedWorkingDir>(*c.shared);
    SessionHarness session(
        SessionHarness::Options{.tools = {tool}, .configure = [&](AgentBuilder builder) {
                                  builder.working_dir = c.working_dir;
                                  builder.shared_working_dir = shared;
                                  return builder;
                                }});
    // Runs after the session was created and before the message is sent, so a path copied at build
    // time would still read /srv/shared and fail the case.
    if (c.moved_to) shared->set(*c.moved_to);
    // The turn takes two replies: this one asks for the probe tool, and once its result is in, the
    // text reply below ends the turn.
    session.provider().push(kelvane::testing::ScriptedReply::events(
        {StreamEvent::ToolCall{"call_1", "probe", "{}"}, StreamEvent::Done{}}));
    session.provider().push(text_reply("done"));
    session.send(AgentCommand::SendMessage{"look around", {}});
    (void)session.until_turn_complete();
    const auto calls = tool->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].working_dir, c.expected);
  }
}

}  // namespace
}  // namespace vintrel::kernel
