/*
 * Exercises compaction, the shortening of a conversation, from the check that it is due, through
 * planning and the host's checkpoint, to the committed message list. A scripted strategy and a
 * recording checkpoint keep what they were given behind a mutex, so the test can read it while
 * other threads work. Tests of whole commands and turns go through SessionHarness. Those that need
 * hold of the turn, the waiter or the calling thread use DirectAgent and call the agent's
 * operations themselves. The last test needs no agent and follows an index through a prepared
 * plan.
 */
#include "engine/kernel/agent/compaction_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/agent/running_agent.h"
#include "engine/kernel/agent/turn_waiter.h"
#include "tests/engine/kernel/agent/session_harness.h"
#include "tests/support/recording_sink.h"
#include "tests/support/real_time_limit.h"

namespace vintrel::kernel {
namespace {

using kelvane::testing::RecordingSink;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using testing::kinds;
using testing::SessionHarness;

// Answers every input with one plan and records what it was asked.
class ScriptedStrategy final : public CompactionStrategy {
 public:
  // The default plan serves tests that count or time the planning calls and do not depend on what
  // the plan changes.
  explicit ScriptedStrategy(CompactionPlan plan = {}, bool summarize = false)
      : plan_(std::move(plan)), summarize_(summarize) {}

  // Records the call before it waits, so wait_planning can report a plan that is still held.
  // Waiting on the condition gives up the mutex, which lets release and the getters run meanwhile.
  // When nothing is held, the condition is true at once and the call goes straight through.
  CompactionPlan plan(const CompactionInput& input) override {
    {
      std::unique_lock lock(mutex_);
      // Keeps the message count and the figures rather than the input itself, so the record does
      // not depend on how long the input lives.
      inputs_.push_back(Seen{input.trigger, input.messages.size(), input.floor,
                             input.context_window, input.used_tokens, input.pressure});
      plan_threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    // Read without the lock, which is fine because the plan is const from construction on.
    return plan_;
  }
  bool will_summarize(const CompactionInput&) const override {
    std::lock_guard guard(mutex_);
    return summarize_;
  }

  void set_summarize(bool summarize) {
    std::lock_guard guard(mutex_);
    summarize_ = summarize;
  }
  // Plans wait until `release` while held.
  void hold() {
    std::lock_guard guard(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard guard(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Counts every plan call since construction, not just new ones. It returns false when the
  // real-time limit runs out, so a strategy that is never asked fails the test instead of blocking
  // it here.
  bool wait_planning(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kelvane::testing::kRealTimeLimit,
                             [&] { return inputs_.size() >= count; });
  }

  struct Seen {
    CompactionTrigger trigger;
    std::size_t messages = 0;
    std::size_t floor = 0;
    std::uint32_t window = 0;
    std::uint32_t used = 0;
    float pressure = 0.0f;
  };
  // Returns a copy made under the lock, so the caller can look through it while another thread is
  // planning.
  std::vector<Seen> inputs() const {
    std::lock_guard guard(mutex_);
    return inputs_;
  }
  std::vector<std::thread::id> plan_threads() const {
    std::lock_guard guard(mutex_);
    return plan_threads_;
  }

 private:
  const CompactionPlan plan_;
  mutable std::mutex mutex_;
  // Serves two waits with different conditions, the held plan and the test in wait_planning, so
  // both notifying places wake all waiters.
  std::condition_variable changed_;
  bool summarize_;
  bool held_ = false;
  std::vector<Seen> inputs_;
  std::vector<std::thread::id> plan_threads_;
};

class RecordingCheckpoint final : public CompactionCheckpoint {
 public:
  explicit RecordingCheckpoint(std::optional<std::string> failure = std::nullopt)
      : failure_(std::move(failure)) {}
  // The snapshot is stored before the failure is returned, so saved() lists attempts, failed ones
  // included. The failing checkpoint test relies on this when it expects one entry.
  Result<void, CompactionCheckpointError> save(const SessionSnapshot& snapshot) override {
    std::lock_guard guard(mutex_);
    saved_.push_back(snapshot);
    if (failure_) return Err(CompactionCheckpointError::make(*failure_));
    return {};
  }
  std::vector<SessionSnapshot> saved() const {
    std::lock_guard guard(mutex_);
    return saved_;
  }

 private:
  const std::optional<std::string> failure_;
  mutable std::mutex mutex_;
  std::vector<SessionSnapshot> saved_;
};

// A recorded window of 0 lets a case show that the window came from elsewhere, or that none is
// known. The other metadata fields keep their defaults.
Message assistant_with(std::uint32_t ctx_window, std::uint32_t used_tokens) {
  Message reply = Message::assistant("working on it", {});
  reply.meta = MessageMeta{};
  reply.meta->ctx_window = ctx_window;
  reply.meta->used_tokens = used_tokens;
  return reply;
}

// An agent that no session loop runs: its operations are called by the test itself.
struct DirectAgent {
  // The caller's configure step runs last, so it can replace the manual clock, the provider or the
  // empty tool list set before it.
  explicit DirectAgent(ScriptedProvider::Options provider_options,
                       std::function<AgentBuilder(AgentBuilder)> configure = {})
      : provider(std::make_shared<ScriptedProvider>(provider_options)),
        sink_channel(RecordingSink::open()) {
    AgentBuilder builder;
    builder.clock = clock;
    builder = std::move(builder).provider(provider).tools(ToolRegistry().mount({}));
    if (configure) builder = configure(std::move(builder));
    auto agent = std::move(builder).build();
    // The receiving end goes to the agent, while the sender stays in this struct, so a test can
    // send commands as a host would.
    auto [sender, receiver] = Channel<AgentCommand>::open();
    commands.emplace(std::move(sender));
    running.emplace(std::move(*agent), std::move(receiver), sink_channel.first, CounterSeed{},
                    nullptr);
  }

  RecordingSink& sink() { return sink_channel.second; }

  // Members are destroyed in reverse order, so the running agent at the end goes first, while the
  // clock, provider, sink and command sender still exist.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedProvider> provider;
  std::pair<Sender<AgentEvent>, RecordingSink> sink_channel;
  // This and the agent below are optional because they can be created only in the constructor's
  // body, once the builder and the channel are ready.
  std::optional<Sender<AgentCommand>> commands;
  std::optional<RunningAgent> running;
};

// Pressure is the used tokens of the newest assistant message divided by the context window, and
// reaching the threshold is enough. 110000 of 128000 gives 0.859375, over 0.8, while 100000 gives
// 0.78125 and starts nothing.
TEST(CompactionRunTest, AnAutomaticCompactionIsDueOnceTheNewestReplyCrossesTheThreshold) {
  struct Case {
    std::string_view name;
    std::optional<float> threshold;
    std::uint32_t provider_window;
    std::vector<Message> messages;
    std::optional<CompactionTrigger> expected;
  };
  const Message task = Message::user("fix the build");
  // In the capped case the reply recorded a window of 200000, but the expected 0.9375 is 120000
  // over 128000; uncapped, 0.6 would stay below the threshold. A newest reply without metadata
  // ends the search: the fuller reply before it is not consulted. Before the first reply, even a
  // threshold of 0 triggers nothing.
  const Case cases[] = {
      {"below the threshold", 0.8f, 128000, {task, assistant_with(128000, 100000)}, std::nullopt},
      {"above the threshold",
       0.8f,
       128000,
       {task, assistant_with(128000, 110000)},
       CompactionTrigger::Auto{0.859375f}},
      {"at the threshold",
       0.5f,
       128000,
       {task, assistant_with(0, 64000)},
       CompactionTrigger::Auto{0.5f}},
      {"without a provider window the recorded one counts, capped",
       0.8f,
       0,
       {task, assistant_with(200000, 120000)},
       CompactionTrigger::Auto{0.9375f}},
      {"no window at all", 0.1f, 0, {task, assistant_with(0, 120000)}, std::nullopt},
      {"no assistant message yet", 0.0f, 128000, {task}, std::nullopt},
      {"the newest reply has no metadata",
       0.1f,
       128000,
       {task, assistant_with(128000, 120000), Message::assistant("later", {})},
       std::nullopt},
      {"the newest reply counts, not the fullest",
       0.8f,
       128000,
       {task, assistant_with(128000, 120000), Message::user("more"), assistant_with(128000, 1000)},
       std::nullopt},
      {"no threshold", std::nullopt, 128000, {task, assistant_with(128000, 127000)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectAgent direct({.context_window = c.provider_window}, [&](AgentBuilder builder) {
      builder.compact_threshold = c.threshold;
      return builder;
    });
    // The expected pressures are 55/64, 1/2 and 15/16, which a float holds exactly, so comparing
    // them for equality is sound.
    EXPECT_EQ(direct.running->should_compact(Conversation(c.messages)), c.expected);
  }
}

// A resumed conversation with two tool rounds after the user's first request.
SessionSnapshot two_round_history() {
  SessionSnapshot snapshot;
  // The positions matter to the plan below: the system prompt is 0, the first request 1, c1's call
  // and result 2 and 3, c2's call and result 6 and 7, and the last answer 8. The long results make
  // sure that a short summary really saves bytes.
  snapshot.messages = {
      Message::system("You are careful."),
      Message::user("fix the build"),
      Message::assistant("", {ToolCall{"c1", "read", "{\"path\":\"Makefile\"}"}}),
      Message::tool_result("c1", std::string(400, 'm'), false),
      Message::assistant("the Makefile is fine", {}),
      Message::user("look at the sources"),
      Message::assistant("", {ToolCall{"c2", "read", "{\"path\":\"main.c\"}"}}),
      Message::tool_result("c2", std::string(600, 'c'), false),
      Message::assistant("fixed main.c", {}),
  };
  snapshot.max_turn_id = 7;
  snapshot.max_request_id = 19;
  return snapshot;
}

// Replaces everything from the floor up to c2's result with a summary: c2's call goes, its
// result would be left without it.
CompactionPlan summary_plan() {
  CompactionPlan plan;
  // The range is half-open and starts below the floor on purpose. With the floor at 2, messages 2
  // to 6 are dropped, and the result at 7 follows because its call at 6 is gone.
  plan.drop_start = 0;
  plan.drop_end = 7;
  plan.summary = "Summary: the Makefile was fine; main.c was read.";
  return plan;
}

// Follows a manual compaction with every part in place, and compares what the strategy was asked,
// what the checkpoint stored, what the events reported and what the conversation holds afterwards.
TEST(CompactionRunTest, AManualCompactionIsCheckpointedThenCommittedAboveTheFloor) {
  auto strategy = std::make_shared<ScriptedStrategy>(summary_plan(), /*summarize=*/true);
  auto checkpoint = std::make_shared<RecordingCheckpoint>();
  SessionHarness session(SessionHarness::Options{.configure = [&](AgentBuilder builder) {
    return std::move(builder)
        .compaction(strategy)
        .compaction_checkpoint(checkpoint)
        .resume(two_round_history());
  }});
  session.send(AgentCommand::Compact{"keep the plan"});
  // The sync is requested after the Compact command and its event comes last in the list below, so
  // what is read from here on belongs to a finished compaction.
  const SessionSnapshot after = session.sync();
  const CompactionTrigger trigger = CompactionTrigger::Manual{"keep the plan"};

  // The floor (system prompt and first request) stays; c2's orphaned result is dropped.
  const std::vector<Message> expected = {
      Message::system("You are careful."),
      Message::user("fix the build"),
      Message::synthetic_user("Summary: the Makefile was fine; main.c was read."),
      Message::assistant("fixed main.c", {}),
  };
  EXPECT_EQ(after.messages, expected);
  EXPECT_EQ(after.epoch, 1u);

  const std::vector<AgentEvent> events = session.sink().events();
  // CompactionStarted is there because the strategy said it would summarize; the failing
  // checkpoint test below answers false and sees no such event.
  EXPECT_EQ(kinds(events),
            (std::vector<std::string>{"CompactionStarted", "Compacted", "MessagesSync"}));
  EXPECT_EQ(events[0], AgentEvent(AgentEvent::CompactionStarted{trigger}));
  const auto& compacted = *events[1].get_if<AgentEvent::Compacted>();
  EXPECT_EQ(compacted.trigger, trigger);
  EXPECT_TRUE(compacted.committed);
  EXPECT_EQ(compacted.epoch, 1u);
  // Nine messages went in and four are left, counting the inserted summary.
  EXPECT_EQ(compacted.removed, 5u);
  EXPECT_GT(compacted.bytes_before, compacted.bytes_after);
  // The host stored exactly what was committed, with ids that keep growing after a resume.
  ASSERT_TRUE(compacted.snapshot);
  EXPECT_EQ(compacted.snapshot->messages, expected);
  EXPECT_EQ(compacted.snapshot->epoch, 1u);
  // No turn has run since the resume, so both maximums are still the ones from the resumed
  // snapshot, although the messages that remain carry no ids.
  EXPECT_EQ(compacted.snapshot->max_turn_id, 7u);
  EXPECT_EQ(compacted.snapshot->max_request_id, 19u);
  // One save, equal to the snapshot in the event, so the host can rely on either of them.
  EXPECT_EQ(checkpoint->saved(), (std::vector<SessionSnapshot>{*compacted.snapshot}));

  const auto inputs = strategy->inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].trigger, trigger);
  EXPECT_EQ(inputs[0].messages, 9u);
  // The floor counts the system prompt and the first user message, which the strategy may not
  // remove.
  EXPECT_EQ(inputs[0].floor, 2u);
}

// The checkpoint is asked before anything is committed, so its error leaves the messages and the
// epoch alone. The host then hears of CompactionFailed with the checkpoint's own text, and no
// Compacted event follows.
TEST(CompactionRunTest, AFailingCheckpointLeavesTheConversationUnchanged) {
  auto strategy = std::make_shared<ScriptedStrategy>(summary_plan(), /*summarize=*/false);
  auto checkpoint = std::make_shared<RecordingCheckpoint>("disk full");
  SessionHarness session(SessionHarness::Options{.configure = [&](AgentBuilder builder) {
    return std::move(builder)
        .compaction(strategy)
        .compaction_checkpoint(checkpoint)
        .resume(two_round_history());
  }});
  session.send(AgentCommand::Compact{std::nullopt});
  const SessionSnapshot after = session.sync();

  EXPECT_EQ(after.messages, two_round_history().messages);
  EXPECT_EQ(after.epoch, 0u);
  EXPECT_EQ(checkpoint->saved().size(), 1u);
  EXPECT_EQ(session.sink().events(),
            (std::vector<AgentEvent>{
                AgentEvent::CompactionFailed{"disk full", CompactionTrigger::Manual{std::nullopt}},
                AgentEvent::MessagesSync{after}}));
}

// Without a strategy the command is still answered with a Compacted event, so a host waiting for
// an outcome gets one. The flag committed, not the event's presence, tells whether the
// conversation changed.
TEST(CompactionRunTest, WithNoCompactionACompactCommandReportsNothingCommitted) {
  SessionHarness session(SessionHarness::Options{.configure = [](AgentBuilder builder) {
    return std::move(builder).resume(two_round_history());
  }});
  session.send(AgentCommand::Compact{std::nullopt});
  const SessionSnapshot after = session.sync();
  EXPECT_EQ(after.messages, two_round_history().messages);
  const std::vector<AgentEvent> events = session.sink().events();
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"Compacted", "MessagesSync"}));
  const auto& compacted = *events[0].get_if<AgentEvent::Compacted>();
  EXPECT_EQ(compacted.snapshot, std::nullopt);
  EXPECT_FALSE(compacted.committed);
  EXPECT_EQ(compacted.removed, 0u);
  EXPECT_EQ(compacted.epoch, 0u);
  EXPECT_EQ(compacted.bytes_before, compacted.bytes_after);
}

TEST(CompactionRunTest, PressureFromTheLastTurnCompactsBeforeTheNextWithoutTheCheckpoint) {
  // Drops the first reply, which leaves a shorter conversation.
  CompactionPlan drop_first_reply;
  // Index 1 is the reply to the first message, and the half-open range from 1 to 2 takes it alone.
  drop_first_reply.drop_start = 1;
  drop_first_reply.drop_end = 2;
  auto strategy = std::make_shared<ScriptedStrategy>(drop_first_reply);
  auto checkpoint = std::make_shared<RecordingCheckpoint>();
  SessionHarness session(SessionHarness::Options{
      .provider = {.context_window = 128000}, .configure = [&](AgentBuilder builder) {
        builder.compact_threshold = 0.8f;
        return std::move(builder).compaction(strategy).compaction_checkpoint(checkpoint);
      }});
  // The reported usage puts the conversation above the 0.8 threshold by the end of the first turn;
  // the compaction is then expected as the first event of the second.
  session.provider().push(
      ScriptedReply::events({StreamEvent::TextDelta{"a long answer"},
                             StreamEvent::Usage{TokenUsage{110000, 8, 0}}, StreamEvent::Done{}}));
  session.provider().push(testing::text_reply("short"));
  session.send(AgentCommand::SendMessage{"first", {}});
  (void)session.until_turn_complete();
  session.send(AgentCommand::SendMessage{"second", {}});
  const auto second = session.until_turn_complete();

  ASSERT_GE(second.size(), 2u);
  const auto* compacted = second[0].get_if<AgentEvent::Compacted>();
  ASSERT_NE(compacted, nullptr);
  // The pressure is exactly 110000 over 128000, so the 8 reported next to it is not added in.
  EXPECT_EQ(compacted->trigger, CompactionTrigger(CompactionTrigger::Auto{0.859375f}));
  EXPECT_TRUE(compacted->committed);
  // A checkpoint is configured, yet this automatic compaction neither calls it nor carries a
  // snapshot, unlike the manual one above.
  EXPECT_EQ(compacted->snapshot, std::nullopt);
  EXPECT_EQ(second[1], AgentEvent(AgentEvent::RoundStarted{}));
  EXPECT_TRUE(checkpoint->saved().empty());
  // The second request was built from the shortened history.
  const auto requests = session.provider().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].messages,
            (std::vector<Message>{Message::user("first"), Message::user("second")}));
}

// Within one turn, a compaction that summarizes and one that does not may run once each. For the
// answers false, true, false, true, the first two checks run and the last two are skipped.
TEST(CompactionRunTest, TheInTurnCheckCompactsOncePerKindInATurn) {
  struct Case {
    std::string_view name;
    std::vector<bool> summarize;  // the strategy's answer at each check
    std::size_t expected_runs;
  };
  const Case cases[] = {
      {"two summarising checks", {true, true}, 1},
      {"two plain checks", {false, false}, 1},
      {"one of each kind", {true, false}, 2},
      {"each kind twice", {false, true, false, true}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto strategy = std::make_shared<ScriptedStrategy>();
    DirectAgent direct({.context_window = 128000}, [&](AgentBuilder builder) {
      builder.compact_threshold = 0.5f;
      return std::move(builder).compaction(strategy);
    });
    // 100000 of 128000 is 0.78125, above the threshold of 0.5. The cases that reach two runs show
    // that the pressure is still there after the first, so a skipped check is due to the limit per
    // kind.
    Conversation conversation({Message::user("task"), assistant_with(128000, 100000)});
    TurnWaiter waiter(direct.running->commands, *direct.clock, CancellationToken(),
                      [](AgentCommand) {});
    // One turn serves all checks of a case, because the limit applies within a turn.
    Turn turn(*direct.running,
              TurnInputs{conversation, CancellationToken(),
                         std::make_shared<std::atomic<bool>>(false), 0,
                         std::make_shared<SteeringQueue>(), nullptr, waiter, nullptr});
    for (const bool summarize : c.summarize) {
      // Set before the check, since the strategy's answer at that moment decides which kind the
      // check counts as.
      strategy->set_summarize(summarize);
      maybe_compact(turn);
    }
    EXPECT_EQ(strategy->inputs().size(), c.expected_runs);
  }
}

// Planning may take long, so it must not keep the session from handling commands. The test holds
// the plan open, sends a command, and requires it to be served before the plan is released.
TEST(CompactionRunTest, InsideATurnTheSessionServesCommandsWhileTheStrategyPlans) {
  auto strategy = std::make_shared<ScriptedStrategy>();
  // Has to come before the compaction starts; otherwise the plan could return before the command
  // is sent, and the test would prove nothing.
  strategy->hold();
  DirectAgent direct({.context_window = 128000},
                     [&](AgentBuilder builder) { return std::move(builder).compaction(strategy); });
  Conversation conversation({Message::user("task"), assistant_with(128000, 100000)});
  std::mutex mutex;
  std::condition_variable served_changed;
  std::vector<AgentCommand> served;
  // Commands that arrive during the wait are handed to this callback. It runs while the test
  // thread looks at the same list, hence the lock and the notification.
  TurnWaiter waiter(direct.running->commands, *direct.clock, CancellationToken(),
                    [&](AgentCommand command) {
                      std::lock_guard guard(mutex);
                      served.push_back(std::move(command));
                      served_changed.notify_all();
                    });
  // This thread plays the part of the session loop and returns its id, so that it can be compared
  // with the thread that planned.
  auto session_thread = std::async(std::launch::async, [&] {
    direct.running->run_compaction(conversation, CompactionTrigger::Overflow{0}, &waiter);
    return std::this_thread::get_id();
  });
  // Sending only after the strategy has been entered makes sure the command arrives in the middle
  // of planning.
  ASSERT_TRUE(strategy->wait_planning(1));
  (void)direct.commands->send(AgentCommand::SyncMessages{});
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        served_changed.wait_for(lock, kelvane::testing::kRealTimeLimit, [&] { return !served.empty(); }));
  }
  strategy->release();
  const std::thread::id session_id = session_thread.get();
  // The plan ran on a thread other than the caller's, which is what left the caller free to serve
  // the command.
  EXPECT_NE(strategy->plan_threads()[0], session_id);
  direct.sink().drain();
  EXPECT_EQ(kinds(direct.sink().events()), (std::vector<std::string>{"Compacted"}));
}

// A turn remembers where its messages begin, as an index into the conversation. Compaction moves
// messages, so that index has to be carried over to the new list, or cutting back the turn would
// take too much or too little.
TEST(CompactionRunTest, TheCutBackPointFollowsTheTurnsMessagesIntoTheCompactedList) {
  Message older_call = Message::assistant("", {ToolCall{"o1", "read", "{}"}});
  older_call.reasoning = "which file first";
  Message turn_call = Message::assistant("", {ToolCall{"c1", "read", "{}"}});
  turn_call.reasoning = "the sources next";
  // Every committed plan rescales the figures of the newest reply; it stays the turn's message.
  const Message reply = assistant_with(128000, 1000);
  // The turn began at 4 with its prompt; the floor is 1.
  const Conversation conversation({
      Message::user("task"),
      older_call,
      Message::tool_result("o1", std::string(300, 'o'), false),
      Message::assistant("older answer", {}),
      Message::user("prompt"),
      turn_call,
      Message::tool_result("c1", std::string(300, 'c'), false),
      reply,
  });
  // Index 4 is the prompt. Older messages fill 0 to 3, and the turn's call, result and reply
  // follow at 5, 6 and 7.
  constexpr std::size_t kTurnStart = 4;
  // The end is exclusive. With a summary, one message takes the place of the range; without one,
  // the range simply disappears.
  const auto dropping = [](std::size_t start, std::size_t end, bool summary) {
    CompactionPlan plan;
    plan.drop_start = start;
    plan.drop_end = end;
    if (summary) plan.summary = "summary";
    return plan;
  };
  // Index 6 is the result of c1, and 1 and 5 are the two calls that were given reasoning above, so
  // the plan changes messages without moving them.
  CompactionPlan rewrites;
  rewrites.stub_rewrites = {{6, "[read ok: 1 lines, first: ccc]"}};
  rewrites.strip_reasoning = {1, 5};
  CompactionPlan stubs_and_trailer;
  stubs_and_trailer.stub_rewrites = {{2, "[read ok]"}, {6, "[read ok]"}};
  stubs_and_trailer.trailer = "the summary timed out; large outputs were folded";

  // The cut is an index into the old list and the expected value one into the new list.
  struct Case {
    std::string_view name;
    CompactionPlan plan;
    std::size_t cut;
    std::size_t expected;
  };
  // Dropping 1 to 3 for a summary leaves the task at 0, the summary at 1 and the prompt at 2. A
  // cut of 8, the old end, becomes the new end, 6. If the prompt goes too, the cut lands on the
  // turn's first surviving message. Dropping the older call at 1 also takes its result, so the
  // prompt moves to 2; dropping the result alone gets a new one filled in, and the prompt stays at
  // 4.
  const Case cases[] = {
      {"older messages summarised", dropping(1, 4, true), kTurnStart, 2},
      {"nothing of the turn yet", dropping(1, 4, true), 8, 6},
      {"older messages and the turn's prompt summarised", dropping(1, 5, true), kTurnStart, 2},
      {"everything of the turn compacted away", dropping(1, 8, true), kTurnStart, 2},
      // Rewrites leave every message where it was: the turn still begins at its prompt.
      {"a rewritten message of the turn stays the turn's", rewrites, kTurnStart, 4},
      {"a trailer after the turn's messages", stubs_and_trailer, kTurnStart, 4},
      {"a summary of the turn's own messages", dropping(5, 7, true), kTurnStart, 4},
      {"the turn's start dropped, its orphaned result too", dropping(4, 6, false), kTurnStart, 4},
      {"an older result left without its call", dropping(1, 2, false), kTurnStart, 2},
      {"a result filled in for an older call", dropping(2, 3, false), kTurnStart, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreparedCompaction prepared = conversation.prepare_plan(c.plan, 1);
    // A plan that committed nothing would leave no move to check, so the case stops here.
    ASSERT_TRUE(prepared.committed);
    EXPECT_EQ(cut_point_after_compaction(prepared.origins, c.cut), c.expected);
  }
}

}  // namespace
}  // namespace vintrel::kernel
