#include "engine/capabilities/world/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/capabilities/process_utils.h"
#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

namespace vintrel::world {
namespace {

using kelvane::testing::group_exists;
using kelvane::testing::TempDir;
using namespace std::chrono_literals;

Command sh(std::string_view script) {
  Command command("sh");
  command.arg("-c").arg(script);
  return command;
}

// Reads from `fd` until `marker` has arrived (or the stream ends); returns what was read.
std::string read_until(int fd, std::string_view marker) {
  std::string text;
  char buffer[256];
  while (text.find(marker) == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Makes this test process the reaper of orphans, so that the members of a killed group whose
// leader is gone become our children and can be waited for, instead of lingering as zombies that
// still count as members of the group.
class ProcessGroupTest : public ::testing::Test {
 protected:
  ProcessGroupTest() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ProcessGroupTest() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  // Waits for every remaining member of the group to end.
  static void reap_group(int pgid) {
    while (::waitpid(-pgid, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
};

TEST(RunCommandTest, CapturesBothStreamsAndTheExitStatus) {
  struct Case {
    std::string_view name;
    Command command;
    std::string_view out;
    std::string_view err;
    ExitInfo status;
  };
  const Case cases[] = {
      {"both streams", sh("printf out; printf err >&2; exit 3"), "out", "err",
       ExitInfo{.exited = true, .code = 3}},
      {"arguments are not interpreted by a shell",
       Command("printf").arg("%s|").arg("$(echo hi)").arg("a b;c"), "$(echo hi)|a b;c|", "",
       ExitInfo{.exited = true, .code = 0}},
      {"standard input is the null device", Command("cat"), "", "",
       ExitInfo{.exited = true, .code = 0}},
      {"death by signal", sh("kill -9 $$"), "", "", ExitInfo{.signalled = true, .signal = 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto output = run_command(c.command);
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout, c.out);
    EXPECT_EQ(output->stderr, c.err);
    EXPECT_EQ(output->status, c.status);
    EXPECT_FALSE(output->stdout_truncated);
  }
}

TEST(RunCommandTest, AppliesTheEnvironmentAndWorkingDirectory) {
  const TempDir dir;
  ::setenv("VINTREL_TEST_REMOVED", "inherited", 1);
  ::setenv("VINTREL_TEST_KEPT", "kept", 1);
  Command command = sh("printf '%s,%s,%s,' \"$VINTREL_TEST_SET\" \"$VINTREL_TEST_REMOVED\" "
                       "\"$VINTREL_TEST_KEPT\"; pwd");
  command.set_env("VINTREL_TEST_SET", "first")
      .set_env("VINTREL_TEST_SET", "second")
      .remove_env("VINTREL_TEST_REMOVED")
      .current_dir(dir.path());
  const auto output = run_command(command);
  ::unsetenv("VINTREL_TEST_REMOVED");
  ::unsetenv("VINTREL_TEST_KEPT");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->stdout,
            "second,,kept," + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunCommandTest, FeedsInputAndBoundsTheOutputItKeeps) {
  std::string input(3 * 1024 * 1024, 'i');  // more than a pipe holds, while output flows back
  Command cat("cat");
  cat.stdin_from(Stdio::Pipe);
  const auto echoed = run_command(cat, RunOptions{.input = input});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout, input);
  EXPECT_FALSE(echoed->input_error);

  const auto bounded = run_command(sh("head -c 5000000 /dev/zero; printf tail >&2"),
                                   RunOptions{.max_output_bytes = 1000});
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->stdout, std::string(1000, '\0'));
  EXPECT_TRUE(bounded->stdout_truncated);
  EXPECT_EQ(bounded->stderr, "tail");
  EXPECT_FALSE(bounded->stderr_truncated);
  EXPECT_EQ(bounded->status, (ExitInfo{.exited = true, .code = 0}));

  Command closes_early = sh("head -c 1 >/dev/null; printf done");
  closes_early.stdin_from(Stdio::Pipe);
  const auto early = run_command(closes_early, RunOptions{.input = input});
  ASSERT_TRUE(early);
  EXPECT_EQ(early->stdout, "done");
  // The input it never read is reported, with the operating system's words for it.
  ASSERT_TRUE(early->input_error);
  EXPECT_FALSE(early->input_error->empty());
}

TEST(RunCommandTest, KillsAChildWhoseOutputOverflowsWhenAsked) {
  // Without the kill this stream never ends, so the test would hang instead of failing.
  const auto endless =
      run_command(Command("cat").arg("/dev/zero"),
                  RunOptions{.max_output_bytes = 1000, .kill_on_stdout_overflow = true});
  ASSERT_TRUE(endless) << endless.error().message;
  EXPECT_EQ(endless->stdout, std::string(1000, '\0'));
  EXPECT_TRUE(endless->stdout_truncated);
  EXPECT_EQ(endless->status, (ExitInfo{.signalled = true, .signal = SIGKILL}));

  const auto within = run_command(
      sh("printf 12345"), RunOptions{.max_output_bytes = 5, .kill_on_stdout_overflow = true});
  ASSERT_TRUE(within);
  EXPECT_EQ(within->stdout, "12345");
  EXPECT_FALSE(within->stdout_truncated);
  EXPECT_EQ(within->status, (ExitInfo{.exited = true, .code = 0}));
}

TEST(RunCommandTest, ReportsAProgramThatCannotStart) {
  const auto missing = run_command(Command("vintrel-no-such-program"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ProcessError::failed("No such file or directory"));

  Command bad_dir("true");
  bad_dir.current_dir("/nonexistent/dir");
  EXPECT_EQ(run_command(bad_dir).error().kind, ProcessError::Kind::Failed);
}

TEST(RunCommandTest, DescriptorsOfThisProcessDoNotReachTheChild) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  const int high = ::dup2(leaked, 99);
  ::close(leaked);
  const auto output = run_command(Command("ls").arg("/proc/self/fd"));
  ::close(high);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->stdout.find("99"), std::string::npos) << output->stdout;
}

TEST_F(ProcessGroupTest, ATimedOutCommandLeavesNoMemberOfItsGroup) {
  const TempDir dir;
  const std::string fifo = (dir.path() / "pid").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ManualClock clock;

  Result<CommandOutput, ProcessError> result = Err(ProcessError::failed("not run"));
  std::jthread runner([&] {
    result = run_command(sh("echo $$ > '" + fifo + "'; sleep 1000 & sleep 1000 & wait"),
                         RunOptions{.deadline = Deadline::after(clock, 30s)});
  });
  const int fd = ::open(fifo.c_str(), O_RDONLY);  // returns once the shell opens it to write
  ASSERT_GE(fd, 0);
  const int pgid = std::atoi(read_until(fd, "\n").c_str());
  ::close(fd);
  ASSERT_GT(pgid, 0);
  EXPECT_EQ(::getpgid(pgid), pgid);

  clock.advance(30s);
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessError::Kind::TimedOut);
  reap_group(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST_F(ProcessGroupTest, ACancelledCommandStopsPromptly) {
  const CancellationToken cancel;
  Result<CommandOutput, ProcessError> result = Err(ProcessError::failed("not run"));
  std::jthread runner(
      [&] { result = run_command(Command("sleep").arg("1000"), {.cancel = cancel}); });
  cancel.cancel();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessError::Kind::Cancelled);
}

TEST_F(ProcessGroupTest, EachChildLeadsItsOwnSessionAndGroup) {
  auto child = ChildProcess::spawn(Command("sleep").arg("1000"));
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  EXPECT_NE(::getsid(child->pid()), ::getsid(0));
  EXPECT_EQ(child->pgid(), child->pid());
}

TEST_F(ProcessGroupTest, DroppingTheHandleKillsTheWholeGroup) {
  int pgid = 0;
  {
    auto child = ChildProcess::spawn(sh("sleep 1000 & sleep 1000 & echo ready; wait"));
    ASSERT_TRUE(child);
    pgid = child->pgid();
    const UniqueFd out = child->take_stdout();
    EXPECT_EQ(read_until(out.get(), "ready\n"), "ready\n");
    EXPECT_TRUE(group_exists(pgid));
  }
  reap_group(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST_F(ProcessGroupTest, KillStopsTheGroupAndWaitReportsTheSignal) {
  auto child = ChildProcess::spawn(sh("sleep 1000 & echo ready; wait"));
  ASSERT_TRUE(child);
  const int pgid = child->pgid();
  const UniqueFd out = child->take_stdout();
  read_until(out.get(), "ready\n");
  child->kill();
  const auto status = child->wait(Deadline::never(), CancellationToken::never());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitInfo{.signalled = true, .signal = SIGKILL}));
  EXPECT_EQ(child->wait(Deadline::never(), CancellationToken::never()), status);
  *child = std::move(*ChildProcess::spawn(Command("true")));  // drops (and reaps) the first one
  reap_group(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST_F(ProcessGroupTest, KillGroupUntilWaitedSparesWhatAFinishedCommandLeftRunning) {
  auto child =
      ChildProcess::spawn(sh("sleep 1000 >/dev/null 2>&1 & echo $!"), OnDrop::KillGroupUntilWaited);
  ASSERT_TRUE(child);
  const int pgid = child->pgid();
  const UniqueFd out = child->take_stdout();
  const int background = std::atoi(read_until(out.get(), "\n").c_str());
  ASSERT_GT(background, 0);
  const auto status = child->wait(Deadline::never(), CancellationToken::never());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitInfo{.exited = true, .code = 0}));
  child = Err(std::string("dropped"));

  EXPECT_EQ(::kill(background, 0), 0);
  ::kill(-pgid, SIGKILL);
  reap_group(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST_F(ProcessGroupTest, KillGroupUntilWaitedStillKillsARunningCommand) {
  int pgid = 0;
  {
    auto child =
        ChildProcess::spawn(sh("sleep 1000 & echo ready; wait"), OnDrop::KillGroupUntilWaited);
    ASSERT_TRUE(child);
    pgid = child->pgid();
    const UniqueFd out = child->take_stdout();
    read_until(out.get(), "ready\n");
  }
  reap_group(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST_F(ProcessGroupTest, WaitGivesUpAtTheDeadlineOrOnCancel) {
  ManualClock clock;
  auto child = ChildProcess::spawn(Command("sleep").arg("1000"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(Deadline::at(clock, clock.now()), CancellationToken::never()).error(),
            ProcessError::timed_out());
  const CancellationToken cancel;
  cancel.cancel();
  EXPECT_EQ(child->wait(Deadline::never(), cancel).error(), ProcessError::cancelled());
}

// Children that print text get a UTF-8 locale through the shared helper.
static_assert(capabilities::process_utils::EnvironmentEditable<Command>);

TEST(CommandTest, EnvironmentAppliesChangesInOrder) {
  ::setenv("VINTREL_TEST_ENV", "old", 1);
  Command command("x");
  command.set_env("VINTREL_TEST_ENV", "new").set_env("VINTREL_TEST_ADDED", "a");
  command.remove_env("VINTREL_TEST_ADDED");
  const std::vector<std::string> env = command.environment();
  ::unsetenv("VINTREL_TEST_ENV");
  EXPECT_EQ(std::count(env.begin(), env.end(), "VINTREL_TEST_ENV=new"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("VINTREL_TEST_"); }),
            1);
}

// A child on a pseudo-terminal: all three streams are the terminal, and it is the child's
// controlling terminal (opening /dev/tty works only then).
TEST(ChildProcessTest, RunsOnATerminalThatIsItsControllingTerminal) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  char slave[128] = {};
  ASSERT_EQ(::ptsname_r(master.get(), slave, sizeof slave), 0);
  // Held open here until the child has it, so that the terminal never counts as hung up.
  UniqueFd held(::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(held);
  Command command("/bin/sh");
  command.arg("-c")
      .arg("test -t 0 && test -t 1 && test -t 2 && exec 3</dev/tty && echo \"ctty:$((2*3))\"")
      .controlling_terminal(slave);
  auto child = ChildProcess::spawn(command);
  ASSERT_TRUE(child) << child.error();
  held.reset();
  std::string output;
  char buffer[256];
  while (true) {
    const ssize_t got = ::read(master.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO once the child has let go of the terminal
    output.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_NE(output.find("ctty:6"), std::string::npos) << output;
  auto status = child->wait(Deadline::never(), CancellationToken::never());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace vintrel::world
