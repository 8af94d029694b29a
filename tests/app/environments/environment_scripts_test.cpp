// Setup and cleanup scripts run by the real `sh` in folders of the case's own HOME: their log,
// their variables, their failures, and the time-out on the manual clock.
#include "app/environments/environment_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/environments/environment_store.h"
#include "engine/toolkit/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::environments {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using vintrel::Clock;

// A temporary folder stands in for HOME, so scripts and the environments file stay inside it. The
// members merely compute the paths; the project and worktree folders exist on disk once SetUp has
// run.
class EnvironmentScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script starts in the project folder, so it has to exist before run_setup; a missing
    // start folder ends in the "failed to run" log instead.
    stdfs::create_directories(project_);
    stdfs::create_directories(worktree_);
  }

  // `script` run as setup of `env` in the project folder.
  std::string run_setup(std::string_view script, const ProjectEnvironment& env) const {
    // The project folder is passed twice: first as the folder the script starts in, which `pwd`
    // prints, then as the value behind the project path variables.
    return run_script("setup", script, project_.string(), env, project_.string(),
                      worktree_.string(), Clock::real());
  }

  // Declared first because the members below read home_.path() in their initializers. It is also
  // destroyed last, after HOME has been given back.
  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  const stdfs::path project_ = home_.path() / "projects" / "app";
  const stdfs::path worktree_ = home_.path() / "worktrees" / "0123abcd" / "app";
};

TEST_F(EnvironmentScriptTest, TheLogHoldsTheTrimmedOutputAndTheOutcome) {
  struct Case {
    std::string_view name;
    std::string_view script;
    std::string_view expected;  // after the "Running" line
  };
  // Blanks are cut at both ends of the output and one line feed closes it. Standard output comes
  // before standard error even when the error was written first, so the streams are gathered
  // apart. A non-zero status and a signal give the same warning. Byte 0xFF becomes U+FFFD; its
  // literal is split before "b" because b is a hex digit and would be read into the \xBD escape.
  const Case cases[] = {
      {"a word in blanks", "printf '  \\n word \\t\\n\\n'", "word\n[info] setup script finished\n"},
      {"no output", "true", "[info] setup script finished\n"},
      {"both streams", "echo err >&2; echo out", "out\nerr\n[info] setup script finished\n"},
      {"a failing status", "echo 'npm ci failed' >&2; exit 3",
       "npm ci failed\n[warn] setup script exited with an error\n"},
      {"a signal", "echo started; kill -9 $$",
       "started\n[warn] setup script exited with an error\n"},
      {"bytes that are not UTF-8", "printf 'a\\377b'",
       "a\xEF\xBF\xBD"
       "b\n[info] setup script finished\n"},
      {"the folders",
       "pwd; echo \"$KELVANE_WORKTREE_PATH|$KELVANE_PROJECT_PATH\"; "
       "echo \"$RUROZ_WORKTREE_PATH|$RUROZ_PROJECT_PATH\"",
       ""},  // checked below, where the folders are known
  };
  const ProjectEnvironment env{.project_dir = project_.string(), .name = "App"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected(c.expected);
    // An empty text marks the folders case. Its output is the `pwd` line and then the pair
    // "worktree|project" twice, once for each prefix of the variables.
    if (expected.empty()) {
      const std::string both = worktree_.string() + "|" + project_.string() + "\n";
      expected = project_.string() + "\n" + both + both + "[info] setup script finished\n";
    }
    EXPECT_EQ(run_setup(c.script, env), "[info] Running setup script (App)\n" + expected);
  }
}

TEST_F(EnvironmentScriptTest, TheEnvironmentsVariablesAreTrimmedSkippedAndOverrideInOrder) {
  ProjectEnvironment env{.project_dir = project_.string(), .name = "Vars"};
  // Keys are trimmed but values keep their blanks, a blank key is skipped, and of two equal keys
  // the later wins. An entry may also replace a built-in variable: KELVANE_PROJECT_PATH becomes
  // /elsewhere while RUROZ_PROJECT_PATH keeps the real folder.
  env.variables = {
      {"  GREETING\t", "  hello there "},
      {"   ", "skipped"},
      {"KELVANE_PROJECT_PATH", "/elsewhere"},
      {"TWICE", "first"},
      {"TWICE", "second"},
  };
  // printf repeats its format for each argument, giving one bracketed line per variable, and the
  // brackets make the blanks kept around "hello there" visible.
  EXPECT_EQ(run_setup("printf '[%s]\\n' \"$GREETING\" \"$KELVANE_PROJECT_PATH\" \"$TWICE\" "
                      "\"$RUROZ_PROJECT_PATH\"",
                      env),
            "[info] Running setup script (Vars)\n[  hello there ]\n[/elsewhere]\n[second]\n[" +
                project_.string() + "]\n[info] setup script finished\n");
}

TEST_F(EnvironmentScriptTest, AScriptThatCannotStartSaysWhy) {
  const ProjectEnvironment env{.name = "Gone"};
  // Just the start folder is missing; the project and worktree paths are valid. The failure
  // therefore comes from starting the shell there, before `echo never` can run.
  const std::string log = run_script("cleanup", "echo never", (home_.path() / "missing").string(),
                                     env, project_.string(), worktree_.string(), Clock::real());
  const std::string first = "[info] Running cleanup script (Gone)\n";
  const std::string failed = "[warn] failed to run cleanup script: ";
  // rfind with position 0 tests for a prefix. It is an ASSERT because the substr below relies on
  // both parts being there.
  ASSERT_EQ(log.rfind(first + failed, 0), 0U) << log;
  const std::string reason = log.substr(first.size() + failed.size());
  // The wording of the reason is left open. It has to be one non-empty line: the sole line feed is
  // the last character and something stands before it.
  EXPECT_TRUE(reason.ends_with("\n")) << log;
  EXPECT_EQ(reason.find('\n'), reason.size() - 1) << log;
  EXPECT_GT(reason.size(), 1U) << log;
  EXPECT_EQ(log.find("never"), std::string::npos);
}

TEST_F(EnvironmentScriptTest, AScriptPastItsTimeOutIsStoppedWithEverythingItStarted) {
  kelvane::testing::GroupReaper reaper;
  const std::string fifo = (home_.path() / "pid").string();
  // Opening a fifo blocks until both ends are open, so the reader below waits until the shell is
  // really running, without any polling or sleeping.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  vintrel::ManualClock clock;
  std::string log;
  // The script runs on its own thread because run_script returns when the script has ended, and
  // this thread has to move the clock meanwhile. `log` belongs to the worker until join.
  std::jthread worker([&] {
    // The background `sleep` is a second process in the shell's group, and `wait` keeps the shell
    // alive beside it. The time-out has to end both, not just the shell whose id is sent through
    // the fifo.
    log = run_script("setup", "sleep 1000 & echo $$ > '" + fifo + "'; echo waiting; wait",
                     project_.string(), ProjectEnvironment{.name = "Slow"}, project_.string(),
                     worktree_.string(), clock);
  });
  const int pgid = std::stoi(kelvane::testing::read_fifo_line(fifo));
  // The clock may move only after the runner has begun to wait on it. An earlier jump could pass
  // before the deadline was set, and the script would then never time out.
  clock.wait_for_sleepers(1);
  clock.advance(kScriptTimeout);
  worker.join();
  // "waiting" does not appear although the script may have echoed it: a run that timed out logs
  // its two warnings and none of the output.
  EXPECT_EQ(log, "[info] Running setup script (Slow)\n"
                 "[warn] setup script ran longer than 10 minutes and was stopped\n"
                 "[warn] setup script exited with an error\n");
  reaper.reap(pgid);
  EXPECT_FALSE(kelvane::testing::group_exists(pgid));
}

TEST_F(EnvironmentScriptTest, OutputPastTheBoundIsDroppedAndSaidToBe) {
  // Three million bytes go to standard output, well past the bound of 1048576, while "tail" goes
  // to standard error. Because the bound holds per stream, the short text survives the flood. The
  // environment has no name, hence "()" in the first line.
  const std::string log =
      run_setup("head -c 3000000 /dev/zero | tr '\\000' a; echo tail >&2", ProjectEnvironment{});
  // A find result of 0 means the log starts with this text, so exactly kMaxScriptOutputBytes
  // letters were kept: one more or one less would shift the line feed.
  EXPECT_EQ(log.find("[info] Running setup script ()\n" + std::string(kMaxScriptOutputBytes, 'a') +
                     "\ntail\n"),
            0U);
  EXPECT_TRUE(log.ends_with("[warn] setup script output was cut at 1048576 bytes per stream\n"
                            "[info] setup script finished\n"))
      << log.substr(log.size() - 200);
}

TEST(ScriptChoice, ThePlatformsOwnTextComesFirstThenTheDefault) {
  struct Case {
    std::string_view name;
    OsScripts scripts;
    std::optional<std::string> chosen;
  };
  // The cases take Linux as the running platform. A text that is not blank is returned untrimmed,
  // a blank one counts as absent, and texts of other platforms are never fallen back on: with just
  // macos and windows set there is nothing to run.
  const Case cases[] = {
      {"own text", {.default_text = "d", .linux_text = " make \n"}, " make \n"},
      {"blank own text", {.default_text = "  npm ci", .linux_text = " \t"}, "  npm ci"},
      {"another platform's text only", {.macos = "brew bundle", .windows = "choco"}, std::nullopt},
      {"another platform's text beside the default", {.default_text = "d", .macos = "m"}, "d"},
      {"all blank", {.default_text = "\n", .linux_text = " "}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_script(c.scripts), c.chosen);
  }
}

TEST_F(EnvironmentScriptTest, CleanupRunsTheStoredScriptAndReportsItsFailure) {
  ProjectEnvironment env{.project_dir = project_.string(), .name = "App"};
  // The script leaves its proof in the project folder, because a cleanup that succeeds writes
  // nothing to the log.
  env.cleanup.default_text = "echo \"$KELVANE_WORKTREE_PATH\" > \"$KELVANE_PROJECT_PATH/cleaned\"";
  ASSERT_TRUE(upsert(env));
  {
    kelvane::testing::LogCapture logs;
    run_environment_cleanup(project_.string(), project_.string(), worktree_.string(),
                            Clock::real());
    EXPECT_EQ(read_file(project_ / "cleaned"), worktree_.string() + "\n");
    EXPECT_TRUE(logs.lines().empty());
  }

  // Storing under the same folder replaces the entry, so the next run picks up this text;
  // run_environment_cleanup is given a key, not the environment itself.
  env.cleanup.default_text = "echo 'docker: no such container' >&2; exit 1";
  ASSERT_TRUE(upsert(env));
  kelvane::testing::LogCapture logs;
  run_environment_cleanup(project_.string(), project_.string(), worktree_.string(), Clock::real());
  // A failure gives one line naming the project and the worktree, then the script's log line by
  // line, each with the same prefix.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "[environments] cleanup script of " + project_.string() +
                                  " failed for worktree " + worktree_.string(),
                              "[environments] [info] Running cleanup script (App)",
                              "[environments] docker: no such container",
                              "[environments] [warn] cleanup script exited with an error"}));

  // A long log reaches standard error by its last lines only.
  env.cleanup.default_text = "seq 1 100; exit 1";
  ASSERT_TRUE(upsert(env));
  kelvane::testing::LogCapture long_logs;
  run_environment_cleanup(project_.string(), project_.string(), worktree_.string(), Clock::real());
  const std::vector<std::string> reported = long_logs.lines();
  // The whole log has 102 lines: "Running", the numbers 1 to 100, and the warning. The last 20 are
  // 82 to 100 and the warning; with the line that names the project that makes 21.
  ASSERT_EQ(reported.size(), 21U);
  EXPECT_EQ(reported[1], "[environments] 82");
  EXPECT_EQ(reported[20], "[environments] [warn] cleanup script exited with an error");
}

TEST_F(EnvironmentScriptTest, CleanupWithoutAnEnvironmentOrAScriptRunsNothing) {
  ProjectEnvironment env{.project_dir = project_.string(), .name = "App"};
  // A decoy: if a blank cleanup fell back to the setup script, the file "ran" would appear.
  env.setup.default_text = "touch \"$KELVANE_PROJECT_PATH/ran\"";
  env.cleanup.default_text = "  ";
  ASSERT_TRUE(upsert(env));
  kelvane::testing::LogCapture logs;
  // The first key finds the environment but its cleanup is blank. The second differs by a trailing
  // slash and the third is unknown, so neither finds an entry.
  for (const std::string& key : {project_.string(), project_.string() + "/", std::string("/x")}) {
    SCOPED_TRACE(key);
    run_environment_cleanup(key, project_.string(), worktree_.string(), Clock::real());
  }
  EXPECT_FALSE(stdfs::exists(project_ / "ran"));
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace kelvane::environments
