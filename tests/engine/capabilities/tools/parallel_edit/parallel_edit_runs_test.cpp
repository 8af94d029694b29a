/*
 * Covers the two halves of a parallel edit run: finding and running the project's build check, and
 * running one sub-agent on one file. Detection works on marker files in temporary directories,
 * while the checks are real shell commands measured against a WatchedClock that the test moves
 * forward itself. Sub-agents talk to a scripted provider and report through a progress sink whose
 * lines are compared in order. The hanging cases use a fifo to learn when the command is up, and
 * only then trigger the time limit or the cancellation.
 */
#include "engine/capabilities/tools/parallel_edit/parallel_edit_runs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_group.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watched_clock.h"

namespace vintrel::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::group_exists;
using kelvane::testing::GroupReaper;
using kelvane::testing::read_fifo_line;
using kelvane::testing::ScriptedProvider;
using kelvane::testing::ScriptedReply;
using kelvane::testing::TempDir;
using kelvane::testing::WatchedClock;
using kernel::StopReason;
using kernel::StreamEvent;

TEST(DetectBuildCheckTest, FindsTheFirstMarkerInTheProjectOrOneLevelBelow) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> files;  // created below the project; a trailing "/" a folder
    std::optional<BuildCheck> expected;   // `dir` relative to the project
  };
  // Each expected `dir` is written relative to the project, since the temporary directory does not
  // exist yet when the table is built. Dependency, build output and dot folders are skipped even
  // though they contain valid markers.
  const Case cases[] = {
      {"npm wins over cargo at the root",
       {"Cargo.toml", "package.json"},
       BuildCheck{"npm run build 2>&1", ""}},
      {"the table order, not the file order",
       {"go.mod", "pom.xml"},
       BuildCheck{"mvn compile -q 2>&1", ""}},
      {"a marker that is a folder counts", {"go.mod/"}, BuildCheck{"go build ./... 2>&1", ""}},
      {"the root before a subdirectory",
       {"web/package.json", "Cargo.toml"},
       BuildCheck{"cargo check 2>&1", ""}},
      {"a subdirectory when the root has none",
       {"app/go.mod", "README.md"},
       BuildCheck{"go build ./... 2>&1", "app"}},
      {"ignored subdirectories",
       {"node_modules/package.json", "target/Cargo.toml", ".cache/go.mod", ".git/pom.xml"},
       std::nullopt},
      {"two levels down is too deep", {"apps/web/package.json"}, std::nullopt},
      {"nothing at all", {"src/main.c"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (std::string_view file : c.files) {
      if (file.ends_with('/')) {
        fs::create_directories(dir.path() / file);
      } else {
        // All marker files get the same content, so the result can depend on their names and
        // places alone.
        dir.write(file, "{}");
      }
    }
    std::optional<BuildCheck> expected = c.expected;
    // Turns the relative `dir` into the absolute one the functions return: "" becomes the project
    // itself and "app" becomes <project>/app.
    if (expected) expected->dir = expected->dir.empty() ? dir.path() : dir.path() / expected->dir;
    EXPECT_EQ(detect_build_check(dir.path()), expected);
    // The variant that takes a clock has to agree with the direct one in each case, including
    // those without a check.
    EXPECT_EQ(find_build_check(dir.path(), Clock::real()), expected);
  }
}

TEST(DetectBuildCheckTest, ALinkIsNoSubdirectoryAndAMissingProjectHasNoCheck) {
  TempDir dir;
  TempDir elsewhere;
  elsewhere.write("web/package.json", "{}");
  // The link's target holds a package.json, so following it would report an npm check in `web`.
  fs::create_directory_symlink(elsewhere.path() / "web", dir.path() / "web");
  EXPECT_EQ(detect_build_check(dir.path()), std::nullopt);
  EXPECT_EQ(detect_build_check(dir.path() / "missing"), std::nullopt);
}

class RunBuildCheckTest : public ::testing::Test {
 protected:
  // Runs the command in the fixture's directory. Time for the limit is taken from clock_, so a
  // slow machine cannot cause a timeout by itself.
  BuildCheckRun run(std::string command) {
    return run_build_check(BuildCheck{std::move(command), dir_.path()}, clock_,
                           kBuildCheckTimeLimit, cancel_);
  }

  TempDir dir_;
  WatchedClock clock_;
  CancellationToken cancel_;
};

TEST_F(RunBuildCheckTest, TheExitStatusAloneDecidesAndBothStreamsAreKept) {
  struct Case {
    std::string_view name;
    std::string command;
    bool passed;
    std::string output;
  };
  // The third case writes to standard error first and still expects "out" before "err", so the
  // streams are collected apart and joined afterwards. In the last case octal 377 is the byte
  // 0xFF, which cannot occur in UTF-8 and becomes U+FFFD. Its expected text is split in two
  // because the "b" would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"success that mentions errors", "echo '0 Errors, 0 Warnings'", true,
       "0 Errors, 0 Warnings\n"},
      {"failure that mentions none", "echo compiled; exit 3", false, "compiled\n"},
      {"standard output, then standard error", "echo err >&2; echo out", true, "out\nerr\n"},
      {"run in the check's directory", "pwd", true, dir_.path().string() + "\n"},
      {"invalid UTF-8 replaced", "printf 'a\\377b'", true,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BuildCheckRun result = run(c.command);
    EXPECT_EQ(result.status, BuildCheckRun::Status::Exited);
    EXPECT_EQ(result.passed(), c.passed);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST_F(RunBuildCheckTest, OutputIsCutAtTheBound) {
  // A pipeline exits with the status of its last command, here tr. For passed() to hold, tr must
  // be able to write all its output, including what lies beyond the bound and is not kept.
  const BuildCheckRun result = run("head -c 1000000 /dev/zero | tr '\\0' x");
  EXPECT_TRUE(result.passed());
  EXPECT_EQ(result.output, std::string(kBuildCheckMaxOutputBytes, 'x'));
}

TEST_F(RunBuildCheckTest, ACancelledCallStartsNothing) {
  // The token is cancelled before the run, and the absence of the file `started` shows that the
  // shell command did not execute.
  cancel_.cancel();
  EXPECT_EQ(run("touch started").status, BuildCheckRun::Status::Cancelled);
  EXPECT_FALSE(fs::exists(dir_.path() / "started"));
}

TEST_F(RunBuildCheckTest, AHangingCheckIsKilledWithItsWholeGroup) {
  GroupReaper reaper;
  struct Case {
    std::string_view name;
    bool cancel;
    BuildCheckRun::Status expected;
  };
  // Cancellation has to come last: both passes share cancel_, which stays cancelled once the
  // second one has used it.
  const Case cases[] = {
      {"at its time limit", false, BuildCheckRun::Status::TimedOut},
      {"on cancellation", true, BuildCheckRun::Status::Cancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both passes use the same path, and mkfifo fails on an existing name, so the old fifo is
    // removed first.
    const std::string fifo = (dir_.path() / "pid").string();
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::optional<BuildCheckRun> result;
    // The script leaves one child in the background and another detached through a subshell, so
    // killing the shell alone would leave both running. It reports its own pid, which the test
    // uses as the group id.
    std::jthread runner(
        [&] { result = run("sleep 1000 & (sleep 1000 &); echo $$ > '" + fifo + "'; sleep 1000"); });
    // Blocks until the script has written its pid, and by then both background sleeps have been
    // started.
    const int pgid = std::atoi(read_fifo_line(fifo).c_str());
    ASSERT_GT(pgid, 0);
    if (c.cancel) {
      cancel_.cancel();
    } else {
      // The clock may move only after the run is waiting on it. Advanced earlier, it could pass
      // before the limit was set, and the check would then hang.
      ASSERT_TRUE(clock_.wait_for_pending(1));
      clock_.advance(kBuildCheckTimeLimit);
    }
    runner.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.expected);
    EXPECT_FALSE(result->passed());
    // A killed process still counts as a member of its group until it is reaped, so this comes
    // before group_exists.
    GroupReaper::reap(pgid);
    EXPECT_FALSE(group_exists(pgid));
  }
}

// The lines a sink received, in order.
struct ProgressLines {
  // The callback captures `this`, so the object must outlive each sink made from it.
  kernel::ProgressSink sink() {
    return kernel::ProgressSink{
        std::make_shared<const kernel::ProgressSink::Callback>([this](std::string_view line) {
          std::lock_guard guard(mutex);
          lines.emplace_back(line);
        }),
        nullptr};
  }

  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(RunFileAgentTest, ReportsTheStartAndTheEndOfItsRunAndReturnsTheOutcome) {
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    StopReason stop;
    std::string_view end_line;
  };
  // The table is not const because each reply is moved into its provider.
  Case cases[] = {
      {"a turn that ends normally",
       ScriptedReply::events({StreamEvent::TextDelta{"renamed foo"}, StreamEvent::Done{}}),
       StopReason::Stopped, "✓ src/a.rs"},
      {"a turn that fails",
       ScriptedReply::fail(
           {.message = "HTTP 400: bad request", .http_status = 400, .retryable = false}),
       StopReason::ProviderError, "✗ src/a.rs"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(std::move(c.reply));
    kernel::AgentBuilder builder;
    // Nobody advances this clock, so the sub-agent's time limit cannot run out during the test.
    builder.clock = std::make_shared<ManualClock>();
    auto agent =
        std::move(builder).provider(provider).tools(kernel::ToolRegistry().mount({})).build();
    ASSERT_TRUE(agent);
    ProgressLines progress;
    auto [path, outcome] =
        run_file_agent(std::move(*agent), "src/a.rs", progress.sink(), "rename foo",
                       kernel::AutoRespond::Deny, kSubAgentTimeLimit);
    EXPECT_EQ(path, "src/a.rs");
    EXPECT_EQ(outcome.stop_reason, c.stop);
    EXPECT_EQ(progress.lines, (std::vector<std::string>{"↻ src/a.rs", std::string(c.end_line)}));
    // One request in both cases: a failure marked as not retryable is not tried again.
    ASSERT_EQ(provider->requests().size(), 1u);
    EXPECT_EQ(provider->requests()[0].messages.back().text, "rename foo");
  }
}

}  // namespace
}  // namespace vintrel::tools
