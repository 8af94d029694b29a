// The driver over a scripted kernel: the test plays the kernel's side of the two channels (it
// sends the events a kernel would and reads the commands the driver sends back) and records
// every front-end event, so each road through the driver is seen end to end.
#include "app/kernel_host/driver/agent_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/kernel_host/driver/response_values.h"
#include "engine/capabilities/tools/request_user_input.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/driver/agent_session_fixture.h"

namespace kelvane::driver {
namespace {

namespace fs = std::filesystem;

vintrel::json::Json decision(std::string_view text) {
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

}  // namespace
}  // namespace kelvane::driver
