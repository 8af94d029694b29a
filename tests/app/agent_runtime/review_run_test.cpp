// A code review from its start to its end over the real stack: review_start over the session
// database, a real git repository as the session's folder, the review jobs of the application
// and the session's own provider, played by a loopback model service. The review's progress and
// findings reach the front end, its conclusion the conversation; an oversized diff waits for the
// user's word; a cancelled review ends its job.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/agent_runtime/review_start.h"
#include "app/review/review_run.h"
#include "engine/capabilities/world/process.h"
#include "tests/app/agent_runtime/session_start_fixture.h"
#include "tests/support/scoped_env.h"

namespace kelvane::agent_runtime {
namespace {

using kelvane::testing::ConnectionScript;
using testing::Json;
using testing::SessionStartTest;
using workspace::DiffScope;

// Plays a model that calls `report_finding` once: the call, its finish reason and the end marker
// go out as one chunk. The arguments are JSON inside a JSON string, hence the escaped quotes. The
// path is inserted as it is, so it must not contain quotes or backslashes.
ConnectionScript reports(std::string_view path) {
  const std::string call =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function",)"
      R"("function":{"name":"report_finding","arguments":"{\"title\":\"fix: guard\",)"
      R"(\"body\":\"b\",\"priority\":\"p1\",\"confidence\":0.7,\"file_path\":\")" +
      std::string(path) + R"(\",\"line_start\":1}"}}]}}]})" +
      "\n\ndata: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}"
      "\n\ndata: [DONE]\n\n";
  return ConnectionScript::stream(200, {call}, {{"content-type", "text/event-stream"}});
}

class ReviewRunTest : public SessionStartTest {
 protected:
  // Git refuses to commit without a name and a mail address, so the case brings its own
  // configuration. The member that turns off the system configuration is initialised before this
  // body, so it already holds for the first git command.
  ReviewRunTest() {
    dir_.write(".gitconfig", "[user]\n\tname = Ada\n\temail = ada@example.com\n"
                             "[init]\n\tdefaultBranch = main\n");
    git({"init", "-q"});
    write("a.rs", "fn a() {}\n");
    git({"add", "."});
    // This commit is the baseline: a later `write` to a.rs without an add is an unstaged change,
    // the scope that `review` asks for.
    git({"commit", "-q", "-m", "first"});
    // Must be set before `review` is called, as the services are passed on from there. The lambda
    // keeps its own copy of the folder path.
    services_.review_jobs = std::make_shared<review::AgentReviewJobs>(review::ReviewRuntime{
        .product_dirs =
            [home = dir_.path()] {
              return vintrel::capabilities::ProductDirs(home / ".vintrel-home", ".vintrel");
            },
        .clock = clock_});
  }

  // A void method, because the ASSERT macros return from the function they stand in and so cannot
  // be used directly in a constructor. A failure leaves only this method; the caller carries on.
  void git(const std::vector<std::string>& args) const {
    vintrel::world::Command command("git");
    command.args(args).current_dir(project_);
    auto output = vintrel::world::run_command(command);
    ASSERT_TRUE(output && output->status.exited && output->status.code == 0)
        << (output ? output->stderr : output.error().message);
  }
  void write(const std::string& path, const std::string& text) const {
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is on disk before the next git command runs.
    std::ofstream(project_ / path) << text;
  }
  // Without a token this is a first request; to confirm a large diff, the test passes the review
  // id from the first answer back as the token.
  vintrel::Result<ReviewStartResult, AppError> review(std::optional<std::string> token = {}) {
    return review_start(registry_, services_, prep_, "s1", project_.string(),
                        {.scope = {DiffScope::Unstaged{}}, .confirm_token = std::move(token)},
                        vintrel::CancellationToken::never());
  }
  Json findings() const {
    for (const auto& event : sink_->events()) {
      if (event.name == "agent-review-findings") return event.payload;
    }
    // A null value stands for no findings event so far, so tests wait for the event before they
    // look into the payload.
    return nullptr;
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> texts;
    for (const auto& event : sink_->events()) {
      if (event.name == "agent-review-progress") texts.push_back(event.payload.value("text", ""));
    }
    return texts;
  }

  kelvane::testing::ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  std::shared_ptr<vintrel::ManualClock> clock_ = std::make_shared<vintrel::ManualClock>();
};

TEST_F(ReviewRunTest, AReviewOfTheSessionsChangesReportsProgressFindingsAndItsConclusion) {
  write("a.rs", "fn a() { panic!() }\n");
  // Replies are used in order: the first makes the model report a finding, the second is its
  // closing text after the tool call.
  server_.push(reports("./a.rs"));
  server_.push(testing::says("改动里有一处会崩溃。"));
  auto started = review();
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_EQ(started->kind, ReviewStartResult::Kind::Started);
  ASSERT_TRUE(wait_for_events("agent-review-findings", 1));
  // The findings event alone does not show that the session is free again, so the checks on the
  // conversation and the active review wait for this too.
  ASSERT_TRUE(wait_until([&] { return !registry_.is_session_busy("s1"); }));

  const Json payload = findings();
  EXPECT_EQ(payload["reviewId"], started->review_id);
  EXPECT_EQ(payload["complete"], true);
  EXPECT_EQ(payload["scopeLabel"], "未提交改动");
  const std::string summary = payload["summary"].get<std::string>();
  EXPECT_EQ(summary, "审查完成 · 未提交改动：1 个文件，1 条发现。\n\n改动里有一处会崩溃。");
  ASSERT_EQ(payload["findings"].size(), 1u);
  // The model reported "./a.rs" with priority "p1"; the front end gets the path relative to the
  // repository without the prefix, and the priority in capitals.
  EXPECT_EQ(payload["findings"][0]["filePath"], "a.rs");
  EXPECT_EQ(payload["findings"][0]["priority"], "P1");
  EXPECT_EQ(payload["turnOrdinal"], 1);
  EXPECT_NE(body_of("s1").find("改动里有一处会崩溃。"), std::string::npos)
      << "the conclusion is the conversation's new turn";

  const std::vector<std::string> texts = progress();
  ASSERT_FALSE(texts.empty());
  for (const std::string& text : texts) EXPECT_TRUE(text.starts_with("审查中 · ")) << text;
  EXPECT_EQ(registry_.active_review("s1"), std::nullopt);
}

TEST_F(ReviewRunTest, AnOversizedDiffWaitsForTheUsersConfirmation) {
  // Files f0 to f40 make 41, one more than the limit of 40 named in the expected reason. The
  // committed a.rs is unchanged and does not count.
  for (int i = 0; i < 41; ++i) write("f" + std::to_string(i) + ".rs", "fn f() {}\n");
  // Git leaves untracked files out of a plain diff. Marking them as intended additions makes their
  // lines show as unstaged changes without staging the content.
  git({"add", "-N", "."});
  auto asked = review();
  ASSERT_TRUE(asked) << asked.error().display();
  ASSERT_EQ(asked->kind, ReviewStartResult::Kind::NeedsConfirmation);
  EXPECT_EQ(asked->reason, "41 个文件（上限 40）");
  EXPECT_TRUE(server_.requests().empty()) << "nothing is reviewed before the user confirms";
  EXPECT_FALSE(registry_.is_session_busy("s1"));

  // Queued only now, after the check that the first call sent nothing to the model.
  server_.push(testing::says("没有问题。"));
  auto confirmed = review(asked->review_id);
  ASSERT_TRUE(confirmed) << confirmed.error().display();
  ASSERT_EQ(confirmed->kind, ReviewStartResult::Kind::Started);
  ASSERT_TRUE(wait_for_events("agent-review-findings", 1));
  EXPECT_EQ(findings()["summary"], "审查完成 · 未提交改动：41 个文件，未发现问题。\n\n没有问题。");
}

TEST_F(ReviewRunTest, CancellingAReviewEndsItsJob) {
  write("a.rs", "fn a() { 1 }\n");
  // The model's answer stops after its first words and cannot finish by itself, so the review can
  // end only through the cancel.
  auto gate = std::make_shared<kelvane::testing::Gate>();  // never opened
  server_.push(testing::says_after("正在看", gate, "。"));
  auto started = review();
  ASSERT_TRUE(started) << started.error().display();
  // Makes sure the job has reached the model; an earlier cancel would test a review that has not
  // begun its work.
  ASSERT_TRUE(server_.wait_for_requests(1));
  EXPECT_TRUE(registry_.cancel("s1"));
  // A cancelled review still sends its findings event, marked as incomplete, so the front end is
  // not left waiting.
  ASSERT_TRUE(wait_for_events("agent-review-findings", 1));
  ASSERT_TRUE(wait_until([&] { return !registry_.is_session_busy("s1"); }));
  const Json payload = findings();
  EXPECT_EQ(payload["complete"], false);
  const std::string summary = payload["summary"].get<std::string>();
  // Only the beginning and the end of the summary are fixed; the text between them is left open
  // and printed on failure.
  EXPECT_TRUE(summary.starts_with("审查未完成（已中止） · 未提交改动：1 个文件，尚未收集到发现。"))
      << summary;
  EXPECT_TRUE(summary.ends_with("审查已停止。")) << summary;
  EXPECT_EQ(registry_.active_review("s1"), std::nullopt);
}

}  // namespace
}  // namespace kelvane::agent_runtime
