#include "engine/capabilities/session/session_context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/capabilities/session/git_command.h"
#include "engine/kernel/conversation.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::session {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::LogCapture;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using kernel::Message;
using kernel::Role;

// Runs git in `repo` and expects success. The identity is passed with `-c` because a commit needs
// one and the machine may have none configured. A failed ASSERT here returns from this helper
// only, so the calling test goes on.
void git(const stdfs::path& repo, std::vector<std::string> args) {
  world::Command command = git_command();
  command.arg("-c").arg("user.name=t").arg("-c").arg("user.email=t@example.com");
  command.args(args).current_dir(repo);
  auto out = world::run_command(command);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->status.code, 0) << out->stderr;
}

// The text after "{label}: " up to the line end.
std::string field(const std::string& text, const std::string& label) {
  // The newline in front ties the label to the start of a line, so a label on the very first line
  // of the text is not found.
  const std::size_t at = text.find("\n" + label + ": ");
  if (at == std::string::npos) return "<missing>";
  // The 3 covers the newline, the colon and the space. For "\nHEAD: abc" found at 0, start is 0 +
  // 4 + 3 = 7, the position of the "a". A value on the last line has no line end, and `substr`
  // then takes the rest of the text.
  const std::size_t start = at + label.size() + 3;
  return text.substr(start, text.find('\n', start) - start);
}

// A directory with a `git` program that records each run in `runs` and then, when `hang`,
// waits forever; put first on PATH.
struct FakeGit {
  explicit FakeGit(bool hang) {
    // The path of `runs` is absolute, so the record lands there whatever directory the probe uses.
    // `exec` makes the sleeper take over the shell's process, so killing the started process ends
    // the sleep too. Without `hang` the script exits with 1 and the probe fails at once.
    const std::string script = "#!/bin/sh\necho \"$@\" >> '" + (dir.path() / "runs").string() +
                               "'\n" + (hang ? "exec sleep 1000\n" : "exit 1\n");
    const stdfs::path program = dir.write("bin/git", script);
    ::chmod(program.c_str(), 0755);
  }
  bool ran() const { return stdfs::exists(dir.path() / "runs"); }
  std::string path_value() const {
    // The old PATH stays behind the script's folder because the script itself needs `sleep`. PATH
    // must be set, since a string cannot be made from a null pointer.
    return (dir.path() / "bin").string() + ":" + std::string(std::getenv("PATH"));
  }
  TempDir dir;
};

// Keeps the project and the data directory apart and pins SHELL, since the context text shows all
// of them or what they hold.
class SessionContextTest : public ::testing::Test {
 protected:
  TempDir project_;
  TempDir data_;
  ScopedEnv shell_{"SHELL", "/bin/zsh"};
};

TEST_F(SessionContextTest, FreshSessionsGetTheContextAfterTheLeadingSystemMessages) {
  struct Case {
    std::string_view name;
    std::vector<Message> before;
    std::size_t index;
  };
  // `index` is the number of leading System messages, which is where the new one must land: two of
  // them before a user message give 2, an empty conversation gives 0.
  const Case cases[] = {
      {"system prompt only", {Message::system("prompt")}, 1},
      {"empty", {}, 0},
      {"before the first user message",
       {Message::system("a"), Message::system("b"), Message::user("hi")},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::Conversation conversation(c.before);
    SessionContextHook hook(project_.path(), data_.path());
    hook.session_start(conversation, false);
    // Stops before the indexing below if nothing was added; with the empty conversation, index 0
    // would be out of range.
    ASSERT_EQ(conversation.messages.size(), c.before.size() + 1);
    const Message& added = conversation.messages[c.index];
    EXPECT_EQ(added.role, Role::System);
    EXPECT_TRUE(added.text.starts_with(kSessionContextHeader));
  }
}

TEST_F(SessionContextTest, OutsideARepositoryTheContextHasNoGitBlock) {
  data_.write("VINTREL.md", "Always answer briefly.");
  const std::string text = session_context_with_git(project_.path(), data_.path(), Clock::real());
  EXPECT_EQ(text, session_context_text(project_.path(), data_.path()));
  EXPECT_TRUE(
      text.starts_with("=== SESSION CONTEXT ===\n\nWorking directory: " + project_.path().string() +
                       "\nPlatform: linux\nShell: /bin/zsh\n\n"));
  EXPECT_NE(text.find("Always answer briefly."), std::string::npos);
  EXPECT_EQ(text.find("GIT STATUS"), std::string::npos);

  // Hides the fixture's /bin/zsh for the rest of the test; with no SHELL the text falls back to
  // "sh".
  const ScopedEnv unset("SHELL", std::nullopt);
  EXPECT_EQ(field(session_context_text(project_.path(), data_.path()), "Shell"), "sh");
  // The temporary directory lives until the end of this statement, so it exists during the call.
  // It holds no instructions, which makes this the shortest form of the text.
  const std::string bare = session_context_text(project_.path(), TempDir().path());
  EXPECT_FALSE(bare.ends_with("\n"));
  // The search starts at "Platform" to skip the blank line after the header. A later blank line
  // would mean an empty section had been left in.
  EXPECT_EQ(bare.find("\n\n", bare.find("Platform")), std::string::npos);
}

TEST_F(SessionContextTest, GitBlockShowsBranchHeadAndStatus) {
  const stdfs::path repo = project_.path();
  git(repo, {"init", "-q", "-b", "main"});
  std::string text = session_context_with_git(repo, data_.path(), Clock::real());
  EXPECT_EQ(field(text, "Branch"), "main");
  // Before the first commit the HEAD line is present with nothing after it; a missing line would
  // give "<missing>" instead.
  EXPECT_EQ(field(text, "HEAD"), "");
  EXPECT_NE(text.find("\n\n=== GIT STATUS (snapshot at session start, not live) ===\n"),
            std::string::npos);

  project_.write("a.txt", "a");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "first commit"});
  text = session_context_with_git(repo, data_.path(), Clock::real());
  EXPECT_TRUE(field(text, "HEAD").ends_with(" first commit"));
  EXPECT_TRUE(
      text.ends_with("\n(working tree clean)\n(This is a session-start snapshot \xE2\x80\x94 "
                     "run `git status` for live state.)"));

  // Numbering from 100 keeps three digits, so name order equals number order. The 25 files are
  // new100 to new124; the first 20 are shown, up to new119, and the rest become "5 more line(s)".
  for (int i = 0; i < 25; ++i) project_.write("new" + std::to_string(100 + i) + ".txt", "x");
  text = session_context_with_git(repo, data_.path(), Clock::real());
  const std::size_t status = text.find("HEAD: ");
  // Cuts the text after the HEAD line, so the status list has to follow it directly.
  const std::string tail = text.substr(text.find('\n', status) + 1);
  EXPECT_TRUE(tail.starts_with("?? new100.txt\n"));
  EXPECT_NE(tail.find("?? new119.txt\n... and 5 more line(s)\n(This is"), std::string::npos);
  EXPECT_EQ(tail.find("new120"), std::string::npos);

  // A detached head has no branch name, so the Branch line carries a fixed text in its place.
  git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(field(session_context_with_git(repo, data_.path(), Clock::real()), "Branch"),
            "(detached HEAD)");
}

TEST_F(SessionContextTest, ResumeRefreshesTheContextButKeepsTheGitSnapshot) {
  const std::string old_git =
      "=== GIT STATUS (snapshot at session start, not live) ===\nBranch: old\nHEAD: abc x\n"
      "(working tree clean)\n(note)";
  // The old message names /old as its directory, so a refreshed text can be told from one left
  // alone.
  const std::string old_with_git =
      "=== SESSION CONTEXT ===\n\nWorking directory: /old\n\n" + old_git;
  const std::string old_without_git = "=== SESSION CONTEXT ===\n\nWorking directory: /old";
  const std::string fresh = session_context_text(project_.path(), data_.path());

  // This git records its runs, so an absent record proves that resuming did not probe. PATH is
  // declared after it and therefore restored before the script's directory object is destroyed.
  const FakeGit fake(false);
  const ScopedEnv path("PATH", fake.path_value());
  struct Case {
    std::string_view name;
    std::vector<Message> before;
    std::vector<Message> after;
  };
  // An old message without a git block does not gain one on resume: its text is refreshed and
  // nothing more.
  const Case cases[] = {
      {"git block kept word for word",
       {Message::system("prompt"), Message::system(old_with_git), Message::user("hi")},
       {Message::system("prompt"), Message::system(fresh + "\n\n" + old_git), Message::user("hi")}},
      {"message without git block",
       {Message::system(old_without_git), Message::user("hi")},
       {Message::system(fresh), Message::user("hi")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::Conversation conversation(c.before);
    SessionContextHook(project_.path(), data_.path()).session_start(conversation, true);
    EXPECT_EQ(conversation.messages, c.after);
  }
  // Has to stand before the last conversation, which does run the script and leaves a record.
  EXPECT_FALSE(fake.ran());

  // A context message that is not among the leading System messages is not recognised: a new one
  // is made, and its git probe runs (and fails here, so there is no git block).
  kernel::Conversation late(
      {Message::system("prompt"), Message::user("hi"), Message::system(old_with_git)});
  SessionContextHook(project_.path(), data_.path()).session_start(late, true);
  // The new message goes in at 1, after the only leading System message, and pushes the old
  // context message from 2 to 3, where it stays unchanged.
  ASSERT_EQ(late.messages.size(), 4u);
  EXPECT_EQ(late.messages[1], Message::system(fresh));
  EXPECT_EQ(late.messages[3], Message::system(old_with_git));
  EXPECT_TRUE(fake.ran());
}

// With no earlier context message to take a snapshot from, resuming acts like a fresh start and
// probes the repository.
TEST_F(SessionContextTest, ResumeWithoutAContextMessageTakesAFreshSnapshot) {
  git(project_.path(), {"init", "-q", "-b", "trunk"});
  kernel::Conversation conversation({Message::system("prompt"), Message::user("hi")});
  SessionContextHook(project_.path(), data_.path()).session_start(conversation, true);
  ASSERT_EQ(conversation.messages.size(), 3u);
  EXPECT_EQ(field(conversation.messages[1].text, "Branch"), "trunk");
}

TEST_F(SessionContextTest, AHangingProbeIsKilledAtItsTimeOutAndReported) {
  const FakeGit fake(true);
  const ScopedEnv path("PATH", fake.path_value());
  const LogCapture logs;
  ManualClock clock;
  std::string text;
  // The call blocks until the clock moves, so it needs its own thread; this one drives the clock.
  std::jthread runner(
      [&] { text = session_context_with_git(project_.path(), data_.path(), clock); });
  // The probe must already be waiting on the clock, so that the advance falls inside its wait and
  // reaches the time-out.
  clock.wait_for_sleepers(1);
  clock.advance(kGitProbeTimeout);
  // `text` is written by the runner, so it may be read only after the join.
  runner.join();
  EXPECT_EQ(text, session_context_text(project_.path(), data_.path()));
  // A single line is expected: after the first operation, rev-parse, times out, no other slow
  // probe is reported.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"[session_context] slow session context probe "
                                     "phase=git_snapshot operation=rev-parse elapsed_ms=10000 "
                                     "success=false"});
}

}  // namespace
}  // namespace vintrel::session
