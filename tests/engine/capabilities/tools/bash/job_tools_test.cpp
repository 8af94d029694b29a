/*
 * Starts real background shells through the start, poll and kill tools and checks the texts and
 * errors that come back. The fixture's tools share one JobTable and one JobOwner, so an id from a
 * start works for poll and kill, while tools with another owner are turned away. Order comes from
 * named pipes, JobTable::wait_for and a manual clock: a pipe holds a shell at a known point, and
 * wait_for returns once a job has reached a phase. A poll that finds the job ended also removes
 * it, so a further poll with that id is an error.
 */
#include "engine/capabilities/tools/bash/job_tools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace vintrel::tools::bash {
namespace {

using kelvane::testing::group_exists;
using kelvane::testing::GroupReaper;
using kelvane::testing::read_fifo_line;
using kelvane::testing::TempDir;
using kernel::ToolContext;
using kernel::ToolResult;

// Follows the exit status directly, as in "status: exited (code 0); what it started is still
// running", because the shell has ended although its output has not.
constexpr std::string_view kStillWriting =
    "; what it started is still running and writing here — keep polling, or stop it with "
    "bash_kill";

// Dumping through the JSON type escapes quotes and backslashes, so commands such as the printf
// with "\033" arrive unchanged.
std::string command_args(std::string_view command) {
  return json::Json{{"command", command}}.dump();
}

std::string job_args(std::string_view id) {
  return json::Json{{"job_id", id}}.dump();
}

std::string started_text(std::string_view id) {
  const std::string job = std::string(id);
  return "Started background job " + job + ". Collect output with bash_poll {\"job_id\":\"" + job +
         "\"} (repeat until it reports it exited); stop it with bash_kill {\"job_id\":\"" + job +
         "\"}.";
}

// Writes one line into a named pipe, blocking until its reader has opened it.
void write_fifo_line(const std::string& path, std::string_view line) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_GE(fd, 0);
  // The shell's `read` succeeds on a complete line, so the line feed must be sent along.
  const std::string text = std::string(line) + "\n";
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class JobToolsTest : public ::testing::Test {
 protected:
  // Each call gets a new context whose working directory is the test's folder, which is why `pwd`
  // in a job prints dir_.
  ToolResult run(kernel::Tool& tool, std::string_view arguments) {
    ToolContext context;
    context.working_dir = dir_.path();
    return tool.execute(arguments, context);
  }

  // Starts `command` and returns its job id.
  std::string start(std::string_view command) {
    const ToolResult result = run(start_, command_args(command));
    EXPECT_FALSE(result.is_error) << result.output;
    // Cuts the id out of "Started background job bg-1. Collect ...": "bg-" is found at 23 and the
    // next full stop at 27, which leaves the four characters "bg-1". If the start failed and its
    // text holds no id, substr throws std::out_of_range.
    const std::size_t at = result.output.find("bg-");
    const std::size_t end = result.output.find('.', at);
    return result.output.substr(at, end - at);
  }

  ToolResult poll(std::string_view id) { return run(poll_, job_args(id)); }
  ToolResult kill(std::string_view id) { return run(kill_, job_args(id)); }

  // Polls once the job's output has ended, which collects it; returns the poll's text.
  std::string collect(std::string_view id) {
    // Once the job has ended, a single poll returns all remaining output with the final status. A
    // poll before that could answer "status: running" and leave the job in the table.
    EXPECT_TRUE(table_->wait_for(id, JobPhase::Ended));
    const ToolResult result = poll(id);
    EXPECT_FALSE(result.is_error) << result.output;
    return result.output;
  }

  // A named pipe in the test's folder.
  std::string fifo(std::string_view name) {
    const std::string path = (dir_.path() / name).string();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse, so the folder and the clock exist before the table and the tools made from them, and
  // outlast both.
  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<JobTable> table_ = std::make_shared<JobTable>(clock_);
  JobOwner owner_ = JobOwner::fresh();
  SensitivePaths sensitive_{dir_.path() / "home", ".vintrel"};
  BashStartTool start_{sensitive_, owner_, table_, clock_};
  BashPollTool poll_{owner_, table_};
  BashKillTool kill_{owner_, table_};
};

TEST_F(JobToolsTest, DescribeThemselvesToTheModel) {
  EXPECT_EQ(start_.name(), "bash_start");
  EXPECT_EQ(poll_.name(), "bash_poll");
  EXPECT_EQ(kill_.name(), "bash_kill");
  EXPECT_TRUE(start_.description().starts_with("Start a shell command in the BACKGROUND"));
  EXPECT_TRUE(start_.description().ends_with("Same shell, working directory, and environment as "
                                             "`bash`."));
  EXPECT_TRUE(poll_.description().ends_with("or a changed plan instead. Read-only."));
  EXPECT_EQ(kill_.description(), "Stop a background `bash_start` job and kill its whole process "
                                 "tree. Poll once more afterwards to collect any final output.");
  // The texts are pasted into the JSON without escaping, so a description passed here must not
  // contain quote marks or backslashes. Parsing the result means the schemas are compared as
  // values and not as text.
  const auto schema = [](std::string_view field, std::string_view description) {
    return json::Json::parse(R"({"type":"object","properties":{")" + std::string(field) +
                             R"(":{"type":"string","description":")" + std::string(description) +
                             R"("}},"required":[")" + std::string(field) + R"("]})");
  };
  EXPECT_EQ(start_.parameters_schema(),
            schema("command", "The shell command to run in the background"));
  EXPECT_EQ(poll_.parameters_schema(), schema("job_id", "The job id returned by bash_start"));
  EXPECT_EQ(kill_.parameters_schema(), schema("job_id", "The job id returned by bash_start"));
}

TEST_F(JobToolsTest, AnswerThePolicyQuestions) {
  struct Case {
    std::string_view name;
    const kernel::Tool* tool;
    std::string arguments;
    bool risky;
    bool read_only;
    bool parallel_safe;
    std::string scope;  // "=" stands for the arguments text itself
    std::optional<std::string> group;
  };
  // bash_start answers as bash does: a background command destroys no less.
  const Case cases[] = {
      {"start: harmless", &start_, command_args("make  test"), false, false, false, "", "bash"},
      {"start: destructive", &start_, command_args("rm -rf /"), true, false, false, "rm -rf /",
       std::nullopt},
      {"start: invalid", &start_, R"({"cmd":"ls"})", true, false, false, "=", "bash"},
      {"start: sensitive", &start_, command_args("tail -f  .env"), true, false, false,
       "tail -f .env", std::nullopt},
      {"poll", &poll_, job_args("bg-1"), false, true, true, "=", std::nullopt},
      {"kill", &kill_, job_args("bg-1"), false, false, false, "=", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tool->risk(c.arguments), c.risky);
    EXPECT_EQ(c.tool->read_only_hint(), c.read_only);
    EXPECT_EQ(c.tool->parallel_safe(c.arguments), c.parallel_safe);
    EXPECT_FALSE(c.tool->self_bounds_output());
    EXPECT_EQ(c.tool->always_grant_scope(c.arguments), c.scope == "=" ? c.arguments : c.scope);
    EXPECT_EQ(c.tool->allow_all_group(c.arguments), c.group);
  }
}

TEST_F(JobToolsTest, RefuseArgumentsTheyCannotRead) {
  struct Case {
    kernel::Tool* tool;
    std::string arguments;
    std::string_view prefix;
    std::string_view expected;
  };
  // The rows cover a wrong type, an array instead of an object, a missing field and text that is
  // not JSON. Only both ends of the message are compared, which leaves the parser's own wording in
  // the middle open.
  const Case cases[] = {
      {&start_, R"({"command":1})",
       "bash_start: invalid arguments: ", R"(. Expected {"command":"<shell command>"}.)"},
      {&start_, R"(["ls"])",
       "bash_start: invalid arguments: ", R"(. Expected {"command":"<shell command>"}.)"},
      {&poll_, "{}", "bash_poll: invalid arguments: ", R"(. Expected {"job_id":"<id>"}.)"},
      {&kill_, "bg-1", "bash_kill: invalid arguments: ", R"(. Expected {"job_id":"<id>"}.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolResult result = run(*c.tool, c.arguments);
    EXPECT_TRUE(result.is_error);
    EXPECT_TRUE(result.output.starts_with(c.prefix)) << result.output;
    EXPECT_TRUE(result.output.ends_with(c.expected)) << result.output;
  }
  // The first job of a table is named bg-1, so its absence shows that neither refused start
  // created one.
  EXPECT_FALSE(table_->wait_for("bg-1", JobPhase::Running)) << "nothing was started";
}

TEST_F(JobToolsTest, PollsHandOutEachByteOnceAndTheLastPollCollectsTheJob) {
  // Opening a named pipe for reading blocks until a writer opens it, so the shell cannot get past
  // `read` before write_fifo_line runs. The first poll therefore finds it running.
  const std::string gate = fifo("gate");
  const ToolResult started = run(start_, command_args("pwd; read x < " + gate + "; echo $x"));
  EXPECT_FALSE(started.is_error);
  EXPECT_EQ(started.output, started_text("bg-1"));

  // Whether the `pwd` line is there by the first poll is a matter of timing. Adding up both polls
  // without their status lines makes the check independent of that: a byte lost or handed out
  // twice would still show.
  std::string output;
  const ToolResult first = poll("bg-1");
  EXPECT_FALSE(first.is_error);
  EXPECT_TRUE(first.output.ends_with("status: running")) << first.output;
  output +=
      first.output.substr(0, first.output.size() - std::string_view("status: running").size());
  write_fifo_line(gate, "done");

  const std::string last = collect("bg-1");
  EXPECT_TRUE(last.ends_with("status: exited (code 0)")) << last;
  output += last.substr(0, last.size() - std::string_view("status: exited (code 0)").size());
  EXPECT_EQ(output, dir_.path().string() + "\ndone\n");

  // The poll before this one collected the job, so its id is now unknown to both tools, each with
  // its own message.
  const ToolResult gone = poll("bg-1");
  EXPECT_TRUE(gone.is_error);
  EXPECT_EQ(gone.output,
            "bash_poll: no background job 'bg-1' (already finished-and-collected, or never "
            "started)");
  const ToolResult kill_gone = kill("bg-1");
  EXPECT_TRUE(kill_gone.is_error);
  EXPECT_EQ(kill_gone.output, "bash_kill: no background job 'bg-1'");
}

TEST_F(JobToolsTest, APollWithoutNewOutputIsTheStatusLineAlone) {
  const std::string gate = fifo("gate");
  const std::string id = start("read x < " + gate);
  // The gate keeps the shell silent and alive, so two polls in a row must give the same answer,
  // with no blank line before the status.
  EXPECT_EQ(poll(id).output, "status: running");
  EXPECT_EQ(poll(id).output, "status: running");
  write_fifo_line(gate, "x");
  EXPECT_EQ(collect(id), "status: exited (code 0)");
}

TEST_F(JobToolsTest, ReportsHowTheShellEnded) {
  struct Case {
    std::string_view command;
    std::string_view text;
  };
  // The status gets a line of its own: a line feed is added after "abc", but not after output that
  // already ends in one. Standard error is collected too. A shell ended by a signal reports 128
  // plus its number, so SIGTERM (15) gives 143. Terminal colour sequences are removed from the
  // output.
  const Case cases[] = {
      {"printf abc", "abc\nstatus: exited (code 0)"},
      {"echo oops >&2; exit 3", "oops\nstatus: exited (code 3)"},
      {"kill -TERM $$", "status: exited (code 143)"},
      {"printf '\\033[31mred\\033[0m\\n'", "red\nstatus: exited (code 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(collect(start(c.command)), c.text);
  }
}

TEST_F(JobToolsTest, OutputBeyondTheBufferIsDroppedOldestFirst) {
  const std::string id = start("seq 1 60000");
  std::string all;
  for (int i = 1; i <= 60000; ++i) all += std::to_string(i) + "\n";
  // The numbers come to 348,894 bytes. They must exceed the buffer, or nothing would be dropped
  // and the subtraction below would wrap around.
  ASSERT_GT(all.size(), kJobOutputBytes);
  // The cut is made by bytes and not by lines, so the kept text may begin in the middle of a
  // number.
  EXPECT_EQ(collect(id), "[earlier output dropped — buffer is capped]\n" +
                             all.substr(all.size() - kJobOutputBytes) + "status: exited (code 0)");
}

TEST_F(JobToolsTest, AShellWhoseProgramsStillWriteIsReportedUntilTheirOutputEnds) {
  const std::string gate = fifo("gate");
  // The subshell in parentheses inherits the output and waits at the gate, while the shell itself
  // prints "early" and exits. That separates the end of the shell from the end of the output.
  const std::string id = start("(read x < " + gate + "; echo late) & echo early");
  // The shell has exited; its output stays open for the grace period, then the job says so.
  clock_.wait_for_sleepers(1);
  // The sleeper has to be registered before the clock moves. Advanced too early, the clock could
  // leave it waiting for a time that nobody brings about.
  clock_.advance(kPumpGrace);
  ASSERT_TRUE(table_->wait_for(id, JobPhase::StillWriting));
  std::string output;
  const std::string writing = "status: exited (code 0)" + std::string(kStillWriting);
  const ToolResult during = poll(id);
  EXPECT_TRUE(during.output.ends_with(writing)) << during.output;
  // "early" may arrive in this poll or in the last one, so the pieces are added up as they come.
  output += during.output.substr(0, during.output.size() - writing.size());

  write_fifo_line(gate, "go");
  const std::string last = collect(id);
  EXPECT_TRUE(last.ends_with("status: exited (code 0)")) << last;
  EXPECT_FALSE(last.ends_with(kStillWriting));
  output += last.substr(0, last.size() - std::string_view("status: exited (code 0)").size());
  EXPECT_EQ(output, "early\nlate\n");
}

TEST_F(JobToolsTest, KillingAStillWritingJobKillsWhatItStarted) {
  const GroupReaper reaper;
  const std::string pid = fifo("pid");
  const std::string command = "(sleep 1000; echo never) & echo $$ > " + pid;
  const std::string id = start(command);
  // Blocks until the shell has written its process id. Using that id as a group id relies on the
  // shell leading its own process group.
  const int pgid = std::stoi(read_fifo_line(pid));
  clock_.wait_for_sleepers(1);
  clock_.advance(kPumpGrace);
  ASSERT_TRUE(table_->wait_for(id, JobPhase::StillWriting));
  // The shell is gone by now; the group lives on through the subshell and its sleep.
  EXPECT_TRUE(group_exists(pgid));

  EXPECT_EQ(kill(id).output, "Signalled background job " + id + " (`" + command +
                                 "`) to stop. Poll it once more to collect final output.");
  // The status is "killed" although the shell had already exited by itself before the kill.
  EXPECT_EQ(collect(id), "status: killed");
  // A killed process still counts as a member of its group until it has been waited for, so
  // reaping has to come before the check.
  GroupReaper::reap(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST_F(JobToolsTest, KillingARunningJobLeavesNoProcessOfItsGroup) {
  const GroupReaper reaper;
  const std::string pid = fifo("pid");
  // The pipeline puts two more processes beside the shell. Killing the shell alone would leave
  // both sleeping, and the group check below would fail.
  const std::string command = "echo $$ > " + pid + "; sleep 1000 | sleep 1000";
  const std::string id = start(command);
  const int pgid = std::stoi(read_fifo_line(pid));

  const ToolResult signalled = kill(id);
  EXPECT_FALSE(signalled.is_error);
  EXPECT_EQ(signalled.output, "Signalled background job " + id + " (`" + command +
                                  "`) to stop. Poll it once more to collect final output.");
  ASSERT_TRUE(table_->wait_for(id, JobPhase::Ended));
  GroupReaper::reap(pgid);
  EXPECT_FALSE(group_exists(pgid));

  // Killing again neither fails nor collects the job. The first poll after it still returns the
  // status, and that poll removes the job, so the second is an error.
  EXPECT_EQ(kill(id).output, "Background job " + id + " (`" + command +
                                 "`) had already finished (killed); nothing was running to "
                                 "stop. Poll it once more to collect its output.");
  EXPECT_EQ(poll(id).output, "status: killed");
  EXPECT_TRUE(poll(id).is_error);
}

TEST_F(JobToolsTest, KillingAnEndedJobSaysItHadAlreadyFinished) {
  const std::string id = start("exit 4");
  ASSERT_TRUE(table_->wait_for(id, JobPhase::Ended));
  // A kill that comes too late is no error and leaves the real exit status in place, as the poll
  // afterwards confirms.
  const ToolResult result = kill(id);
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.output, "Background job " + id +
                               " (`exit 4`) had already finished (exited (code 4)); nothing was "
                               "running to stop. Poll it once more to collect its output.");
  EXPECT_EQ(poll(id).output, "status: exited (code 4)");
}

TEST_F(JobToolsTest, TheSixtyFifthJobIsRefusedUntilOneIsCollected) {
  std::vector<std::string> ids;
  // The long sleeps keep all jobs alive, so none gives up its place before the limit is tested.
  for (std::size_t i = 0; i < kMaxJobs; ++i) ids.push_back(start("sleep 1000"));
  EXPECT_EQ(ids.front(), "bg-1");
  EXPECT_EQ(ids.back(), "bg-64");
  const ToolResult refused = run(start_, command_args("true"));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.output,
            "bash_start: too many background jobs (limit 64); poll or kill existing ones before "
            "starting more.");

  EXPECT_FALSE(kill("bg-7").is_error);
  EXPECT_EQ(collect("bg-7"), "status: killed");
  // The refused start used up no number: the last job was bg-64 and this one is bg-65, although
  // the place of bg-7 was freed.
  EXPECT_EQ(start("true"), "bg-65") << "ids are never reused";
}

TEST_F(JobToolsTest, JobsOfAnotherSessionCanNeitherBePolledNorKilled) {
  const std::string gate = fifo("gate");
  const std::string id = start("read x < " + gate + "; echo mine");
  const JobOwner stranger = JobOwner::fresh();
  // These tools look into the same table, so the job is found and the owner alone makes the
  // difference. An unknown id would give another message.
  BashPollTool other_poll(stranger, table_);
  BashKillTool other_kill(stranger, table_);

  const ToolResult polled = run(other_poll, job_args(id));
  EXPECT_TRUE(polled.is_error);
  EXPECT_EQ(polled.output, "bash_poll: background job '" + id + "' belongs to another session");
  const ToolResult killed = run(other_kill, job_args(id));
  EXPECT_TRUE(killed.is_error);
  EXPECT_EQ(killed.output, "bash_kill: background job '" + id + "' belongs to another session");

  // Both refusals came while the shell was held at the gate. Had the kill got through, the status
  // would be "killed", and had the poll taken output, "mine" could be missing.
  write_fifo_line(gate, "x");
  EXPECT_EQ(collect(id), "mine\nstatus: exited (code 0)") << "the job ran on, output untouched";
}

TEST_F(JobToolsTest, AShellThatCannotStartIsAnError) {
  // The fixture's run always sets an existing folder, so this call builds its own context. The
  // missing working directory makes the start of the shell fail.
  const ToolResult result = [&] {
    ToolContext context;
    context.working_dir = dir_.path() / "missing";
    return start_.execute(command_args("true"), context);
  }();
  EXPECT_TRUE(result.is_error);
  EXPECT_TRUE(result.output.starts_with("bash_start: failed to spawn shell: ")) << result.output;
  // A failed start must leave no entry behind, or it would take up a place under the job limit.
  EXPECT_FALSE(table_->wait_for("bg-1", JobPhase::Running));
}

}  // namespace
}  // namespace vintrel::tools::bash
