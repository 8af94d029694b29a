/*
 * Checks the gate that asks the host before a tool without risk touches a sensitive path such as
 * an SSH key or a .env file. Tests queue answers in a scripted requester, send a call through
 * before, then look at the outcome, the questions and the store they share with the gate. A
 * lasting answer is kept under "sensitive::", the call's name and the targets found in the
 * arguments. Risky tools pass straight through, because the approval middleware asks about those.
 */
#include "engine/capabilities/tools/approval/sensitive_path_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/tools/approval/approval_answer.h"
#include "tests/support/controlled_tool.h"
#include "tests/support/scoped_env.h"
#include "tests/support/scripted_requester.h"

namespace vintrel::tools {
namespace {

using json::Json;
using kelvane::testing::ControlledTool;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedRequester;
using kernel::BeforeOutcome;
using kernel::ToolCall;

// One text for a refusal, a malformed answer and no answer at all; unlike the approval middleware,
// this gate does not tell them apart.
constexpr std::string_view kReadDenied =
    "reading a sensitive path needs approval and was denied: read_file";

TEST(SensitiveGrantKeyTest, JoinsTheTargetValuesOrFallsBackToTheWholeText) {
  struct Case {
    std::string_view arguments;
    std::string key;
  };
  // Values are joined by the control character 0x1F. In the second row file_path, path and query
  // give /f, /p and q in that order, and url is dropped because 7 is not text. "command" is not
  // one of the target keys, so such arguments are used whole, as is text that is not JSON.
  const Case cases[] = {
      {R"({"file_path":"/h/.ssh/id_rsa"})", "sensitive::read_file::/h/.ssh/id_rsa"},
      // Table order, not argument order; keys that are not text are left out.
      {R"({"query":"q","path":"/p","file_path":"/f","url":7})",
       "sensitive::read_file::/f\x1F/p\x1Fq"},
      {R"({"command":"cat ~/.aws/credentials"})",
       R"(sensitive::read_file::{"command":"cat ~/.aws/credentials"})"},
      {"cat .env", "sensitive::read_file::cat .env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(sensitive_grant_key("read_file", c.arguments), c.key);
  }
}

class SensitivePathGateTest : public ::testing::Test {
 protected:
  BeforeOutcome run(const kernel::Tool& tool, std::string arguments) {
    ToolCall call{"call-" + std::to_string(++calls_), tool.name(), std::move(arguments)};
    return gate_.before(call, tool, host_.requests());
  }

  // Declared first so that HOME is set before the gate and its path rules are built, which keeps
  // the results independent of who runs the tests.
  ScopedEnv home_{"HOME", "/home/tester"};
  std::shared_ptr<InMemoryPermissionStore> store_ = std::make_shared<InMemoryPermissionStore>();
  SensitivePathGate gate_ =
      SensitivePathGate::with_store(store_, SensitivePaths("/home/tester/.vintrel", ".vintrel"));
  ScriptedRequester host_;
  const ControlledTool read_file_{ControlledTool::Options{.name = "read_file", .risk = false}};
  int calls_ = 0;
};

TEST_F(SensitivePathGateTest, ArgumentsThatNameNoSensitivePathGoOnWithoutAsking) {
  // Template files such as .env.example are not treated as secrets, and neither is config.json in
  // the directory given to SensitivePaths.
  const std::string_view harmless[] = {
      R"({"file_path":"/proj/src/main.rs"})",
      R"({"file_path":"/proj/.env.example"})",
      R"({"pattern":"TODO","path":"/proj/.env.sample"})",
      R"({"file_path":"/home/tester/.vintrel/config.json"})",
      "not JSON at all",
  };
  for (std::string_view arguments : harmless) {
    SCOPED_TRACE(arguments);
    EXPECT_EQ(run(read_file_, std::string(arguments)), BeforeOutcome::Continue{});
  }
  EXPECT_TRUE(host_.asked().empty());
}

// The second call finds the key stored by the first, so two calls cost one question. The grant
// covers that one file: another file in the same .ssh directory is asked about again.
TEST_F(SensitivePathGateTest, AReadIsAskedOnceAndAnAlwaysAnswerCoversTheSameTargets) {
  host_.push(answer(R"({"decision":"allow_always"})"));
  const std::string key_file = R"({"file_path":"/home/tester/.ssh/id_ed25519"})";
  EXPECT_EQ(run(read_file_, key_file), BeforeOutcome::Continue{});
  EXPECT_EQ(run(read_file_, key_file), BeforeOutcome::Continue{});
  EXPECT_TRUE(store_->is_granted("sensitive::read_file::/home/tester/.ssh/id_ed25519"));
  ASSERT_EQ(host_.asked().size(), 1u);
  const auto request = host_.asked().front();
  EXPECT_EQ(request.kind, "approval");
  EXPECT_EQ(request.payload, (Json{{"call_id", "call-1"},
                                   {"tool", "read_file"},
                                   {"args", key_file},
                                   {"allow_all_bash", false}}));

  // Other target values ask again; the unanswered question denies.
  EXPECT_EQ(run(read_file_, R"({"file_path":"/home/tester/.ssh/config"})"),
            BeforeOutcome::deny(std::string(kReadDenied)));
  EXPECT_EQ(host_.asked().size(), 2u);
}

TEST_F(SensitivePathGateTest, EachAnswerEitherGrantsPassesOnceOrDenies) {
  struct Case {
    std::string_view name;
    Json answer;
    bool passes;
    bool remembered;
  };
  // The scope "all" brings nothing extra here; the key stored is the one for this target, as with
  // the other remembered answers.
  const std::vector<Case> cases = {
      {"allow always", answer(R"({"decision":"allow_always"})"), true, true},
      {"allow remembered", answer(R"({"decision":"allow","remember":true})"), true, true},
      {"allow remembered for all",
       answer(R"({"decision":"allow","remember":true,"grant_scope":"all"})"), true, true},
      {"allow once", answer(R"({"decision":"allow"})"), true, false},
      {"deny", answer(R"({"decision":"deny"})"), false, false},
      {"malformed", answer(R"(["allow"])"), false, false},
      {"no answer", nullptr, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each row, /proj/app1/.env, /proj/app2/.env and so on. With a shared one,
    // the grant from the first row would answer the later rows and their answers would stay
    // unused.
    const std::string target = "/proj/app" + std::to_string(++n) + "/.env";
    const std::string arguments = R"({"file_path":")" + target + R"("})";
    host_.push(c.answer);
    const BeforeOutcome outcome = run(read_file_, arguments);
    // The explicit BeforeOutcome gives both arms of the conditional the same type.
    EXPECT_EQ(outcome, c.passes ? BeforeOutcome(BeforeOutcome::Continue{})
                                : BeforeOutcome::deny(std::string(kReadDenied)));
    EXPECT_EQ(store_->is_granted("sensitive::read_file::" + target), c.remembered);
  }
  EXPECT_EQ(host_.asked().size(), cases.size());
}

// Asking here as well would put two questions to the user for one call.
TEST_F(SensitivePathGateTest, RiskyToolsAreLeftToTheApprovalMiddleware) {
  const ControlledTool write_file(ControlledTool::Options{.name = "write_file", .risk = true});
  EXPECT_EQ(run(write_file, R"({"file_path":"/home/tester/.ssh/authorized_keys"})"),
            BeforeOutcome::Continue{});
  EXPECT_TRUE(host_.asked().empty());
}

TEST_F(SensitivePathGateTest, ShellTextAndEscapedJsonStringsAreReferencesToo) {
  const ControlledTool grep(ControlledTool::Options{.name = "grep", .risk = false});
  host_.push(answer(R"({"decision":"allow_always"})"));
  host_.push(answer(R"({"decision":"allow_always"})"));
  // Backslashes inside a JSON string are read as separators, so this names "/.aws".
  const std::string windows = R"({"pattern":"key","path":"C:\\Users\\me\\.aws\\config"})";
  EXPECT_EQ(run(grep, windows), BeforeOutcome::Continue{});
  // The key holds the decoded path with single backslashes, and it puts path before pattern
  // although the arguments name pattern first.
  EXPECT_TRUE(store_->is_granted("sensitive::grep::C:\\Users\\me\\.aws\\config\x1F"
                                 "key"));
  const std::string command = R"({"command":"cat ~/.aws/credentials"})";
  EXPECT_EQ(run(grep, command), BeforeOutcome::Continue{});
  // A command has no target value, so the whole argument text is the key. The repeated command
  // then matches it, which leaves two questions for three calls.
  EXPECT_TRUE(store_->is_granted("sensitive::grep::" + command));
  EXPECT_EQ(run(grep, command), BeforeOutcome::Continue{});
  EXPECT_EQ(host_.asked().size(), 2u);
}

TEST_F(SensitivePathGateTest, GrantsAreKeyedByTheCallNameAndDenialsNameTheTool) {
  ScriptedRequester host(std::vector<Json>{answer(R"({"decision":"allow_always"})")});
  // The call is named "read" while the tool is read_file: the stored key uses the first name, the
  // question and the denial use the second.
  ToolCall call{"c1", "read", R"({"file_path":"/proj/.env"})"};
  EXPECT_EQ(gate_.before(call, read_file_, host.requests()), BeforeOutcome::Continue{});
  EXPECT_TRUE(store_->is_granted("sensitive::read::/proj/.env"));
  EXPECT_EQ(host.asked().front().payload->at("tool"), "read_file");

  // A gate of its own has grants of its own.
  SensitivePathGate fresh(SensitivePaths("/home/tester/.vintrel", ".vintrel"));
  // The same call that was just granted is asked about again, since the new gate does not see
  // store_. The host has no answer left, and that denies the read.
  EXPECT_EQ(fresh.before(call, read_file_, host.requests()),
            BeforeOutcome::deny(std::string(kReadDenied)));
}

}  // namespace
}  // namespace vintrel::tools
