#include "engine/capabilities/world/world.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/capabilities/world/blocking_job.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/oneshot.h"
#include "tests/support/temp_dir.h"

namespace vintrel::world {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;
using namespace std::chrono_literals;

TEST(DefaultTextOperationsTest, ReadTextNamesThePathAsPassed) {
  const TempDir dir;
  dir.write("bad.txt", "ok \xC3\x28 no");
  dir.write("good.txt", "caf\xC3\xA9");
  const LocalFs fs(LocalFs::Options{.root = dir.path()});

  const auto bad = fs.read_text("bad.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (FsError{FsErrorKind::NotText, "bad.txt is not UTF-8 text"}));
  EXPECT_EQ(*fs.read_text("good.txt"), "caf\xC3\xA9");

  ASSERT_TRUE(fs.write_text("new.txt", "written"));
  EXPECT_EQ(read_file(dir.path() / "new.txt"), "written");
}

TEST(ExitInfoTest, DecodesRawWaitStatuses) {
  struct Case {
    std::string_view name;
    int status;
    ExitInfo expected;
  };
  const Case cases[] = {
      {"exit 0", 0, ExitInfo{.exited = true, .code = 0}},
      {"exit 3", 3 << 8, ExitInfo{.exited = true, .code = 3}},
      {"killed", SIGKILL, ExitInfo{.signalled = true, .signal = SIGKILL}},
      {"core dump", SIGSEGV | 0x80, ExitInfo{.signalled = true, .signal = SIGSEGV}},
      {"stopped", 0x7f | (SIGSTOP << 8), ExitInfo{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExitInfo::from_wait_status(c.status), c.expected);
  }
}

// A process whose output and exit the test hands over one piece at a time.
class ScriptedProcess final : public Process {
 public:
  ScriptedProcess() {
    auto [sender, receiver] = Channel<Chunk>::open();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }

  void print(ChunkKind kind, std::string bytes) {
    (void)sender_->send(Chunk{kind, std::move(bytes)});
  }
  void end_output() { sender_.reset(); }
  void exit_with(Result<ExitInfo, ProcessError> status) {
    {
      std::lock_guard guard(mutex_);
      status_.emplace(std::move(status));
    }
    cv_.notify_all();
  }
  // Every `next_chunk` call answers at once with another byte: a program that never pauses.
  void flood() { flooding_ = true; }

  // Blocks until `next_chunk` has been called `count` times with a deadline. The caller computes
  // a deadline before the call, so once this returns, moving the clock reaches that deadline.
  void wait_for_timed_calls(int count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return timed_calls_ >= count; });
  }

  Result<std::optional<Chunk>, ProcessError> next_chunk(Deadline deadline,
                                                        const CancellationToken& cancel) override {
    if (!deadline.is_never()) {
      {
        std::lock_guard guard(mutex_);
        ++timed_calls_;
      }
      cv_.notify_all();
    }
    if (flooding_) return std::optional<Chunk>(Chunk{ChunkKind::Stdout, "y"});
    auto next = deadline.receive(*receiver_, cancel);
    if (next) return std::optional<Chunk>(std::move(*next));
    switch (next.error()) {
    case RecvError::Closed: return std::optional<Chunk>();
    case RecvError::TimedOut: return Err(ProcessError::timed_out());
    case RecvError::Cancelled: return Err(ProcessError::cancelled());
    }
    return Err(ProcessError::failed("unreachable"));
  }

  Result<ExitInfo, ProcessError> wait(Deadline deadline, const CancellationToken& cancel) override {
    auto woken = cancel.on_cancel([this] {
      std::lock_guard guard(mutex_);
      cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    deadline.wait(lock, cv_, [&] { return status_.has_value() || cancel.is_cancelled(); });
    if (status_) return *status_;
    if (cancel.is_cancelled()) return Err(ProcessError::cancelled());
    return Err(ProcessError::timed_out());
  }

  void kill() override {}
  void terminate() override {}

 private:
  std::optional<Sender<Chunk>> sender_;
  std::optional<Receiver<Chunk>> receiver_;
  std::atomic<bool> flooding_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Result<ExitInfo, ProcessError>> status_;
  int timed_calls_ = 0;
};

const ExitInfo kExit0{.exited = true, .code = 0};

// Runs `collect_within` on its own thread so that the test can drive the process and the clock.
class Collection {
 public:
  Collection(ScriptedProcess& process, const Clock& clock, std::optional<Duration> limit,
             CancellationToken cancel = CancellationToken::never()) {
    auto [sender, receiver] = OneShot<Result<Collected, ProcessError>>::open();
    receiver_.emplace(std::move(receiver));
    thread_ = std::jthread([&process, &clock, limit, cancel, sender = std::move(sender)]() mutable {
      (void)std::move(sender).send(process.collect_within(clock, limit, cancel));
    });
  }

  Result<Collected, ProcessError> result() { return *receiver_->receive(); }

 private:
  std::optional<OneShotReceiver<Result<Collected, ProcessError>>> receiver_;
  std::jthread thread_;
};

TEST(CollectWithinTest, GathersBothStreamsUntilOutputEndsAndTheProcessExits) {
  ManualClock clock;
  ScriptedProcess process;
  process.print(ChunkKind::Stdout, "out1 ");
  process.print(ChunkKind::Stderr, "err");
  process.print(ChunkKind::Stdout, "out2");
  process.end_output();
  Collection collection(process, clock, 10s);
  process.exit_with(ExitInfo{.exited = true, .code = 4});

  const auto collected = collection.result();
  ASSERT_TRUE(collected);
  EXPECT_EQ(*collected, (Collected{"out1 out2", "err", ExitInfo{.exited = true, .code = 4}}));
}

TEST(CollectWithinTest, TimesOutWhenTheLimitPassesFirst) {
  ManualClock clock;
  ScriptedProcess process;
  process.print(ChunkKind::Stdout, "partial");
  Collection collection(process, clock, 5s);
  process.wait_for_timed_calls(2);  // the queued chunk, then the wait for more
  clock.advance(5s);
  const auto collected = collection.result();
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().kind, ProcessError::Kind::TimedOut);
}

TEST(CollectWithinTest, TimesOutAfterOutputEndedWhileTheProcessRuns) {
  ManualClock clock;
  ScriptedProcess process;
  process.end_output();
  Collection collection(process, clock, 5s);
  process.wait_for_timed_calls(1);
  clock.advance(5s);
  EXPECT_EQ(collection.result().error().kind, ProcessError::Kind::TimedOut);
}

TEST(CollectWithinTest, KeepsOutputPrintedShortlyAfterTheExit) {
  ManualClock clock;
  ScriptedProcess process;
  process.exit_with(kExit0);
  Collection collection(process, clock, std::nullopt);
  process.wait_for_timed_calls(1);  // draining: only the drain waits with a deadline here
  clock.advance(200ms);
  process.print(ChunkKind::Stdout, "after");
  process.wait_for_timed_calls(2);
  clock.advance(250ms);  // quiet for 250 ms: the drain ends
  const auto collected = collection.result();
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->stdout, "after");
  EXPECT_EQ(collected->status, kExit0);
}

TEST(CollectWithinTest, DrainsForAtMostTheGraceAfterTheExit) {
  ManualClock clock;
  ScriptedProcess process;
  process.exit_with(kExit0);
  Collection collection(process, clock, std::nullopt);
  // A program left behind keeps printing every 200 ms, never quiet for 250 ms.
  for (int i = 0; i < 10; ++i) {
    process.wait_for_timed_calls(i + 1);
    clock.advance(200ms);
    process.print(ChunkKind::Stdout, "x");
  }
  const auto collected = collection.result();
  ASSERT_TRUE(collected);
  EXPECT_LE(collected->stdout.size(), 10u);
  EXPECT_EQ(collected->status, kExit0);
}

TEST(CollectWithinTest, AProcessThatNeverPausesCannotOutrunTheLimit) {
  ManualClock clock;
  ScriptedProcess process;
  process.flood();
  Collection collection(process, clock, 1s);
  process.wait_for_timed_calls(1);
  clock.advance(1s);
  EXPECT_EQ(collection.result().error().kind, ProcessError::Kind::TimedOut);
}

TEST(CollectWithinTest, NoticesTheExitWhileDescendantsKeepPrinting) {
  ManualClock clock;
  ScriptedProcess process;
  process.flood();
  process.exit_with(kExit0);
  Collection collection(process, clock, std::nullopt);
  process.wait_for_timed_calls(1);  // the drain has begun
  clock.advance(kDrainGrace);
  const auto collected = collection.result();
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->status, kExit0);
}

TEST(CollectWithinTest, PassesTheWaitErrorThroughAndStopsOnCancel) {
  ManualClock clock;
  {
    ScriptedProcess process;
    process.end_output();
    process.exit_with(Err(ProcessError::failed("No child processes")));
    Collection collection(process, clock, 5s);
    EXPECT_EQ(collection.result().error(), ProcessError::failed("No child processes"));
  }
  {
    ScriptedProcess process;
    const CancellationToken cancel;
    Collection collection(process, clock, std::nullopt, cancel);
    cancel.cancel();
    EXPECT_EQ(collection.result().error().kind, ProcessError::Kind::Cancelled);
  }
}

TEST(CollectTest, IsCollectWithinWithoutALimit) {
  ManualClock clock;
  ScriptedProcess process;
  process.print(ChunkKind::Stderr, "e");
  process.end_output();
  process.exit_with(ExitInfo{.signalled = true, .signal = 9});
  const auto collected = process.collect(clock, CancellationToken::never());
  ASSERT_TRUE(collected);
  EXPECT_EQ(*collected, (Collected{"", "e", ExitInfo{.signalled = true, .signal = 9}}));
}

TEST(CollectWithinTest, KeepsTheHeadAndTheTailOfALongStream) {
  struct Case {
    std::string_view name;
    std::size_t chunk_bytes;  // the stream arrives in pieces of this size
  };
  const Case cases[] = {
      {"small chunks", 64 * 1024},
      {"one chunk longer than the tail bound", 3 * kCollectedTailBytes},
  };
  const std::size_t total = kCollectedHeadBytes + kCollectedTailBytes + 5 * 1024 * 1024 + 7;
  // Byte i of the stream is 'a' + i % 23, so that the kept pieces show where they came from.
  std::string stream(total, '\0');
  for (std::size_t i = 0; i < total; ++i) stream[i] = static_cast<char>('a' + i % 23);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ScriptedProcess process;
    for (std::size_t at = 0; at < total; at += c.chunk_bytes) {
      process.print(ChunkKind::Stdout, stream.substr(at, c.chunk_bytes));
    }
    process.print(ChunkKind::Stderr, "short");
    process.end_output();
    process.exit_with(kExit0);
    const auto collected = process.collect(clock, CancellationToken::never());
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->stdout_omitted, total - kCollectedHeadBytes - kCollectedTailBytes);
    const KeptOutput kept = kept_output(collected->stdout, collected->stdout_omitted);
    EXPECT_TRUE(kept.head == std::string_view(stream).substr(0, kCollectedHeadBytes));
    EXPECT_TRUE(kept.tail == std::string_view(stream).substr(total - kCollectedTailBytes));
    EXPECT_EQ(kept.omitted, collected->stdout_omitted);

    EXPECT_EQ(collected->stderr, "short");
    EXPECT_EQ(collected->stderr_omitted, 0u);
    const KeptOutput whole = kept_output(collected->stderr, 0);
    EXPECT_EQ(whole.head, "short");
    EXPECT_EQ(whole.tail, "");
  }
}

TEST(RunBlockingTest, AJobThatCannotFinishIsABackgroundTaskFailure) {
  const auto thrown =
      run_blocking([]() -> Result<int, FsError> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), FsError::io(std::string(kBackgroundTaskFailed)));

  const auto fine = run_blocking([]() -> Result<int, FsError> { return 7; });
  EXPECT_EQ(*fine, 7);
}

TEST(RunBlockingTest, ACancelEndsTheWaitWhileTheJobStillRuns) {
  // The job blocks until the test lets it go, as a read of a stuck file would; the caller must
  // not wait for it once its token fires.
  auto [release, released] = OneShot<int>::open();
  auto job_released = std::make_shared<OneShotReceiver<int>>(std::move(released));
  const CancellationToken cancel;
  std::jthread canceller([cancel] { cancel.cancel(); });
  const auto result = run_blocking(
      [job_released]() -> Result<int, FsError> {
        (void)job_released->receive();
        return 1;
      },
      kBackgroundTaskFailed, cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), FsError::io(std::string(kBlockingJobCancelled)));
  (void)std::move(release).send(0);
}

TEST(RunBlockingTest, NestedJobsRunInPlaceInsteadOfWaitingForAFreeWorker) {
  // Occupy every worker of the shared pool with a job that itself starts a job: were the inner
  // jobs queued, no worker would be left to run them.
  const std::size_t workers = std::max(4u, std::thread::hardware_concurrency());
  std::latch all_running(static_cast<std::ptrdiff_t>(workers));
  std::vector<std::jthread> callers;
  std::vector<int> results(workers, 0);
  for (std::size_t i = 0; i < workers; ++i) {
    callers.emplace_back([&, i] {
      const auto outer = run_blocking([&]() -> Result<int, FsError> {
        all_running.arrive_and_wait();
        return run_blocking([]() -> Result<int, FsError> { return 1; });
      });
      results[i] = outer ? *outer : -1;
    });
  }
  callers.clear();
  EXPECT_EQ(std::count(results.begin(), results.end(), 1), static_cast<long>(workers));
}

TEST(RunBlockingEachTest, GivesEveryResultInIndexOrder) {
  struct Case {
    std::size_t count;
    std::size_t group;
  };
  // An empty run, a group of 0 (taken as 1), groups that do and do not divide the count.
  const Case cases[] = {{0, 4}, {1, 0}, {7, 1}, {7, 3}, {8, 4}, {1000, 16}, {5, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " in groups of " + std::to_string(c.group));
    const auto results = run_blocking_each(c.count, c.group, [](std::size_t index) {
      return Result<std::size_t, FsError>(index * 10);
    });
    ASSERT_EQ(results.size(), c.count);
    for (std::size_t at = 0; at < c.count; ++at) EXPECT_EQ(results[at], at * 10);
  }
}

TEST(RunBlockingEachTest, AGroupThatCannotFinishFailsEachOfItsIndicesAlone) {
  // Index 5 throws: its group of four (4 to 7) fails, the others keep their results.
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "inside a world job" : "from a plain thread");
    const auto run = [] {
      return run_blocking_each(10, 4, [](std::size_t index) -> Result<std::size_t, FsError> {
        if (index == 5) throw std::runtime_error("boom");
        return index;
      });
    };
    std::vector<Result<std::size_t, FsError>> results;
    if (nested) {
      (void)run_blocking([&]() -> Result<int, FsError> {
        results = run();
        return 0;
      });
    } else {
      results = run();
    }
    ASSERT_EQ(results.size(), 10u);
    for (std::size_t at = 0; at < results.size(); ++at) {
      SCOPED_TRACE(at);
      if (at >= 4 && at < 8) {
        EXPECT_EQ(results[at], Err(FsError::io(std::string(kBackgroundTaskFailed))));
      } else {
        EXPECT_EQ(results[at], at);
      }
    }
  }
}

TEST(RunBlockingEachTest, RunsOnTheCallingThreadInsideAWorldJob) {
  // From inside a job every worker may be taken; the indices must not wait for one.
  const std::size_t workers = std::max(4u, std::thread::hardware_concurrency());
  std::latch all_running(static_cast<std::ptrdiff_t>(workers));
  std::vector<std::jthread> callers;
  std::vector<int> sums(workers, 0);
  for (std::size_t i = 0; i < workers; ++i) {
    callers.emplace_back([&, i] {
      const auto outer = run_blocking([&]() -> Result<int, FsError> {
        all_running.arrive_and_wait();
        const std::thread::id here = std::this_thread::get_id();
        int sum = 0;
        for (const auto& ran : run_blocking_each(8, 2, [here](std::size_t) {
               return Result<int, FsError>(std::this_thread::get_id() == here ? 1 : 0);
             })) {
          sum += ran ? *ran : 0;
        }
        return sum;
      });
      sums[i] = outer ? *outer : -1;
    });
  }
  callers.clear();
  EXPECT_EQ(std::count(sums.begin(), sums.end(), 8), static_cast<long>(workers));
}

}  // namespace
}  // namespace vintrel::world
