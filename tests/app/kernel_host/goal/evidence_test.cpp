// What the goal's evaluator is shown: validation commands recognised through their wrappers, the
// paths editing calls touched, and the evidence gathered from the turns after the cursor with
// every list kept to its bound.
#include "app/kernel_host/goal/evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/toolkit/json.h"

namespace kelvane::goal {
namespace {

using session_store::GoalEvidence;
using vintrel::kernel::Message;
using vintrel::kernel::ToolCall;

// Each test builds its own input and calls free functions directly, so the tests share no state
// and can run in any order. The label and path tests work on single command strings and on the
// arguments of single calls. The collection tests put such calls into whole messages, where a
// result is paired with its call by id and messages are filtered by turn number. The last two
// tests fix the JSON text and the cutting of long text, whose ellipsis the collection tests also
// expect in their summaries.
TEST(ValidationLabelTest, RecognisesValidationsThroughTheirWrappers) {
  struct Case {
    std::string_view command;
    std::optional<std::string_view> label;
  };
  // `CI=1 timeout 120s npx vitest run` loses the assignment, then `timeout` with its duration,
  // then `npx`, which leaves `vitest`. Chained commands get no label even with `cargo test` in
  // them: a shell reports the status of the last command in `cargo test; echo done`, so success
  // there would say nothing about the tests.
  const Case cases[] = {
      {"cargo test", "cargo test"},
      {"cargo clippy --all-targets", "cargo clippy"},
      {"cargo run", std::nullopt},
      {"go vet ./...", "go vet"},
      {"cd x && cargo test", std::nullopt},
      {"cargo test; echo done", std::nullopt},
      {"cargo test | tail", std::nullopt},
      {"false || cargo test", std::nullopt},
      {"CI=1 timeout 120s npx vitest run --reporter=dot", "vitest"},
      {"timeout -s KILL --kill-after 5 1.5m pytest -q", "pytest"},
      {"env -i FOO=1 /usr/local/bin/jest", "jest"},
      {"sudo nohup time command tsc --noEmit", "tsc"},
      {"bash -c eslint", "eslint"},
      {"bash script.sh", std::nullopt},
      {"pnpm exec oxlint", "oxlint"},
      {"npm install", std::nullopt},
      {"npm run lint", "npm lint"},
      {"npm test", "npm test"},
      {"yarn test", "yarn test"},
      {"pnpm run typecheck", "pnpm typecheck"},
      {"npm run", std::nullopt},
      {"prettier --check src", "prettier --check"},
      {"prettier --write src", std::nullopt},
      {"'./node_modules/.bin/vitest'", "vitest"},
      {"C:\\tools\\pytest.exe", std::nullopt},
      {"FOO=1", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    const auto label = validation_label(c.command);
    // Checked before the values, because the comparison below dereferences both optionals. A
    // mismatch ends the whole test, so the cases after it do not run.
    ASSERT_EQ(label.has_value(), c.label.has_value()) << label.value_or("");
    if (label) {
      EXPECT_EQ(*label, *c.label);
    }
  }
}

TEST(ValidationLabelTest, DropsAtMostEightWrappers) {
  // Eight wrappers leave the program; a ninth is left as the first word.
  EXPECT_EQ(validation_label("sudo sudo sudo sudo sudo sudo sudo sudo pytest"), "pytest");
  EXPECT_EQ(validation_label("sudo sudo sudo sudo sudo sudo sudo sudo sudo pytest"), std::nullopt);
}

TEST(TouchedPathsTest, EditingCallsAddEachPathOnce) {
  std::vector<std::string> touched;
  touched_paths_of_call(touched, "write_file", R"({"path":"a"})");
  touched_paths_of_call(touched, "edit_file", R"({"file_path":"a"})");
  // Four entries add two paths: the bare string "d" is no object with a `path`, and an empty path
  // is ignored.
  touched_paths_of_call(touched, "parallel_edit_files",
                        R"({"files":[{"path":"b"},{"path":"c"},"d",{"path":""}]})");
  // From here to the comparison nothing is added: a tool that only reads, text that is not JSON,
  // an array in place of an object, and a number as the path.
  touched_paths_of_call(touched, "read_file", R"({"path":"e"})");
  touched_paths_of_call(touched, "write_file", "not json");
  touched_paths_of_call(touched, "write_file", R"(["f"])");
  touched_paths_of_call(touched, "create_file", R"({"path":7})");
  EXPECT_EQ(touched, (std::vector<std::string>{"a", "b", "c"}));

  // Offers f0 to f299 on top of a, b and c. The last one kept is f196, the 197th of them, so the
  // list stops at 3 + 197 = 200.
  for (int i = 0; i < 300; ++i) {
    touched_paths_of_call(touched, "search_replace", R"({"path":"f)" + std::to_string(i) + R"("})");
  }
  ASSERT_EQ(touched.size(), kMaxTouchedFiles);
  EXPECT_EQ(touched.back(), "f196");  // later ones are dropped
}

Message in_turn(Message message, std::uint64_t turn) {
  message.meta.emplace();
  message.meta->turn_id = turn;
  return message;
}

// The text is empty, so a call adds no assistant summary; the summary counts below rely on that.
Message call(std::string id, std::string tool, std::string arguments, std::uint64_t turn) {
  return in_turn(
      Message::assistant("", {ToolCall{std::move(id), std::move(tool), std::move(arguments)}}),
      turn);
}

// The id must be that of a `call` in the list, or the collector ignores the result, as "c9" shows
// below.
Message result(std::string id, std::string text, bool error, std::uint64_t turn) {
  Message message = in_turn(Message::user(std::move(text)), turn);
  message.role = vintrel::kernel::Role::Tool;
  message.tool_call_id = std::move(id);
  message.is_error = error;
  return message;
}

TEST(CollectTurnEvidenceTest, ReadsOnlyTurnsAfterTheCursor) {
  // With the cursor at 4 the first message is left out. The call c1 is made in turn 5 and answered
  // in turn 6, so pairing has to work across turns. c2 hides its test behind `cd`, so it counts as
  // an ordinary tool result. Blank text and a message without metadata add no summary.
  const std::vector<Message> messages = {
      in_turn(Message::assistant("旧的总结", {}), 4),
      call("c1", "bash", R"({"command":"cargo test"})", 5),
      in_turn(Message::user("继续"), 6),
      call("c2", "bash", R"({"command":"cd x && cargo test"})", 6),
      result("c1", "test result: ok", false, 6),
      result("c2", "error: could not compile", true, 6),
      result("c9", "answers no call", false, 6),
      call("c3", "read_file", R"({"path":"a"})", 6),
      result("c3", std::string(600, 'x'), false, 6),
      in_turn(Message::assistant("  \n ", {}), 6),
      in_turn(Message::assistant(std::string(400, 'y'), {}), 7),
      Message::assistant("no metadata", {}),
  };
  GoalEvidence evidence;
  // The answer is the highest turn id among the messages, here 7 from the long reply.
  EXPECT_EQ(collect_turn_evidence(evidence, messages, 4), 7u);

  ASSERT_EQ(evidence.recent_validations.size(), 1u);
  EXPECT_EQ(evidence.recent_validations[0].command, "cargo test");
  EXPECT_TRUE(evidence.recent_validations[0].ok);
  EXPECT_EQ(evidence.recent_validations[0].turn_id, 6u);  // the turn of the result

  // Only c2 and c3: c1 went to the validations and is not listed a second time here.
  ASSERT_EQ(evidence.recent_tool_results.size(), 2u);
  EXPECT_EQ(evidence.recent_tool_results[0].tool, "bash");
  EXPECT_FALSE(evidence.recent_tool_results[0].ok);
  EXPECT_EQ(evidence.recent_tool_results[1].tool, "read_file");
  EXPECT_EQ(evidence.recent_tool_results[1].summary, std::string(512, 'x') + "…");

  ASSERT_EQ(evidence.last_assistant_summaries.size(), 1u);
  EXPECT_EQ(evidence.last_assistant_summaries[0], std::string(300, 'y') + "…");

  // Nothing newer than the cursor: nothing added, the cursor kept.
  GoalEvidence none;
  EXPECT_EQ(collect_turn_evidence(none, messages, 9), 9u);
  EXPECT_EQ(none, GoalEvidence{});
}

TEST(CollectTurnEvidenceTest, FullListsDropTheOldestSuccessFirst) {
  std::vector<Message> messages;
  // One failing validation first, then 25 passing ones.
  messages.push_back(call("fail", "bash", R"({"command":"pytest"})", 1));
  messages.push_back(result("fail", "1 failed", true, 1));
  // With the failure this makes 26 validations. Kept are the failure and "passed 6" to "passed
  // 24", 1 + 19 = 20, so the six oldest successes go although the failure is older than all of
  // them.
  for (int i = 0; i < 25; ++i) {
    const std::string id = "ok" + std::to_string(i);
    messages.push_back(call(id, "bash", R"({"command":"pytest"})", 1));
    messages.push_back(result(id, "passed " + std::to_string(i), false, 1));
  }
  for (int i = 0; i < 7; ++i) {
    messages.push_back(in_turn(Message::assistant("总结 " + std::to_string(i), {}), 1));
  }
  GoalEvidence evidence;
  (void)collect_turn_evidence(evidence, messages, 0);
  const auto& validations = evidence.recent_validations;
  ASSERT_EQ(validations.size(), kMaxRecentResults);
  EXPECT_FALSE(validations.front().ok);  // the failure stays
  EXPECT_EQ(validations[1].summary, "passed 6");
  EXPECT_EQ(validations.back().summary, "passed 24");
  EXPECT_EQ(evidence.last_assistant_summaries,
            (std::vector<std::string>{"总结 2", "总结 3", "总结 4", "总结 5", "总结 6"}));

  // When none succeeded the oldest failure goes.
  GoalEvidence failing;
  std::vector<Message> failures;
  // One failure more than the 20 kept. `grep` is no validation, so these land in the tool results,
  // which follow the same dropping rule.
  for (int i = 0; i < 21; ++i) {
    const std::string id = "f" + std::to_string(i);
    failures.push_back(call(id, "grep", "{}", 1));
    failures.push_back(result(id, "failed " + std::to_string(i), true, 1));
  }
  (void)collect_turn_evidence(failing, failures, 0);
  ASSERT_EQ(failing.recent_tool_results.size(), kMaxRecentResults);
  EXPECT_EQ(failing.recent_tool_results.front().summary, "failed 1");
}

TEST(EvidenceJsonTest, WritesTheListsCompactlyInTheirStoredOrder) {
  GoalEvidence evidence;
  evidence.touched_files = {"a.rs"};
  evidence.recent_validations.push_back({"cargo test", false, "1 failed", 3});
  // Compared as exact text, so the order of the keys matters, and an empty list is written as []
  // rather than left out.
  EXPECT_EQ(evidence_json(evidence),
            R"({"touched_files":["a.rs"],"recent_tool_results":[],"recent_validations":)"
            R"([{"command":"cargo test","ok":false,"summary":"1 failed","turn_id":3}],)"
            R"("last_assistant_summaries":[]})");
}

TEST(TruncateCharsTest, CountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("测试通过", 4), "测试通过");
  // The ellipsis comes on top of the limit: four characters are kept and the result has five.
  EXPECT_EQ(truncate_chars("测试通过了", 4), "测试通过…");
  EXPECT_EQ(truncate_chars("", 0), "");
  EXPECT_EQ(truncate_chars("ab", 0), "…");
}

}  // namespace
}  // namespace kelvane::goal
