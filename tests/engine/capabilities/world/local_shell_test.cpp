/*
 * Runs real bash commands through LocalShell and checks their environment, output, exit status and
 * what becomes of their process group. `spawn` gives a shared handle, `read_all` empties both
 * streams, and `wait` gives the exit. Timing tests use a ManualClock and advance it once the code
 * under test is asleep on it, so no real time has to pass. The group tests learn the process ids
 * through named pipes or a file, and reap the group before they check that it is gone.
 */
#include "engine/capabilities/world/local_shell.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "engine/capabilities/secret_env.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::world {
namespace {

using kelvane::testing::group_exists;
using kelvane::testing::GroupReaper;
using kelvane::testing::read_fifo_line;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using namespace std::chrono_literals;

std::shared_ptr<Process> spawn(LocalShell& shell, std::string_view command,
                               const SpawnOptions& options = {}) {
  auto process = shell.spawn(command, options);
  // The error may be read only when the spawn failed, hence the condition in the message. A
  // failure is recorded here and becomes a null handle, so callers assert on the handle before
  // they use it.
  EXPECT_TRUE(process) << (process ? "" : process.error());
  return process ? *process : nullptr;
}

// Every chunk until the output ends: standard output and standard error apart.
std::pair<std::string, std::string> read_all(Process& process) {
  std::string out;
  std::string err;
  for (;;) {
    auto chunk = process.next_chunk(Deadline::never(), CancellationToken::never());
    // An error ends the loop just as the end of the output does, and the caller gets what had
    // arrived by then. How the two streams were interleaved is lost.
    if (!chunk || !chunk->has_value()) break;
    ((*chunk)->kind == ChunkKind::Stdout ? out : err) += (*chunk)->bytes;
  }
  return {out, err};
}

// A failed wait is recorded and gives a default ExitInfo, so callers can compare the result
// without checking it first.
ExitInfo wait(Process& process) {
  auto status = process.wait(Deadline::never(), CancellationToken::never());
  EXPECT_TRUE(status);
  return status ? *status : ExitInfo{};
}

TEST(LocalShellTest, DecodesWithTheGivenDecoderOrAsLossyUtf8) {
  const LocalShell plain;
  EXPECT_EQ(plain.decode("caf\xC3\xA9"), "caf\xC3\xA9");
  // The byte FF cannot occur in UTF-8, so it becomes U+FFFD, which is EF BF BD. The valid two-byte
  // character above passes through unchanged.
  EXPECT_EQ(plain.decode("a\xFF"), "a\xEF\xBF\xBD");

  const LocalShell given(Clock::real(),
                         [](std::string_view bytes) { return "decoded " + std::string(bytes); });
  // The given decoder replaces the lossy step altogether: it sees the raw byte, and its answer is
  // not cleaned up afterwards.
  EXPECT_EQ(given.decode("\xFF"), "decoded \xFF");
}

TEST(LocalShellTest, RunsBashInTheDirectoryWithTheShellEnvironment) {
  const TempDir dir;
  // TERM and PAGER are set to values the command must not see, so the test shows that the shell
  // overrides what it inherits instead of just filling gaps.
  const ScopedEnv term("TERM", "xterm-256color");
  const ScopedEnv pager("PAGER", "less");
  LocalShell shell;
  // The bars show an empty variable as an empty field. EXTRA is given twice, and the later value
  // must win.
  auto process = spawn(shell,
                       "pwd; printf '%s|' \"$TERM\" \"$PAGER\" \"$GIT_PAGER\" "
                       "\"$GIT_TERMINAL_PROMPT\" \"$LC_CTYPE\" \"$EXTRA\" \"$0\"",
                       {.env = {{"EXTRA", "one"}, {"EXTRA", "two"}}, .cwd = dir.path()});
  ASSERT_TRUE(process);
  const auto [out, err] = read_all(*process);
  EXPECT_EQ(out,
            std::filesystem::canonical(dir.path()).string() + "\ndumb|cat|cat|0|C.UTF-8|two|bash|");
  EXPECT_EQ(err, "");
  EXPECT_EQ(wait(*process), (ExitInfo{.exited = true, .code = 0}));
}

TEST(LocalShellTest, TheProductsSecretsDoNotReachTheCommand) {
  std::vector<std::unique_ptr<ScopedEnv>> secrets;
  for (std::string_view name : capabilities::secret_env::kSecretVariables) {
    // The temporary string supplies the terminating NUL that a string_view does not promise, and
    // it lives until the constructor has returned. The unique_ptr keeps each setting in force
    // until the test ends, without moving it when the vector grows.
    secrets.push_back(std::make_unique<ScopedEnv>(std::string(name).c_str(), "s3cret"));
  }
  const ScopedEnv ordinary("VINTREL_TEST_ORDINARY", "kept");
  LocalShell shell;
  // A caller that means to hand a secret on names it explicitly.
  auto process = spawn(shell, "env", {.env = {{"EXA_API_KEY", "given"}}});
  ASSERT_TRUE(process);
  const std::string env = read_all(*process).first;
  wait(*process);
  for (std::string_view name : capabilities::secret_env::kSecretVariables) {
    SCOPED_TRACE(name);
    EXPECT_EQ(env.find(std::string(name) + "=s3cret"), std::string::npos);
  }
  // The newlines on both sides match a whole line of the output, so the tail of a longer name
  // cannot pass for this one.
  EXPECT_NE(env.find("\nEXA_API_KEY=given\n"), std::string::npos);
  EXPECT_NE(env.find("\nVINTREL_TEST_ORDINARY=kept\n"), std::string::npos);
}

TEST(LocalShellTest, InputIsAtItsEndAndThereIsNoTerminal) {
  LocalShell shell;
  // `cat` would hang if the input were left open, and `read` returns 1 at the end of input.
  // Opening /dev/tty fails for a process without a controlling terminal; the braces let the
  // redirection hide the shell's own complaint about that.
  auto process = spawn(shell, "cat; read line; echo \"read:$?\"; "
                              "{ : </dev/tty; } 2>/dev/null && echo tty || echo no-tty");
  ASSERT_TRUE(process);
  EXPECT_EQ(read_all(*process).first, "read:1\nno-tty\n");
  wait(*process);
}

TEST(LocalShellTest, PumpsBothStreamsAndReportsHowTheShellEnded) {
  LocalShell shell;
  const std::string big(300 * 1024, 'x');  // several pipe-fulls
  auto process = spawn(shell, "head -c 307200 /dev/zero | tr '\\0' x; echo oops >&2; exit 7");
  ASSERT_TRUE(process);
  const auto [out, err] = read_all(*process);
  EXPECT_EQ(out, big);
  EXPECT_EQ(err, "oops\n");
  EXPECT_EQ(wait(*process), (ExitInfo{.exited = true, .code = 7}));
  // Once the exit is known it is answered at once, and the output stays ended.
  EXPECT_EQ(wait(*process), (ExitInfo{.exited = true, .code = 7}));
  const auto after_end = process->next_chunk(Deadline::never(), CancellationToken::never());
  ASSERT_TRUE(after_end);
  // The outer result is a success and the inner optional is empty: the end of the output is not an
  // error.
  EXPECT_EQ(*after_end, std::nullopt);

  auto killed = spawn(shell, "kill -TERM $$");
  ASSERT_TRUE(killed);
  // Death by a signal is reported as such, not as the exit code 128 + 15 that a shell would show
  // for it.
  EXPECT_EQ(wait(*killed), (ExitInfo{.signalled = true, .signal = SIGTERM}));
}

TEST(LocalShellTest, WaitingForOutputGivesUpAtTheDeadlineOrOnCancel) {
  ManualClock clock;
  LocalShell shell;
  auto process = spawn(shell, "sleep 1000");
  ASSERT_TRUE(process);
  std::jthread waiter([&] {
    // The deadline is measured on the manual clock, so the call blocks until the test moves that
    // clock.
    EXPECT_EQ(process->next_chunk(Deadline::after(clock, 5s), CancellationToken::never()).error(),
              ProcessError::timed_out());
  });
  // The clock may move only once the thread sleeps on it. Advanced earlier, the deadline would be
  // set five seconds after the new time, nothing would advance the clock again, and the join would
  // hang.
  clock.wait_for_sleepers(1);
  clock.advance(5s);
  waiter.join();

  const CancellationToken cancel;
  cancel.cancel();
  // The command is still sleeping and the deadline never comes, so only the cancelled token can
  // make these two calls return.
  EXPECT_EQ(process->next_chunk(Deadline::never(), cancel).error(), ProcessError::cancelled());
  EXPECT_EQ(process->wait(Deadline::never(), cancel).error(), ProcessError::cancelled());
}

TEST(LocalShellTest, AStartFailureIsReportedWithTheSystemsMessage) {
  LocalShell shell;
  // This calls the shell directly because the `spawn` helper would record the expected failure as
  // a test failure.
  auto process = shell.spawn("true", {.cwd = "/nonexistent/vintrel/dir"});
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error(), "failed to spawn shell: No such file or directory");
}

// Holds one running command and what is needed to follow its process group to the end.
class LocalProcessGroupTest : public ::testing::Test {
 protected:
  // Starts `script` after it has written its pid (the group id) into a named pipe, and returns
  // that id once the shell is running.
  // `prelude` runs before the pid is reported, so that it is in force once `start` returns.
  int start(std::string_view script, std::string_view prelude = "") {
    const std::string fifo = (dir_.path() / "pid").string();
    ::unlink(fifo.c_str());
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    process_ =
        spawn(shell_, std::string(prelude) + "echo $$ > '" + fifo + "'; " + std::string(script));
    // Reading the pipe blocks until the shell has written its pid, which is what makes the prelude
    // certain to have run. `atoi` gives 0 for an unreadable line, and the check below matters
    // because group 0 means the caller's own group to kill(2).
    const int pgid = std::atoi(read_fifo_line(fifo).c_str());
    EXPECT_GT(pgid, 0);
    return pgid;
  }

  // Members are destroyed in reverse order: the process handle goes first, while the shell and the
  // clock it was given still exist, and the reaper goes last.
  GroupReaper reaper_;
  TempDir dir_;
  ManualClock clock_;
  LocalShell shell_{clock_};
  std::shared_ptr<Process> process_;
};

TEST_F(LocalProcessGroupTest, KillStopsEveryProcessOfTheCommand) {
  // Three kinds of process share the group: a background child, one whose parent subshell exits at
  // once, and a foreground pipeline. Killing the shell alone would leave them running.
  const int pgid = start("sleep 1000 & (sleep 1000 &); sleep 1000 | cat");
  process_->kill();
  EXPECT_EQ(wait(*process_), (ExitInfo{.signalled = true, .signal = SIGKILL}));
  process_.reset();
  // Killed processes remain in the group as zombies until they are waited for, so the reaping
  // comes before the check.
  GroupReaper::reap(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST_F(LocalProcessGroupTest, TerminateAsksFirstAndKillsAfterTheGrace) {
  // Ignoring SIGTERM (inherited by the sleep) leaves only the SIGKILL to end the group.
  const int pgid = start("sleep 1000 & wait", "trap '' TERM; ");
  // `terminate` sleeps through the grace on the manual clock, so it needs a thread of its own
  // while this one moves the clock.
  std::jthread terminating([&] { process_->terminate(); });
  clock_.wait_for_sleepers(1);
  // The group must still be there during the grace: the kill may not come early.
  EXPECT_TRUE(group_exists(pgid));
  clock_.advance(kTerminateGrace);
  terminating.join();
  EXPECT_EQ(wait(*process_), (ExitInfo{.signalled = true, .signal = SIGKILL}));
  process_.reset();
  GroupReaper::reap(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST_F(LocalProcessGroupTest, DroppingARunningCommandKillsItsGroup) {
  // The foreground sleep keeps the shell itself running. That is the difference from the next
  // test, where the shell has exited before the handle is dropped and the group is left alone.
  const int pgid = start("sleep 1000 & sleep 1000");
  process_.reset();
  GroupReaper::reap(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

TEST_F(LocalProcessGroupTest, AFinishedCommandsBackgroundProgramKeepsRunningAndIsDrained) {
  // The background program holds the pipes and, once told to go (after the handle is gone),
  // writes far more than they buffer: it gets to "done" only if someone still reads them.
  const std::string go = (dir_.path() / "go").string();
  const std::string done = (dir_.path() / "done").string();
  const std::string pid_file = (dir_.path() / "background").string();
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(done.c_str(), 0600), 0);
  // `exec` makes the sleep take over the subshell's process, so the pid saved from `$!` stays
  // valid after "done" is written.
  process_ = spawn(shell_, "(read _ < '" + go +
                               "'; head -c 3000000 /dev/zero; head -c 3000000 "
                               "/dev/zero >&2; echo done > '" +
                               done +
                               "'; exec sleep 1000) & "
                               "echo $! > '" +
                               pid_file + "'");
  ASSERT_TRUE(process_);
  // The exit is reported although the background program still holds both pipes open. Calling
  // `read_all` here would block, because the output has not ended.
  EXPECT_EQ(wait(*process_), (ExitInfo{.exited = true, .code = 0}));
  process_.reset();

  std::ifstream pid_in(pid_file);
  int background = 0;
  pid_in >> background;
  ASSERT_GT(background, 0);
  // The group id is looked up while the program is alive, since it cannot be asked for once the
  // process is gone.
  const int pgid = ::getpgid(background);
  {
    // Opening a named pipe for writing blocks until the reader has opened it, and leaving the
    // scope flushes the line and closes the pipe.
    std::ofstream release(go);
    release << "go\n";
  }
  EXPECT_EQ(read_fifo_line(done), "done");
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(::kill(background, 0), 0) << "the background program was killed with the handle";
  ::kill(-pgid, SIGKILL);
  GroupReaper::reap(pgid);
  EXPECT_FALSE(group_exists(pgid));
}

}  // namespace
}  // namespace vintrel::world
