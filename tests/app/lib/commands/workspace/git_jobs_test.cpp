/*
 * Checks what run_git_job makes of each way a job can end. A returned value or error passes
 * through unchanged, while a thrown exception becomes an error made of the command's name, "失败："
 * and the exception's text. run_as builds the call from the command's catalogue entry, so no
 * dispatcher or repository takes part.
 */
#include "app/lib/commands/workspace/git_jobs.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "app/lib/ipc/arguments.h"
#include "app/lib/ipc/catalogue.h"

namespace kelvane::workspace_commands {
namespace {

using vintrel::json::Json;

// Runs `job` as the git command `command` would, with that command's arguments from `args`.
template <class F>
ipc::Outcome run_as(std::string_view command, Json args, F job) {
  const ipc::CommandSpec* spec = ipc::find_command(command);
  EXPECT_NE(spec, nullptr) << command;
  ipc::Payload payload = std::move(args);
  // The arguments have to be read before the payload is moved into the call below.
  auto read = ipc::Arguments::read(*spec, payload);
  EXPECT_TRUE(read) << read.error();
  ipc::Call call{.spec = *spec,
                 .args = std::move(*read),
                 .payload = std::move(payload),
                 .headers = {},
                 .window = nullptr};
  return run_git_job(call, std::move(job));
}

TEST(GitJobTest, OnlyAJobThatFailsItselfCarriesTheCommandsName) {
  const Json args{{"workingDir", "/r"}};
  struct Case {
    std::string_view name;
    std::function<JobAnswer()> job;
    bool ok;
    Json value;
  };
  const Case cases[] = {
      {"a value", [] { return JobAnswer(Json("已推送")); }, true, "已推送"},
      {"the operation's own text",
       [] { return JobAnswer(vintrel::Err(std::string("没有可推送的提交"))); }, false,
       "没有可推送的提交"},
      {"a job that throws", []() -> JobAnswer { throw std::runtime_error("boom"); }, false,
       "git_push 失败：boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ipc::Outcome outcome = run_as("git_push", args, c.job);
    // Stops before the next line reads a value or an error that the outcome does not hold.
    ASSERT_EQ(outcome.has_value(), c.ok);
    EXPECT_EQ(c.ok ? outcome.value() : outcome.error().value, c.value);
  }
  // The same kind of failure under a second command shows that the prefix follows the command and
  // is not fixed text.
  const ipc::Outcome other =
      run_as("git_repo_status", args, []() -> JobAnswer { throw std::runtime_error("gone"); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().value, "git_repo_status 失败：gone");
}

}  // namespace
}  // namespace kelvane::workspace_commands
