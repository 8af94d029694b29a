/*
 * Runs run_exit_sequence against fake services and checks what it returns, logs and ends. The
 * fixture builds those services from two clean-up callbacks, puts each job on a thread of its own
 * and records the other calls in one mutex-guarded struct. Time comes from a manual clock, so the
 * three-second deadline passes only when a test advances it. The last test calls
 * clear_launch_sentinel itself on a temporary directory.
 */
#include "app/lib/gui/exit_sequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::gui {
namespace {

using std::chrono::milliseconds;

// A clean-up job that runs until the test lets it go.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate lets a wait that begins after open() return at once, and sends a spurious
    // wake-up back to sleep.
    open_cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard guard(mutex_);
    open_ = true;
    open_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_cv_;
  bool open_ = false;
};

// What the sequence did, recorded by its fake services.
struct Recorded {
  // Held by the fake services while they write, since they may run on another thread. The tests
  // read the fields without it, but only after the sequence has returned.
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<vintrel::Duration> armed;
  // Dev finished, agents finished and elapsed milliseconds, in that order; empty while no stall
  // has been recorded.
  std::optional<std::tuple<bool, bool, std::uint64_t>> stall;
  int sentinel_cleared = 0;
  // The status given to end_process, which here only stores it, so the sequence still returns to
  // the test.
  std::optional<int> ended;
};

class ExitSequenceTest : public ::testing::Test {
 protected:
  ExitServices services(std::function<void()> dev, std::function<void()> agents) {
    return ExitServices{
        .clock = clock_,
        .arm_watchdog =
            [this](vintrel::Duration budget) {
              std::lock_guard guard(seen_.mutex);
              seen_.armed.push_back(budget);
            },
        .append_exit_log =
            [this](std::string_view line) {
              std::lock_guard guard(seen_.mutex);
              seen_.log.emplace_back(line);
            },
        .stop_dev_servers = std::move(dev),
        .shutdown_agents = std::move(agents),
        // Each job on a thread of the test's own, which counts the results it has delivered.
        .start_job =
            [this](std::function<void()> job) {
              auto [sender, receiver] = vintrel::OneShot<std::monostate>::open();
              // The sender moves into the thread and the receiver goes back to the sequence, which
              // learns through it that the job is done. The lambda is mutable because sending uses
              // up the captured sender.
              jobs_.emplace_back([this, job = std::move(job), sender = std::move(sender)]() mutable {
                job();
                (void)std::move(sender).send(std::monostate{});
                // Counted after the send, so a test that sees the new count knows the result has
                // already been handed over.
                ++delivered_;
              });
              return std::move(receiver);
            },
        .record_exit_stall =
            [this](bool dev, bool agents, std::uint64_t ms) {
              std::lock_guard guard(seen_.mutex);
              seen_.stall = std::make_tuple(dev, agents, ms);
            },
        .clear_launch_sentinel =
            [this] {
              std::lock_guard guard(seen_.mutex);
              ++seen_.sentinel_cleared;
            },
        .end_process =
            [this](int status) {
              std::lock_guard guard(seen_.mutex);
              seen_.ended = status;
            },
    };
  }

  std::shared_ptr<vintrel::ManualClock> clock_ = std::make_shared<vintrel::ManualClock>();
  std::atomic<bool> exiting_{false};
  Recorded seen_;
  // How many jobs have handed their result to the sequence.
  std::atomic<int> delivered_{0};
  // Declared last, so the job threads are joined before what they use goes.
  std::vector<std::jthread> jobs_;
};

TEST_F(ExitSequenceTest, BothJobsInTimeClearTheSentinelAndRecordNoStall) {
  int dev_runs = 0;
  int agent_runs = 0;
  // Neither callback blocks and the clock is never advanced, which is why the closing log line
  // reads 0ms.
  const ExitOutcome outcome =
      run_exit_sequence(exiting_, services([&] { ++dev_runs; }, [&] { ++agent_runs; }));
  EXPECT_TRUE(exiting_.load());
  EXPECT_EQ(dev_runs, 1);
  EXPECT_EQ(agent_runs, 1);
  EXPECT_TRUE(outcome.dev);
  EXPECT_TRUE(outcome.agents);
  EXPECT_EQ(seen_.armed, std::vector<vintrel::Duration>{std::chrono::seconds(6)});
  EXPECT_EQ(seen_.log,
            (std::vector<std::string>{"退出开始", "清理结束 dev=true agents=true 耗时=0ms"}));
  EXPECT_EQ(seen_.sentinel_cleared, 1);
  EXPECT_FALSE(seen_.stall);
  EXPECT_FALSE(seen_.ended) << "the shell ends the process as it was asked to";
}

TEST_F(ExitSequenceTest, AHangingJobIsAbandonedAfterThreeSecondsAndTheProcessEndsAtOnce) {
  struct Case {
    std::string_view name;
    bool dev_hangs;
    bool agents_hang;
    std::string_view line;
  };
  const Case cases[] = {
      {"agents hang", false, true, "清理结束 dev=true agents=false 耗时=3000ms"},
      {"dev servers hang", true, false, "清理结束 dev=false agents=true 耗时=3000ms"},
      {"both hang", true, true, "清理结束 dev=false agents=false 耗时=3000ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all three cases, so the earlier case's records go first. The sentinel
    // count is not reset, as it has to be 0 throughout.
    seen_.log.clear();
    seen_.stall.reset();
    seen_.ended.reset();
    delivered_ = 0;
    Gate gate;
    auto hang_or_return = [&gate](bool hangs) {
      return [&gate, hangs] {
        if (hangs) gate.wait();
      };
    };
    // The sequence blocks until the clock moves, so it runs on a second thread while this one
    // drives the time.
    auto exit = std::async(std::launch::async, [&] {
      return run_exit_sequence(
          exiting_, services(hang_or_return(c.dev_hangs), hang_or_return(c.agents_hang)));
    });
    // Time moves only once the job that does not hang has delivered its result and the main
    // thread waits.
    const int quick = (c.dev_hangs ? 0 : 1) + (c.agents_hang ? 0 : 1);
    while (delivered_.load() < quick) std::this_thread::yield();
    // Advancing before the sequence sleeps could move the clock ahead of its starting point, and
    // the 3000 ms would no longer line up.
    clock_->wait_for_sleepers(1);
    clock_->advance(milliseconds(2999));
    EXPECT_EQ(exit.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock_->advance(milliseconds(1));
    const ExitOutcome outcome = exit.get();
    // The abandoned jobs still use the gate: they end before this case's locals do.
    gate.open();
    // Clearing destroys the jthreads, which joins them. The gate has to be open by then, or a
    // hanging job would block the join for good.
    jobs_.clear();

    EXPECT_EQ(outcome.dev, !c.dev_hangs);
    EXPECT_EQ(outcome.agents, !c.agents_hang);
    EXPECT_EQ(outcome.elapsed_ms, 3000U);
    EXPECT_EQ(seen_.log, (std::vector<std::string>{"退出开始", std::string(c.line)}));
    // An optional equals a plain value only if it holds one, so this and the next check also prove
    // that both calls were made.
    EXPECT_EQ(seen_.stall, std::make_tuple(!c.dev_hangs, !c.agents_hang, std::uint64_t{3000}));
    EXPECT_EQ(seen_.ended, 0);
    EXPECT_EQ(seen_.sentinel_cleared, 0) << "the sentinel stays for the next start";
  }
}

TEST_F(ExitSequenceTest, TheJobsRunSideBySideUnderOneDeadline) {
  // The dev job ends only once the agents job has started: run one after the other, they would
  // never both finish.
  std::promise<void> agents_started;
  // Shared, because the callback is stored in a std::function, which needs a copyable callable,
  // and a plain future cannot be copied.
  auto started = agents_started.get_future().share();
  const ExitOutcome outcome = run_exit_sequence(
      exiting_, services([started] { started.wait(); }, [&] { agents_started.set_value(); }));
  EXPECT_TRUE(outcome.dev);
  EXPECT_TRUE(outcome.agents);
}

TEST(LaunchSentinelTest, ClearingRemovesTheFileBesideTheDatabaseAndAMissingOneIsNoFailure) {
  kelvane::testing::TempDir dir;
  kelvane::testing::ScopedEnv home("VINTREL_HOME", dir.path().string());
  const auto sentinel = dir.write("launch.sentinel", "launch-1");
  clear_launch_sentinel();
  EXPECT_FALSE(std::filesystem::exists(sentinel));
  // The file is already gone here; the call passes by returning without an exception.
  clear_launch_sentinel();
}

}  // namespace
}  // namespace kelvane::gui
