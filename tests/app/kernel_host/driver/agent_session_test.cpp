// The driver over a scripted kernel: the test plays the kernel's side of the two channels (it
// sends the events a kernel would and reads the commands the driver sends back) and records
// every front-end event, so each road through the driver is seen end to end.
#include "app/kernel_host/driver/agent_session.h"

#include "app/kernel_host/driver/response_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "engine/capabilities/tools/approval/approval.h"
#include "engine/capabilities/tools/request_user_input.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/real_time_limit.h"

namespace kelvane::driver {
namespace {

namespace fs = std::filesystem;
using vintrel::json::Json;
using vintrel::kernel::AgentCommand;
using vintrel::kernel::AgentEvent;
using Names = std::vector<std::string>;

constexpr auto kWaitLimit = kelvane::testing::kRealTimeLimit;

// One call of a table of approval cases: whether it asks the user or is granted without a card.
struct ApprovalCase {
  std::string_view name;
  std::string tool;
  std::string args;
  bool asks;
};

class DriverTest : public telemetry::TelemetryTest {
 protected:
  struct Emitted {
    std::string name;
    Json payload;
  };

  AgentSession start(bool interactive = true,
                     std::optional<vintrel::Duration> timeout = std::nullopt) {
    auto [events, events_in] = vintrel::Channel<AgentEvent>::open();
    auto [commands, commands_in] = vintrel::Channel<AgentCommand>::open();
    events_.emplace(std::move(events));
    commands_.emplace(std::move(commands_in));
    SessionInputs inputs{
        .session_id = "s1",
        .permission_mode_test = [this](std::string_view tool,
                                       std::string_view) { return auto_tools_.contains(tool); },
        .interactive_user_input = interactive,
        .emit =
            [this](std::string_view name, Json payload) {
              {
                std::lock_guard guard(mutex_);
                emitted_.push_back({std::string(name), std::move(payload)});
              }
              changed_.notify_all();
            },
        .turn_running = turn_running_,
        .turn_ids = turn_journal::TurnIdSource("s1", "rt-test"),
        .journal = turn_journal::TurnJournal(dir_.path() / "journal.log", clock_),
        .delivery_timeout = timeout,
        .auto_grant_guard = {vintrel::tools::SensitivePaths(
                                 dir_.path() / ".vintrel", ".vintrel",
                                 {{dir_.path() / ".config" / "kelvane", {"providers.json*"}}}),
                             dir_.path()},
        .clock = shared_clock_,
        .goal = std::exchange(goal_, std::nullopt),
        .goal_whitelist_test = goal_whitelist_,
    };
    return spawn_session(std::move(inputs), KernelChannels{std::move(events_in), commands});
  }

  void kernel_sends(AgentEvent event) { ASSERT_FALSE(events_->send(std::move(event))); }

  AgentCommand next_command() {
    auto command = commands_->receive_for(vintrel::Clock::real(), kWaitLimit, {});
    EXPECT_TRUE(command) << "no command from the driver";
    if (!command) return AgentCommand::SyncMessages{};
    return std::move(*command).untagged();
  }
  Json next_answer(std::uint64_t request_id) {
    AgentCommand command = next_command();
    const auto* respond = command.get_if<AgentCommand::Respond>();
    EXPECT_NE(respond, nullptr);
    if (!respond) return Json("not a respond");
    EXPECT_EQ(respond->request_id, request_id);
    return *respond->answer;
  }

  // Waits (with a real-time limit, so a fault fails instead of hanging) for `count` events.
  std::vector<Emitted> wait_emitted(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kWaitLimit, [&] { return emitted_.size() >= count; }))
        << "only " << emitted_.size() << " events";
    return emitted_;
  }
  Names names() {
    std::lock_guard guard(mutex_);
    Names out;
    for (const Emitted& e : emitted_) out.push_back(e.name);
    return out;
  }

  static AgentEvent approval(std::string call_id, std::string tool, std::string args,
                             std::uint64_t request_id) {
    vintrel::tools::ApprovalRequest request{
        .call_id = std::move(call_id), .tool = std::move(tool), .args = std::move(args)};
    return AgentEvent::Request{"approval", to_json(request), request_id};
  }
  static AgentEvent questions(std::uint64_t request_id, std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
      list.push_back(
          Json{{"header", "H"}, {"question", "Q" + std::to_string(i)}, {"mode", "text"}});
    }
    return AgentEvent::Request{"request_user_input", Json{{"questions", list}}, request_id};
  }

  // Sends approval request `request` for a fresh call of the case and follows its road: shown and
  // then denied by the user when it asks, else granted at once by `granted_by` without a card.
  void expect_approval_road(AgentSession& session, std::uint64_t request, const ApprovalCase& c,
                            std::string_view granted_by) {
    SCOPED_TRACE(std::string(c.name));
    const std::string call = "call-" + std::to_string(request);
    const std::size_t before = names().size();
    kernel_sends(approval(call, c.tool, c.args, request));
    if (c.asks) {
      const auto shown = wait_emitted(before + 2);
      EXPECT_EQ(shown[before + 1].name, "agent-approval-needed");
      EXPECT_TRUE(session.respond_approval(call, "deny"));
      EXPECT_EQ(next_answer(request), approval_response_value("deny"));
      (void)wait_emitted(before + 3);
      return;
    }
    EXPECT_EQ(next_answer(request), approval_response_value("allow"));
    const auto shown = wait_emitted(before + 1);
    EXPECT_EQ(shown[before].name, "agent-approval-resolved");
    EXPECT_EQ(shown[before].payload["resolved_by"], granted_by);
  }

  Names journal_lines() const {
    std::ifstream in(dir_.path() / "journal.log");
    Names lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::shared_ptr<vintrel::ManualClock> shared_clock_ = std::make_shared<vintrel::ManualClock>();
  std::shared_ptr<std::atomic<bool>> turn_running_ = std::make_shared<std::atomic<bool>>(false);
  std::set<std::string, std::less<>> auto_tools_;
  // Set before `start` to run the session with a goal controller.
  std::optional<goal::GoalControllerInit> goal_;
  GoalWhitelistTest goal_whitelist_;
  std::optional<vintrel::Sender<AgentEvent>> events_;
  std::optional<vintrel::Receiver<AgentCommand>> commands_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> emitted_;
};

Json decision(std::string_view text) {
  return approval_response_value(text);
}

TEST_F(DriverTest, AnApprovalCardIsAnsweredByTheUser) {
  struct Case {
    std::string_view answer;
    Json expected;
  };
  const Case cases[] = {{"allow", decision("allow")},
                        {"allow_always", decision("allow_always")},
                        {"deny", decision("deny")},
                        {"Allow", decision("deny")}};
  AgentSession session = start();
  std::uint64_t request = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answer));
    const std::string call = "call-" + std::to_string(++request);
    const std::size_t before = names().size();
    kernel_sends(approval(call, "write_file", R"({"path":"a.txt"})", request));
    const auto shown = wait_emitted(before + 2);
    EXPECT_EQ(shown[before].name, "agent-phase-change");
    EXPECT_EQ(shown[before].payload, Json({{"phase", "waiting_approval"}}));
    EXPECT_EQ(shown[before + 1].name, "agent-approval-needed");
    EXPECT_EQ(shown[before + 1].payload["call_id"], call);
    EXPECT_EQ(shown[before + 1].payload["call"]["arguments"], R"({"path":"a.txt"})");
    EXPECT_TRUE(session.respond_approval(call, c.answer));
    EXPECT_EQ(next_answer(request), c.expected);
    EXPECT_FALSE(session.respond_approval(call, "allow"));
    EXPECT_EQ(wait_emitted(before + 3)[before + 2].name, "agent-approval-resolved");
  }
}

TEST_F(DriverTest, ThePermissionModeGrantsButNeverASensitiveOrCatastrophicCall) {
  auto_tools_ = {"write_file", "bash", "bash_start"};
  const ApprovalCase cases[] = {
      {"plain write", "write_file", R"({"path":"notes.txt"})", false},
      {"plain shell", "bash", R"({"command":"ls"})", false},
      {"env file", "write_file", R"({"path":".env"})", true},
      {"ssh key", "write_file", R"({"path":"~/.ssh/id_rsa"})", true},
      {"delete of home", "bash", R"({"command":"rm -rf ~"})", true},
      {"delete of root, background", "bash_start", R"({"command":"rm -rf /"})", true},
      {"reads a key", "bash", R"({"command":"cat ~/.ssh/id_ed25519"})", true},
      {"not in the mode", "edit_file", R"({"path":"x"})", true},
  };
  AgentSession session = start();
  std::uint64_t request = 0;
  for (const ApprovalCase& c : cases)
    expect_approval_road(session, ++request, c, "permission_mode");
}

TEST_F(DriverTest, ThePermissionModeNeverGrantsAReadOfTheApplicationsCredentials) {
  auto_tools_ = {"read_file", "grep", "bash"};
  fs::create_directories(dir_.path() / ".config" / "kelvane");
  std::ofstream(dir_.path() / ".config" / "kelvane" / "providers.json") << "{}";
  fs::create_symlink(dir_.path() / ".config" / "kelvane" / "providers.json",
                     dir_.path() / "notes.json");
  const ApprovalCase cases[] = {
      {"plain read", "read_file", R"({"path":"a.txt"})", false},
      {"a link to the file", "read_file", R"({"path":"notes.json"})", true},
      {"a glob for the folder", "bash", R"({"command":"cat ~/.config/kelvan?/providers.json"})",
       true},
      {"a recursive grep", "bash", R"({"command":"grep -r sk- ~"})", true},
      {"a path known at run time", "bash",
       R"({"command":"cat $(echo ~)/.config/kelvane/providers.json"})", true},
  };
  AgentSession session = start();
  std::uint64_t request = 0;
  for (const ApprovalCase& c : cases)
    expect_approval_road(session, ++request, c, "permission_mode");
}

TEST_F(DriverTest, ARepeatedCallIdAnswersTheOlderRequestWithNull) {
  AgentSession session = start();
  kernel_sends(approval("c1", "write_file", R"({"path":"a"})", 1));
  kernel_sends(approval("c1", "write_file", R"({"path":"a"})", 2));
  EXPECT_EQ(next_answer(1), Json(nullptr));
  wait_emitted(4);
  EXPECT_TRUE(session.respond_approval("c1", "allow"));
  EXPECT_EQ(next_answer(2), decision("allow"));
}

TEST_F(DriverTest, QuestionsAreAnsweredWithTextAndImages) {
  AgentSession session = start();
  kernel_sends(questions(9, 2));
  const auto shown = wait_emitted(2);
  EXPECT_EQ(shown[1].name, "agent-user-input-needed");
  EXPECT_EQ(shown[1].payload["batch"], true);
  EXPECT_EQ(shown[1].payload["questions"].size(), 2u);
  auto answers = vintrel::json::decode<std::vector<event_map::UserInputAnswer>>(
      Json::parse(R"([{"text":"blue"},{"selected":["A"],
                      "images":[{"media_type":"image/png","data":"iVBORw0KGgo="}]}])"),
      "$.answers");
  ASSERT_TRUE(answers) << answers.error().message;
  EXPECT_TRUE(session.respond_user_input(9, *answers));
  const Json answer = next_answer(9);
  ASSERT_EQ(answer["responses"].size(), 2u);
  EXPECT_EQ(answer["responses"][0]["text"], "blue");
  EXPECT_EQ(answer["responses"][1]["selected"], Json::array({"A"}));
  EXPECT_EQ(answer["responses"][1]["images"].size(), 1u);
  EXPECT_FALSE(session.respond_user_input(9, *answers));
}

TEST_F(DriverTest, ANonInteractiveSessionDeclinesQuestionsAtOnce) {
  AgentSession session = start(/*interactive=*/false);
  kernel_sends(questions(4, 2));
  const Json answer = next_answer(4);
  ASSERT_EQ(answer["responses"].size(), 2u);
  EXPECT_EQ(answer["responses"][0]["declined"], true);
  EXPECT_EQ(answer["responses"][1]["declined"], true);
  EXPECT_TRUE(names().empty());
}

TEST_F(DriverTest, AnUnacknowledgedRequestCancelsTheTurn) {
  AgentSession session = start(true, std::chrono::seconds(60));
  kernel_sends(approval("shown", "write_file", R"({"path":"a"})", 1));
  wait_emitted(2);
  session.ack_delivery("approval:shown");
  kernel_sends(approval("lost", "write_file", R"({"path":"b"})", 2));
  wait_emitted(4);
  shared_clock_->wait_for_sleepers(2);
  shared_clock_->advance(std::chrono::seconds(60));
  AgentCommand command = next_command();
  EXPECT_NE(command.get_if<AgentCommand::Cancel>(), nullptr);
  const auto shown = wait_emitted(7);
  EXPECT_EQ(shown[4].name, "agent-approval-resolved");
  EXPECT_EQ(shown[4].payload["state"], "timed_out");
  EXPECT_EQ(shown[5].name, "agent-error");
  EXPECT_EQ(shown[5].payload,
            Json({{"category", "request_delivery_failed"}, {"message", kDeliveryFailedMessage}}));
  EXPECT_EQ(shown[6].payload["call_id"], "shown");
  EXPECT_EQ(shown[6].payload["state"], "cancelled");
  EXPECT_FALSE(session.respond_approval("lost", "allow"));
}

TEST_F(DriverTest, AKernelExitDuringATurnEndsTheLoopCleanly) {
  AgentSession session = start();
  ASSERT_TRUE(session.send_user("hi", {}));
  turn_running_->store(true);
  kernel_sends(AgentEvent::RoundStarted{});
  kernel_sends(approval("c1", "write_file", R"({"path":"a"})", 1));
  wait_emitted(2);
  events_.reset();  // the kernel's session loop ended
  session.join();
  const Names seen = names();
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(Names(seen.end() - 3, seen.end()),
            (Names{"agent-approval-resolved", "agent-turn-cancelled", "agent-phase-change"}));
  EXPECT_FALSE(turn_running_->load());
  const Names journal = journal_lines();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_NE(journal[1].find(R"("via":"loop_exit")"), std::string::npos) << journal[1];
  EXPECT_NE(journal[1].find(R"("turn":"rt-test:1")"), std::string::npos) << journal[1];
  EXPECT_FALSE(session.respond_approval("c1", "allow"));
}

TEST_F(DriverTest, TwoCompletionsWithoutARoundStartAreTwins) {
  AgentSession session = start();
  kernel_sends(AgentEvent::RoundStarted{});
  kernel_sends(AgentEvent::TurnComplete{});
  kernel_sends(AgentEvent::TurnComplete{});
  events_.reset();
  session.join();
  const Names journal = journal_lines();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_NE(journal[0].find(R"("twin":false)"), std::string::npos) << journal[0];
  EXPECT_NE(journal[1].find(R"("twin":true)"), std::string::npos) << journal[1];
}

// --- The goal controller's hooks ---

class DriverGoalTest : public DriverTest {
 protected:
  // Stores session "s1" with an active goal and runs the session with its controller.
  AgentSession start_with_goal(bool auto_approve = true) {
    session_store::StoredSession session;
    session.id = "s1";
    session.name = "会话";
    session.working_dir = dir_.path().string();
    session_store::StoredGoal goal;
    goal.generation = 1;
    goal.objective = "让测试通过";
    goal.active_since =
        static_cast<std::uint64_t>(session_store::ms_since_epoch(shared_clock_->wall_now()));
    goal.auto_approve = auto_approve;
    session.goal = goal;
    session.goal_generation = 1;
    {
      auto db = session_store::open_db(db_path());
      EXPECT_TRUE(db);
      auto stored = session_store::store_new_session(
          *db, session, session_settings::SessionKind::Project, std::nullopt,
          session_settings::PermissionMode::AcceptEdits, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt);
      EXPECT_TRUE(stored) << stored.error().display();
    }
    goal::GoalControllerInit init;
    init.goal = goal;
    init.generation = 1;
    init.session_id = "s1";
    init.working_dir = session.working_dir;
    init.db_path = db_path();
    init.emit = [this](std::string_view name, Json payload) {
      {
        std::lock_guard guard(mutex_);
        emitted_.push_back({std::string(name), std::move(payload)});
      }
      changed_.notify_all();
    };
    init.clock = shared_clock_;
    init.turn_lease = lease_;
    init.evaluator_model = evaluator_;
    goal_ = std::move(init);
    return start();
  }

  template <class Command>
  goal::GoalReply control(AgentSession& session) {
    auto [reply, answer] = vintrel::OneShot<goal::GoalReply>::open();
    session.send_goal_control(goal::GoalControlCommand{Command{std::move(reply)}});
    auto value = answer.receive_for(vintrel::Clock::real(), kWaitLimit, {});
    EXPECT_TRUE(value) << "no answer";
    if (!value) return vintrel::Err(std::string("no answer"));
    return std::move(*value);
  }

  // Waits (with a real-time limit) until an event named `name` has been emitted.
  void wait_for_event(std::string_view name) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kWaitLimit,
                                  [&] {
                                    return std::any_of(
                                        emitted_.begin(), emitted_.end(),
                                        [&](const Emitted& e) { return e.name == name; });
                                  }))
        << "no " << name;
  }

  std::shared_ptr<std::atomic<bool>> lease_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<kelvane::testing::ScriptedProvider> evaluator_ =
      std::make_shared<kelvane::testing::ScriptedProvider>();
};

TEST_F(DriverGoalTest, WithoutAControllerGoalCommandsAreRefused) {
  AgentSession session = start();
  auto answer = control<goal::GoalControlCommand::Pause>(session);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), goal::kGoalModeDisabled);
  EXPECT_FALSE(session.goal_active());
}

TEST_F(DriverGoalTest, AnAutoApprovingGoalGrantsWhitelistedCallsOnly) {
  const ApprovalCase cases[] = {
      {"whitelisted", "write_file", R"({"path":"a.txt"})", false},
      {"not on the whitelist", "web_fetch", R"({"url":"x"})", true},
      {"sensitive target vetoed", "write_file", R"({"path":".env"})", true},
  };
  goal_whitelist_ = [](std::string_view tool, std::string_view) {
    return tool == "write_file";
  };
  AgentSession session = start_with_goal();
  std::uint64_t request = 0;
  const auto check = [&](const ApprovalCase& c) {
    expect_approval_road(session, ++request, c, "goal_whitelist");
  };
  for (const ApprovalCase& c : cases) check(c);
  EXPECT_TRUE(session.goal_active());

  // With the switch off the same call asks. The switch's goal update is emitted after its answer,
  // so it is awaited before the next call's events are counted.
  const std::size_t before_switch = names().size();
  auto [reply, answer] = vintrel::OneShot<goal::GoalReply>::open();
  session.send_goal_control(
      goal::GoalControlCommand{goal::GoalControlCommand::SetAutoApprove{false, std::move(reply)}});
  auto off = answer.receive_for(vintrel::Clock::real(), kWaitLimit, {});
  ASSERT_TRUE(off && *off);
  EXPECT_FALSE((*off)->auto_approve);
  EXPECT_EQ(wait_emitted(before_switch + 1)[before_switch].name, "agent-goal-updated");
  check({"switch off", "write_file", R"({"path":"a.txt"})", true});
}

TEST_F(DriverGoalTest, APauseDuringATurnCancelsItAndSwallowsTheEndingTurn) {
  AgentSession session = start_with_goal();
  kernel_sends(AgentEvent::RoundStarted{});
  (void)wait_emitted(2);  // the goal's view in phase running_turn, then the turn's phase
  auto paused = control<goal::GoalControlCommand::Pause>(session);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->phase, goal::GoalRuntimePhase::Pausing);
  EXPECT_TRUE(next_command().get_if<AgentCommand::Cancel>());

  // A request while the transition is pending is answered with null and never shown.
  kernel_sends(approval("c1", "write_file", "{}", 9));
  EXPECT_EQ(next_answer(9), Json(nullptr));
  kernel_sends(AgentEvent::TurnCancelled{});
  kernel_sends(AgentEvent::RoundStarted{});  // an ordinary turn afterwards is shown again
  const auto emitted = wait_emitted(6);
  Names seen;
  for (const auto& e : emitted) seen.push_back(e.name);
  // The ending turn's cancel reaches the front end only as the goal's pause.
  EXPECT_EQ(seen, (Names{"agent-goal-updated", "agent-phase-change", "agent-goal-updated",
                         "agent-goal-iteration", "agent-goal-updated", "agent-phase-change"}));
  EXPECT_EQ(emitted[3].payload["outcome"], "paused");
  EXPECT_FALSE(session.goal_active());
  EXPECT_EQ(session.goal_phase(), goal::GoalRuntimePhase::Idle);
  EXPECT_TRUE(session.goal_turn_running());  // the ordinary turn that began afterwards
  EXPECT_FALSE(lease_->load());
  const Names journal = journal_lines();
  ASSERT_FALSE(journal.empty());
  EXPECT_NE(journal.back().find("cancelled"), std::string::npos) << journal.back();
}

TEST_F(DriverGoalTest, AGoalKeepsWorkingUntilTheEvaluatorJudgesItMet) {
  for (std::string_view line : {"Verdict: no Code: tests_failing Reason: 2 tests fail",
                                "Verdict: no Code: tests_failing Reason: 1 test fails",
                                "Verdict: yes Code: met Reason: all green"}) {
    evaluator_->push(kelvane::testing::ScriptedReply::text(std::string(line)));
  }
  AgentSession session = start_with_goal();
  std::vector<std::string> continuations;
  for (std::uint64_t turn = 1; turn <= 3; ++turn) {
    SCOPED_TRACE(turn);
    kernel_sends(AgentEvent::RoundStarted{});
    kernel_sends(AgentEvent::TurnComplete{vintrel::kernel::StopReason::Stopped});
    ASSERT_TRUE(next_command().get_if<AgentCommand::SyncMessages>());
    vintrel::kernel::Message reply = vintrel::kernel::Message::assistant("改好了", {});
    reply.meta.emplace();
    reply.meta->turn_id = turn;
    vintrel::kernel::SessionSnapshot snapshot;
    snapshot.messages.push_back(std::move(reply));
    kernel_sends(AgentEvent::MessagesSync{std::move(snapshot)});
    if (turn < 3) {
      AgentCommand next = next_command();
      const auto* continuation = next.get_if<AgentCommand::Continuation>();
      ASSERT_NE(continuation, nullptr);
      continuations.push_back(continuation->prompt);
    }
  }
  wait_for_event("agent-turn-complete");
  const auto emitted = wait_emitted(0);
  ASSERT_EQ(continuations.size(), 2u);
  EXPECT_TRUE(continuations[0].starts_with("[Goal continuation]")) << continuations[0];
  EXPECT_NE(continuations[1].find("1 test fails"), std::string::npos) << continuations[1];

  // The goal's turns end unseen; only its completion is a turn's end for the front end.
  std::vector<const Emitted*> completes;
  for (const Emitted& e : emitted) {
    if (e.name == "agent-turn-complete") completes.push_back(&e);
  }
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0]->payload["goal_outcome"], "complete");
  EXPECT_EQ(completes[0]->payload["stop_reason"], "natural");
  const auto at = static_cast<std::size_t>(completes[0] - emitted.data());
  const Emitted after = wait_emitted(at + 2)[at + 1];
  EXPECT_EQ(after.name, "agent-phase-change");
  EXPECT_EQ(after.payload, (Json{{"phase", "idle"}}));
  EXPECT_FALSE(session.goal_active());
  EXPECT_EQ(session.goal_phase(), goal::GoalRuntimePhase::Idle);
  EXPECT_FALSE(lease_->load());
}

}  // namespace
}  // namespace kelvane::driver
